// The middle of the browser: the first screen while no folder is open, the states of an empty or failed library,
// what an empty folder, filter or search says, and otherwise the folder's grid or list.
import { FolderOpen } from "lucide-react";
import { Button, EmptyState, ErrorState } from "../components/kit";
import { hasFolderDialog } from "../folders/folderChooser";
import { folderKey, type BrowserEntry } from "../grid/entries";
import { PhotoGrid } from "../grid/PhotoGrid";
import { PhotoList } from "../grid/PhotoList";
import { HomeView } from "../home/HomeView";
import { useTranslation } from "../i18n/useTranslation";
import { useLibraryState } from "../state/libraryState";
import type { useBrowserPrefs } from "./useBrowserPrefs";
import type { useBrowserSearch } from "./useBrowserSearch";
import type { BrowserGestures, FolderEdit } from "./useBrowserGestures";
import type { BrowserSelection } from "./useBrowserSelection";

type Props = {
  prefs: ReturnType<typeof useBrowserPrefs>;
  search: ReturnType<typeof useBrowserSearch>;
  entries: BrowserEntry[];
  selection: BrowserSelection;
  folderEdit: FolderEdit;
  gestures: BrowserGestures;
  onMenu: (entry: BrowserEntry, x: number, y: number) => void;
  onColumns: (n: number) => void;
  showReview: boolean;
};

export function BrowserContent({ prefs, search, entries, selection, folderEdit, gestures, onMenu, onColumns, showReview }: Props) {
  const { t } = useTranslation();
  const lib = useLibraryState();
  const { listing } = lib;
  const { edit, commitCreate, commitRename, cancelEdit } = folderEdit;
  if (!lib.rootsLoaded || (lib.loadState === "loading" && !listing)) return <div className="cv-browser__pending" />;
  if (lib.path === null)
    return (
      <HomeView
        recent={lib.recent}
        reopen={lib.reopen}
        onOpen={(p) => void lib.openProject(p)}
        onPick={() => void lib.pickProject()}
        onForget={lib.forgetProject}
        onReopen={lib.setReopen}
        onDropNoPath={() => {
          // A browser never passes a dropped folder's path: its own chooser takes the path typed instead.
          const text = t(hasFolderDialog() ? "home.dropNoPath" : "home.dropNoPathBrowser");
          lib.showNotice(text);
          void lib.pickProject(text);
        }}
      />
    );
  if (lib.roots.length === 0)
    return (
      <EmptyState
        icon={<FolderOpen size={22} />}
        title={t("library.emptyTitle")}
        description={t("library.emptyDescription")}
        action={
          <Button variant="primary" onClick={() => void lib.addRoot()}>
            {t("library.addFolder")}
          </Button>
        }
      />
    );
  if (lib.loadState === "error")
    return (
      <ErrorState
        title={t("library.loadFailed")}
        description={lib.loadFailure?.text ?? t("library.loadFailedDescription")}
        detail={lib.loadFailure?.detail}
        actions={
          <Button variant="primary" onClick={() => void lib.refresh()}>
            {t("common.retry")}
          </Button>
        }
      />
    );
  if (!listing) return null;
  const filtering = search.filtersOn;
  const creating = edit?.type === "create" && edit.place === "strip" && edit.parent === listing.path;
  if (!creating && (entries.length === 0 || (filtering && !entries.some((e) => e.kind === "file")))) {
    if (search.pending) return <div className="cv-browser__pending" />;
    const query = search.query.trim();
    return (
      <div className="cv-browser__empty">
        <p>{query ? t("library.searchEmpty", { query }) : t(filtering ? "library.filterEmpty" : "library.folderEmpty")}</p>
        {search.needsAnalysis && <p className="cv-browser__empty-hint">{t("library.searchNeedsAnalysis")}</p>}
        {query && search.packHint && <p className="cv-browser__empty-hint">{t(search.packHint, search.packHintParams)}</p>}
      </div>
    );
  }
  const common = {
    entries,
    focusedKey: selection.sel.current,
    selectedKeys: selection.sel.selected,
    onPick: selection.onPick,
    onOpen: selection.openEntry,
    onMenu,
    onDragAssets: gestures.onDragStart,
    onDropOnFolder: gestures.onDropOnFolder,
    renamingKey: edit?.type === "rename" && edit.place === "strip" ? folderKey(edit.path) : null,
    onRename: (entry: BrowserEntry, name: string) => entry.kind === "folder" && commitRename(entry.folder.path, name),
    onCancelRename: cancelEdit,
    creatingFolder: creating,
    onCreateFolder: (name: string) => commitCreate(listing.path, name),
    onCancelCreate: cancelEdit,
  };
  return prefs.mode === "grid" ? (
    <PhotoGrid key={listing.path} {...common} minCardWidth={prefs.card} onColumns={onColumns} />
  ) : (
    <PhotoList {...common} sort={prefs.sort} onSort={prefs.setSort} showReview={showReview} />
  );
}
