import { Home, PanelLeft, PanelRight, Plus } from "lucide-react";
import type { ReactNode } from "react";
import { cx } from "../components/kit";
import { DisplayMenu } from "../grid/DisplayMenu";
import { useTranslation } from "../i18n/useTranslation";
import { ShellButtons } from "../prefs/SettingsPopover";
import type { BrowserPrefs } from "./useBrowserPrefs";

type Props = {
  prefs: BrowserPrefs;
  folderOpen: boolean;
  viewerOpen: boolean;
  onHome: () => void;
  onAddRoot: () => void;
  /** The search field, while a folder is open. */
  search?: ReactNode;
};

/** The window's top bar: the panel toggles, the way home, adding a folder and the display menu. */
export function BrowserHeader({ prefs, folderOpen, viewerOpen, onHome, onAddRoot, search }: Props) {
  const { t } = useTranslation();
  const { showLeft, setShowLeft, showRight, setShowRight } = prefs;
  return (
    <header className="cv-browser__header" data-drag-region="" inert={viewerOpen}>
      <div className="cv-browser__left" data-drag-region="">
        <button
          type="button"
          className={cx("cv-toolbtn", "cv-toolbtn--icon", folderOpen && showLeft && "is-active")}
          title={t("library.toggleFolders")}
          aria-label={t("library.toggleFolders")}
          aria-pressed={folderOpen && showLeft}
          disabled={!folderOpen}
          onClick={() => setShowLeft(!showLeft)}
        >
          <PanelLeft size={15} />
        </button>
        <button
          type="button"
          className={cx("cv-toolbtn", !folderOpen && "is-active")}
          aria-pressed={!folderOpen}
          onClick={onHome}
        >
          <Home size={14} />
          <span>{t("home.projects")}</span>
        </button>
      </div>
      {search}
      <div className="cv-browser__spacer" data-drag-region="" />
      <div className="cv-browser__right">
        <button type="button" className="cv-toolbtn" onClick={onAddRoot}>
          <Plus size={15} />
          <span>{t("library.addFolder")}</span>
        </button>
        <DisplayMenu
          mode={prefs.mode}
          card={prefs.card}
          sort={prefs.sort}
          onMode={prefs.setMode}
          onCard={prefs.setCard}
          onSort={prefs.setSort}
          autoAdvance={prefs.autoAdvance}
          onAutoAdvance={prefs.setAutoAdvance}
        />
        <button
          type="button"
          className={cx("cv-toolbtn", "cv-toolbtn--icon", folderOpen && showRight && "is-active")}
          title={t("library.toggleDetails")}
          aria-label={t("library.toggleDetails")}
          aria-pressed={folderOpen && showRight}
          onClick={() => setShowRight(!showRight)}
        >
          <PanelRight size={15} />
        </button>
        <ShellButtons />
      </div>
    </header>
  );
}
