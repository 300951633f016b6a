import type { RootView } from "../api/types";
import { ConfirmDialog, RadioGroup } from "../components/kit";
import { useTranslation } from "../i18n/useTranslation";
import type { FolderClash } from "../state/libraryOps";
import { lastPart } from "../state/paths";
import type { TransferPlan } from "./clipboard";
import { MoveCopyDialog } from "./MoveCopyDialog";
import type { BrowserDialogState } from "./useBrowserDialogs";

type Props = {
  dialogs: BrowserDialogState;
  roots: RootView[];
  openPath: string | null;
  onTrash: (ids: string[]) => void;
  onDrop: (plan: TransferPlan, target: string) => void;
  onMoveFolder: (path: string, target: string, clash: FolderClash) => void;
  onMoveCopy: (mode: "move" | "copy", ids: string[], target: string) => void;
};

/** The browser's questions; each closes before what it confirmed runs. */
export function BrowserDialogs({ dialogs, roots, openPath, onTrash, onDrop, onMoveFolder, onMoveCopy }: Props) {
  const { t } = useTranslation();
  const { trashAsk, setTrashAsk, dropAsk, setDropAsk, clash, setClash, clashChoice, setClashChoice, moveDialog, setMoveDialog } = dialogs;
  return (
    <>
      <ConfirmDialog
        isOpen={trashAsk !== null}
        title={t("library.trashTitle", { count: trashAsk?.length ?? 0 })}
        message={t("library.trashMessage")}
        confirmLabel={t("library.trashConfirm")}
        onConfirm={() => {
          const ids = trashAsk ?? [];
          setTrashAsk(null);
          onTrash(ids);
        }}
        onCancel={() => setTrashAsk(null)}
      />
      <ConfirmDialog
        isOpen={dropAsk !== null}
        title={t("library.dropTitle", { count: dropAsk?.ids.length ?? 0, folder: lastPart(dropAsk?.target ?? "") })}
        message={t("library.dropMessage")}
        confirmLabel={t("library.moveConfirm")}
        onConfirm={() => {
          const ask = dropAsk;
          setDropAsk(null);
          if (ask) onDrop(ask.plan, ask.target);
        }}
        onCancel={() => setDropAsk(null)}
      />
      <ConfirmDialog
        isOpen={clash !== null}
        title={t("library.clashTitle", { folder: lastPart(clash?.target ?? ""), name: lastPart(clash?.path ?? "") })}
        message={t("library.clashMessage")}
        confirmLabel={t("library.clashConfirm")}
        onConfirm={() => {
          const ask = clash;
          setClash(null);
          if (ask) onMoveFolder(ask.path, ask.target, clashChoice);
        }}
        onCancel={() => setClash(null)}
      >
        <RadioGroup
          className="cv-clash"
          name="folder-clash"
          value={clashChoice}
          onChange={(v) => setClashChoice(v as FolderClash)}
          options={[
            { value: "merge", label: t("library.clashMerge"), description: t("library.clashMergeHint") },
            {
              value: "keep_both",
              label: t("library.clashKeepBoth"),
              description: t("library.clashKeepBothHint", { name: lastPart(clash?.path ?? "") }),
            },
          ]}
        />
      </ConfirmDialog>
      {moveDialog && (
        <MoveCopyDialog
          roots={roots}
          openPath={openPath}
          count={moveDialog.ids.length}
          mode={moveDialog.mode}
          onMove={(target) => {
            const d = moveDialog;
            setMoveDialog(null);
            onMoveCopy(d.mode, d.ids, target);
          }}
          onClose={dialogs.closeMoveDialog}
        />
      )}
    </>
  );
}
