// The finish plan and result as the backend sends them, and the sums the page makes of them.

import type { FinishSection, PlannedPhoto, FinishPlan, SectionFailure, SectionResult, SectionUndo, FinishResult, FinishProgress, RenameConfig } from "../api/types";
export type { FinishSection, PlannedPhoto, FinishPlan, SectionFailure, SectionResult, SectionUndo, FinishResult, FinishProgress, RenameConfig };
export type RenameTemplate = "name" | "date";
export type Choices = { rotate: boolean; move: boolean; rename: boolean; marks: boolean; template: RenameTemplate; name: string };

/** What the backend is asked to rename with; none while renaming is off. */
export function renameConfig(choices: Choices, shootName: string): RenameConfig | null {
  if (!choices.rename) return null;
  const typed = choices.name.trim();
  return {
    template: { type: choices.template === "date" ? "DateNumber" : "SessionNumber" },
    session_name: typed === "" ? shootName : typed,
    start_number: 1,
  };
}

/** The changes Apply would make with these choices. */
export function changeCount(plan: FinishPlan | null, choices: Choices): number {
  if (!plan) return 0;
  return (
    (choices.rotate ? plan.rotate.length : 0) +
    (choices.move ? plan.reject.length + plan.restore.length : 0) +
    (choices.rename ? plan.rename.length : 0) +
    (choices.marks ? plan.marks.length : 0)
  );
}

/** The apply count of the browser: distinct photos that a finish without renaming would touch. */
export function applyCount(plan: FinishPlan): number {
  return new Set([...plan.rotate, ...plan.reject, ...plan.restore].map((p) => p.asset_id)).size;
}

/** Up to three names, then an ellipsis. */
export function sample(names: readonly string[]): string {
  return names.length > 3 ? `${names.slice(0, 3).join(", ")}, …` : names.join(", ");
}

const PART_KEYS: Record<FinishSection, string> = {
  rotate: "library.applyPartRotate",
  reject: "library.applyPartReject",
  restore: "library.applyPartRestore",
  rename: "library.applyPartRename",
  marks: "library.applyPartMarks",
};

/** The browser's toast after a run, or none when no section did anything. */
export function appliedToast(result: FinishResult, t: (key: string, params?: Record<string, string | number>) => string): string | null {
  const parts = result.sections.filter((s) => s.done > 0).map((s) => t(PART_KEYS[s.section], { count: s.done }));
  return parts.length === 0 ? null : t("library.appliedToast", { parts: parts.join(", ") });
}

type Translate = (key: string, params?: Record<string, string | number>) => string;

/** Why photos of a section failed: up to three reasons, then how many more. */
export function failureLines(failures: readonly SectionFailure[] | undefined, t: Translate): string[] {
  const list = failures ?? [];
  const lines = list.slice(0, 3).map((f) => `${f.filename}: ${f.message}`);
  if (list.length > 3) lines.push(t("finish.moreFailures", { count: list.length - 3 }));
  return lines;
}

/** A section's count as the sheet shows it: the photos done, then those that failed and those the run never reached. */
export function resultCount(section: SectionResult, t: Translate): string {
  const parts = [String(section.done)];
  if (section.failed > 0) parts.push(t("finish.resultFailed", { failed: section.failed }));
  if (section.not_reached > 0) parts.push(t("finish.resultNotReached", { notReached: section.not_reached }));
  if (section.skipped > 0) parts.push(t("finish.resultSkipped", { count: section.skipped }));
  return parts.join(" · ");
}

/** The turns the finish will not make: a heading, then why, as failures are said; nothing when there are none. */
export function refusedLines(refused: FinishPlan["rotate_refused"], t: Translate): string[] {
  return refused.length === 0 ? [] : [t("finish.rotateRefused", { count: refused.length }), ...failureLines(refused, t)];
}

type KeptText = "restoreTitle" | "renameTitle" | "unreviewedInfo" | "section_restore";

/**
 * A text that names where kept photos stay: Photos/ for an import shoot (no folder), the folder itself for a
 * folder shoot, which has no Photos/.
 */
export function keptText(key: KeptText, keptFolder: string | null, t: Translate, params: Record<string, number> = {}): string {
  return keptFolder === null ? t(`finish.${key}`, params) : t(`finish.${key}Folder`, { ...params, folder: keptFolder });
}

/** A section's name as the sheet shows it. */
export function sectionName(section: FinishSection, keptFolder: string | null, t: Translate): string {
  return section === "restore" ? keptText("section_restore", keptFolder, t) : t(`finish.section_${section}`);
}

/** What an undo took back, a line per section, and what it could not with the first reasons. */
export function undoLines(undone: readonly SectionUndo[], t: Translate, keptFolder: string | null = null): string[] {
  const lines: string[] = [];
  for (const u of undone) {
    const section = sectionName(u.section, keptFolder, t);
    lines.push(u.reverted === 0 && u.failed === 0 ? t("finish.undoNothing", { section }) : t("finish.undoTaken", { section, count: u.reverted }));
    if (u.failed > 0) {
      lines.push(t("finish.undoLeft", { count: u.failed }));
      lines.push(...(u.errors ?? []).slice(0, 3));
    }
  }
  return lines;
}

/** The sections still applied after undoing one (or all, for null): one whose undo left files behind stays, to be undone again. */
export function sectionsAfterUndo(result: FinishResult, section: FinishSection | null, undone: readonly SectionUndo[]): SectionResult[] {
  return result.sections.filter((s) => (section !== null && s.section !== section) || undone.some((u) => u.section === s.section && u.failed > 0));
}
