// The review hints of one photo as lines of text: the automatic cull's verdict with its reasons first, then what
// the analysis found.
import type { ReviewItem } from "../api/types";
import type { Params } from "../i18n/types";

import type { CullReason, CullHint } from "../api/types";
export type { CullReason, CullHint };

type T = (key: string, params?: Params) => string;

const isCullHint = (v: unknown): v is CullHint =>
  typeof v === "object" && v !== null && typeof (v as CullHint).category === "string" && Array.isArray((v as CullHint).reasons);

function reasonTexts(hint: CullHint, nameOf: (assetId: string) => string | undefined, t: T): string[] {
  const out: string[] = [];
  for (const r of hint.reasons) {
    switch (r.kind) {
      case "not_analyzed":
        out.push(t("autoCull.reasonNotAnalyzed"));
        break;
      case "unreadable":
        out.push(t("autoCull.reasonUnreadable"));
        break;
      case "rejected_by_you":
        out.push(t("autoCull.reasonRejected"));
        break;
      case "very_soft":
        out.push(t("autoCull.reasonVerySoft"));
        break;
      case "soft":
        out.push(t("autoCull.reasonSoft", { pct: r.sharper_than_pct ?? 0 }));
        break;
      case "eyes_closed":
        // The category says it already.
        if (hint.category !== "eyes_closed") out.push(t("autoCull.reasonEyesClosed"));
        break;
      case "in_stack": {
        out.push(t("autoCull.reasonInStack", { size: r.size ?? 0 }));
        const best = r.best ? nameOf(r.best) : undefined;
        if (best) out.push(t("autoCull.reasonBestIs", { name: best }));
        break;
      }
      default:
        break;
    }
  }
  if (hint.protected) out.push(t("autoCull.reasonProtected"));
  return out;
}

/** The lines of a photo's hints, in the order shown; empty when none applies. */
export function hintLines(item: ReviewItem, nameOf: (assetId: string) => string | undefined, t: T): string[] {
  const h = item.hints;
  if (!h) return [];
  const lines: string[] = [];
  if (isCullHint(h.cull)) {
    const group = t(`autoCull.${h.cull.category}`);
    const reasons = reasonTexts(h.cull, nameOf, t);
    lines.push(reasons.length > 0 ? t("autoCull.lineWithReasons", { group, reasons: reasons.join(", ") }) : t("autoCull.line", { group }));
  }
  if (h.blur === "likely") lines.push(t("review.likelyBlur"));
  else if (h.blur === "possible") lines.push(t("review.possibleBlur"));
  if (h.eyes_closed) lines.push(t("review.eyesClosed", { faces: h.face_count ?? 0 }));
  if (h.suggested_rotation !== undefined && h.suggested_rotation !== null && h.suggested_rotation !== item.rotation_intent)
    lines.push(t("review.rotationHint", { degrees: h.suggested_rotation }));
  if (h.stack) lines.push(t(h.stack.is_best ? "review.stackBest" : "review.stackMember", { size: h.stack.size }));
  return lines;
}

/** The viewer shows hints for a photo that was analysed or carries a verdict of the automatic cull. */
export const hasHints = (item: ReviewItem | undefined): boolean => !!item?.hints && (item.hints.analyzed === true || isCullHint(item.hints.cull));
