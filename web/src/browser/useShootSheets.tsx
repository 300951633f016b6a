// The sheets of the open folder's shoot: finishing it (Apply changes) and the automatic cull. Each opens from the
// context menus' shoot items; what they did is said in a toast or a note, and the folder is read again.
import { useCallback, useState, type ReactNode } from "react";
import { reviewApi, systemApi } from "../api/apis";
import type { DecisionChange, FolderListing } from "../api/types";
import { AutoCullSheet } from "../autocull/AutoCullSheet";
import { needingAnalysis, type CullSummary } from "../autocull/cullSettings";
import type { MenuItem } from "../components/kit";
import { FinishSheet } from "../finish/FinishSheet";
import { appliedToast, type FinishResult, type SectionUndo } from "../finish/finishTypes";
import { changeShoot } from "../finish/shootChanges";
import { useApplyCount } from "../finish/useApplyCount";
import { failureText } from "../i18n/failures";
import type { Params } from "../i18n/types";
import type { useFolderDecisions } from "../review/useFolderDecisions";
import type { ToastState } from "./useToast";

type Deps = {
  t: (key: string, params?: Params) => string;
  decisions: Pick<ReturnType<typeof useFolderDecisions.getState>, "scope" | "items" | "reload" | "analyze">;
  openPath: string | null;
  listing: FolderListing | null;
  reloadListing: () => Promise<void>;
  sayToast: (message: string, key: string, undo?: () => void, extra?: ToastState["extra"]) => void;
  note: (text: string) => void;
  reportCull: (sessionId: string, summary: CullSummary, change: DecisionChange) => void;
};

export function useShootSheets({ t, decisions, openPath, listing, reloadListing, sayToast, note, reportCull }: Deps) {
  const [finishOpen, setFinishOpen] = useState(false);
  const [autoCullOpen, setAutoCullOpen] = useState(false);
  /** Opens the automatic-cull sheet (the context menus; the filter menu's "Run again…" is to call it too). */
  const openAutoCull = useCallback(() => setAutoCullOpen(true), []);
  const { scope, items: reviews, reload: reloadDecisions } = decisions;
  const shootName = (scope?.folder ?? openPath ?? "").split("/").filter(Boolean).pop() ?? "";
  const { count: applyCount, undoable } = useApplyCount(scope?.session_id ?? null, reviews, listing);
  const shootItems = useCallback(
    (): MenuItem[] => [
      ...(scope && reviews.size > 0 ? [{ id: "autoCull", label: t("autoCull.action"), separatorBefore: true, onSelect: openAutoCull }] : []),
      // With nothing left to apply, the sheet still opens for the undo of the last finish (after a restart too).
      ...(scope && (applyCount > 0 || undoable)
        ? [
            {
              id: "applyChanges",
              label: applyCount > 0 ? t("library.applyChanges", { count: applyCount }) : t("library.undoApplied"),
              separatorBefore: reviews.size === 0,
              onSelect: () => setFinishOpen(true),
            },
          ]
        : []),
    ],
    [scope, applyCount, undoable, reviews, t, openAutoCull],
  );
  const finishDone = useCallback(
    (result: FinishResult) => {
      setFinishOpen(false);
      const reloadAll = () => {
        void reloadListing();
        void reloadDecisions();
      };
      reloadAll();
      const text = appliedToast(result, t);
      const sessionId = scope?.session_id;
      if (!text || !sessionId) return;
      const folder = scope?.folder ?? null;
      sayToast(text, `applied:${result.run_id}`, () => {
        // Another change of the shoot may be out (a finish or an undo from the sheet opened again): this Undo then
        // sends nothing and says so.
        const job = changeShoot(sessionId, () => reviewApi.finishUndo(sessionId, result.run_id, null));
        if (!job) {
          note(t("errors.shootBusy"));
          return;
        }
        job.then(
          (undone) => {
            const partly = (undone as SectionUndo[]).some((u) => u.failed > 0);
            note(t(partly ? "finish.undoPartly" : "finish.undoneAll"));
            reloadAll();
          },
          (e: unknown) => {
            console.error("Undo of Apply failed:", e);
            const reason = failureText(e);
            note(reason ? t("finish.undoFailedReason", { reason }) : t("finish.undoFailed"));
            reloadAll();
          },
        );
      }, folder ? { label: t("library.menuReveal"), onClick: () => void systemApi.openFolder(folder).catch(() => undefined) } : undefined);
    },
    [reloadListing, reloadDecisions, t, scope, sayToast, note],
  );
  const cullDone = (summary: CullSummary, change: DecisionChange) => {
    setAutoCullOpen(false);
    void reloadDecisions();
    if (scope) reportCull(scope.session_id, summary, change);
  };

  const sheets: ReactNode = (
    <>
      {finishOpen && scope && (
        <FinishSheet
          sessionId={scope.session_id}
          shootName={shootName}
          renameAtFirst={scope.kind === "import"}
          keptFolder={scope.kind === "import" ? null : shootName}
          externalVolume={listing?.volume?.external ?? false}
          onClose={() => setFinishOpen(false)}
          onDone={finishDone}
        />
      )}
      {autoCullOpen && scope && (
        <AutoCullSheet
          sessionId={scope.session_id}
          toAnalyze={needingAnalysis(reviews.values())}
          analyze={decisions.analyze}
          items={reviews}
          onClose={() => setAutoCullOpen(false)}
          onDone={cullDone}
        />
      )}
    </>
  );
  return { open: finishOpen || autoCullOpen, shootItems, openAutoCull, sheets };
}
