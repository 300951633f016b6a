// The move or copy dialog: the library's folders, depth first, one of which the user chooses.
import { useEffect, useState } from "react";
import { libraryApi } from "../api/apis";
import type { RootView } from "../api/types";
import { Button, cx } from "../components/kit";
import { useTranslation } from "../i18n/useTranslation";
import { walkFolders, type WalkedFolder } from "./folderWalk";

export function MoveCopyDialog(props: {
  roots: RootView[];
  openPath: string | null;
  count: number;
  mode: "move" | "copy";
  onMove: (path: string) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  // The walk's answer names the roots it walked: a list of other roots is never shown while theirs is under way.
  const [walked, setWalked] = useState<{ roots: RootView[]; folders: WalkedFolder[] } | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const { roots, onClose } = props;

  useEffect(() => {
    let open = true;
    void walkFolders(roots, (p) => libraryApi.listSubfolders(p), () => open).then((folders) => open && setWalked({ roots, folders }));
    return () => {
      open = false;
    };
  }, [roots]);
  const folders = walked?.roots === roots ? walked.folders : [];

  useEffect(() => {
    // Caught before anything else, so that Escape closes only the dialog.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);

  const copy = props.mode === "copy";
  return (
    <div className="cv-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="cv-dialog cv-move" role="dialog" aria-modal="true" aria-labelledby="cv-move-title" onMouseDown={(e) => e.stopPropagation()}>
        <h2 id="cv-move-title" className="cv-dialog__title">
          {t(copy ? "library.copyTitle" : "library.moveTitle", { count: props.count })}
        </h2>
        <div className="cv-move__list" role="listbox" aria-label={t("library.folders")}>
          {folders.map((f) => {
            const disabled = f.path === props.openPath;
            return (
              <div
                key={f.path}
                role="option"
                aria-selected={chosen === f.path}
                aria-disabled={disabled || undefined}
                title={f.path}
                className={cx("cv-move__item", chosen === f.path && "is-chosen", disabled && "is-disabled")}
                style={{ paddingLeft: 10 + 16 * f.depth }}
                onClick={() => !disabled && setChosen(f.path)}
                onDoubleClick={() => !disabled && props.onMove(f.path)}
              >
                {f.name}
              </div>
            );
          })}
        </div>
        <div className="cv-dialog__actions">
          <Button onClick={props.onClose}>{t("dialogs.cancel")}</Button>
          <Button variant="primary" disabled={chosen === null} onClick={() => chosen && props.onMove(chosen)}>
            {t(copy ? "library.copyConfirm" : "library.moveConfirm")}
          </Button>
        </div>
      </div>
    </div>
  );
}
