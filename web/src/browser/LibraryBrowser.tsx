// The library browser: composes the selection, the gestures, the operations, the shoot's sheets and the viewer,
// each of which owns its state, into the header, the side panels, the content, the status bar and the overlays.
// The sheets' and the search's styles, in the order of their cascade, before any part's own.
import "../finish/finish.css";
import "../search/search.css";
import "../autocull/autocull.css";
import { useCallback, useEffect, useMemo, useState } from "react";
import { ContextMenu, cx } from "../components/kit";
import { failureWords } from "../i18n/failures";
import { useTranslation } from "../i18n/useTranslation";
import { filterByPeople, useBrowserPeople, useFacesOf } from "../people/useBrowserPeople";
import { usePeople } from "../people/usePeople";
import { useCullActions } from "../review/useCullActions";
import { useFolderAnalysis } from "../review/useFolderAnalysis";
import { useFolderDecisions } from "../review/useFolderDecisions";
import { useMenuUndo } from "../review/useMenuUndo";
import { cullBindings, useReviewKeys } from "../review/useReviewKeys";
import { FilterChips } from "../search/FilterChips";
import { FilterMenu } from "../search/FilterMenu";
import { SearchField } from "../search/SearchField";
import { useLibraryState } from "../state/libraryState";
import { useUndoStack } from "../state/undoStack";
import { useHostReturns } from "../util/useHostReturns";
import { BrowserContent } from "./BrowserContent";
import { BrowserCrumbs } from "./BrowserCrumbs";
import { BrowserDialogs } from "./BrowserDialogs";
import { BrowserHeader } from "./BrowserHeader";
import { BrowserStatus } from "./BrowserStatus";
import { BrowserToast } from "./BrowserToast";
import { BrowserViewer, useViewerPhotos } from "./BrowserViewer";
import { DetailsInspector } from "./DetailsInspector";
import { folderSummary } from "./folderSummary";
import { FolderTree } from "./FolderTree";
import { useAssetDetails } from "./useAssetDetails";
import { useBrowserDialogs } from "./useBrowserDialogs";
import { useBrowserGestures, useFolderEdit } from "./useBrowserGestures";
import { useBrowserKeys } from "./useBrowserKeys";
import { useBrowserOps } from "./useBrowserOps";
import { useBrowserPrefs } from "./useBrowserPrefs";
import { useBrowserSearch } from "./useBrowserSearch";
import { useBrowserSelection } from "./useBrowserSelection";
import { useBrowserStart } from "./useBrowserStart";
import { useEntryMenus } from "./useEntryMenus";
import { useShootSheets } from "./useShootSheets";
import { useStatusNote } from "./useStatusNote";
import { useToast } from "./useToast";

export function LibraryBrowser() {
  const { t } = useTranslation();
  const lib = useLibraryState();
  const prefs = useBrowserPrefs();
  const { showLeft, setShowLeft, showRight, mode, card, setCard, autoAdvance } = prefs;
  const [columns, setColumns] = useState(1);
  const { toast, sayToast, unsay, say } = useToast();
  const { noteText, note } = useStatusNote();
  const dialogs = useBrowserDialogs();
  const { askClash, setTrashAsk } = dialogs;
  const decisions = useFolderDecisions();
  const { follow: followFolder } = decisions;
  // The system could not show or open a file: say so, with the backend's reason when it gave one.
  const failed = useCallback(
    (e: unknown) => {
      const words = failureWords(e);
      note(`${t("library.opFailed")}: ${words.text}`, words.detail);
    },
    [note, t],
  );
  const { clipboard, ops, treeRefresh } = useBrowserOps({ note, t, say: sayToast, unsay, askDrop: dialogs.setDropAsk, askClash });
  const { clip, copyToClip, runPlan, paste } = clipboard;
  useEffect(() => followFolder(lib.path), [lib.path, followFolder]);
  // The folder's listing is read again by the start's own hook; the decisions and the people follow it here.
  useHostReturns(() => {
    void decisions.reload();
    void usePeople.getState().reload();
  });
  const wide = useBrowserStart(lib.start, lib.reload);

  const listing = lib.listing;
  const reviews = decisions.items;
  const people = useBrowserPeople(listing);
  const peopleIds = people.assetIds;
  const search = useBrowserSearch(listing, reviews, prefs.sort);
  // The people chosen in the people panel narrow what the search and the filters kept.
  const entries = useMemo(() => filterByPeople(search.entries, peopleIds), [search.entries, peopleIds]);
  const decisionEntries = useMemo(() => filterByPeople(search.decisionEntries, peopleIds), [search.decisionEntries, peopleIds]);
  const summary = useMemo(() => folderSummary(listing?.files ?? []), [listing]);
  const selection = useBrowserSelection({ entries, listingPath: listing?.path, restart: search.reset, openFolder: lib.open });
  const { sel, focused, selectedFiles, entriesOf, openEntry, focusKey, viewed } = selection;
  const focusedAsset = focused?.kind === "file" ? focused.file.asset_id : null;
  const focusedReview = focused?.kind === "file" ? focused.review : undefined;
  const decided = focusedReview ? `${focusedReview.rating}:${focusedReview.color_label}:${focusedReview.decision}` : "";
  const details = useAssetDetails(focusedAsset, decided);
  const faces = useFacesOf(focusedAsset, people.hasPeople);
  const openPath = lib.path;

  const recordDecision = useUndoStack((s) => s.recordDecision);
  const cullDeps = { decisions, entries: decisionEntries, autoAdvance, focus: focusKey, note, onBatch: recordDecision, say, undoBatch: ops.undoBatch };
  const cull = useCullActions({ ...cullDeps, selection: { current: sel.current, targets: sel.targets, count: sel.count } });
  const sheets = useShootSheets({ t, decisions, openPath, listing, reloadListing: lib.reload, sayToast, note, reportCull: cull.reportCull });
  const folderEdit = useFolderEdit(ops);
  const { edit, setEdit, commitCreate, commitRename, cancelEdit } = folderEdit;
  const showFolders = useCallback(() => setShowLeft(true), [setShowLeft]);
  const { blocked, menu, closeMenu, entryMenu, treeMenu } = useEntryMenus({
    t,
    shootItems: sheets.shootItems,
    dialogOpen: dialogs.open || sheets.open || people.blocked,
    lib,
    sel,
    setAnchor: selection.setAnchor,
    entriesOf,
    openEntry,
    openPath,
    clip,
    copyToClip,
    paste,
    failed,
    setEdit,
    showFolders,
    askMove: dialogs.setMoveDialog,
    setTrashAsk,
  });
  const gestures = useBrowserGestures({ blocked, selection, openPath, runPlan, setTrashAsk, setEdit });

  const nameOf = useCallback((assetId: string) => reviews.get(assetId)?.filename, [reviews]);
  const photoCount = useMemo(() => (listing?.files ?? []).filter((f) => f.kind === "photo").length, [listing]);
  useFolderAnalysis({
    path: listing?.path ?? null,
    photos: photoCount,
    loaded: decisions.loaded && decisions.path === (listing?.path ?? null),
    analyze: decisions.analyze,
    currentPath: () => useFolderDecisions.getState().path,
    afterwards: people.scanAfterAnalysis,
  });
  const undoLast = ops.undoLast;
  const keyUndo = useMenuUndo(() => void undoLast(), blocked);
  useReviewKeys(
    blocked
      ? null
      : cullBindings(cull, () => {
          keyUndo();
          void undoLast();
        }),
  );

  const viewerPhotos = useViewerPhotos(entries, viewed);
  const viewerOpen = viewerPhotos.index >= 0;
  useBrowserKeys({
    off: blocked || viewerOpen,
    sel,
    entries,
    keys: selection.keys,
    focused,
    anchor: selection.anchor,
    setAnchor: selection.setAnchor,
    listing,
    mode,
    card,
    setCard,
    columns,
    clip,
    openPath,
    openFolder: lib.open,
    openEntry,
    copyToClip,
    paste,
    askTrash: gestures.askTrash,
    requestEdit: gestures.requestEdit,
    entriesOf,
  });

  const folderOpen = lib.path !== null;
  const fileCount = selection.fileKeys.length;
  const crumbs = listing?.crumbs ?? [];
  const finishScope = decisions.scope;
  return (
    <div className={cx("cv-browser", viewerOpen && "cv-browser--viewing")}>
      <BrowserHeader
        prefs={prefs}
        folderOpen={folderOpen}
        viewerOpen={viewerOpen}
        onHome={lib.goHome}
        onAddRoot={() => void lib.addRoot()}
        search={folderOpen ? <SearchField value={search.query} onChange={search.setQuery} onFocus={search.warmup} /> : null}
      />
      <div className="cv-browser__body">
        {folderOpen && showLeft && (
          <div className="cv-browser__side cv-browser__side--left" style={{ width: wide ? 248 : 210 }}>
            <FolderTree
              roots={lib.roots}
              openPath={lib.path}
              crumbs={crumbs}
              refreshCounter={treeRefresh}
              volume={listing?.volume ?? null}
              onOpen={(p) => void lib.open(p)}
              onAddRoot={() => void lib.addRoot()}
              onRemoveRoot={(id) => void lib.removeRoot(id)}
              onMenu={treeMenu}
              renamePath={edit?.type === "rename" && edit.place === "tree" ? edit.path : null}
              createParent={edit?.type === "create" && edit.place === "tree" ? edit.parent : null}
              onRename={commitRename}
              onCancelRename={cancelEdit}
              onCreate={commitCreate}
              onCancelCreate={cancelEdit}
              onDrop={gestures.onDropOnFolder}
              canDrag={!blocked}
            />
          </div>
        )}
        <main className="cv-browser__center">
          {listing && folderOpen && (
            <BrowserCrumbs
              crumbs={crumbs}
              loading={lib.loadState === "loading"}
              onOpen={(p) => void lib.open(p)}
              cull={cull}
              filter={<FilterMenu filters={search.filters} options={search.options} onChange={search.setFilters} onRunCullAgain={finishScope ? sheets.openAutoCull : undefined} />}
            />
          )}
          {listing && folderOpen && (
            <FilterChips filters={search.filters} shown={fileCount} total={listing.files.length} onChange={search.setFilters} onReset={search.resetFilters} />
          )}
          {lib.notice && (
            <div className="cv-browser__notice" role="alert">
              <span>{lib.notice}</span>
              <button type="button" className="cv-icon-btn" aria-label={t("common.close")} onClick={lib.dismissNotice}>
                ×
              </button>
            </div>
          )}
          <div className="cv-browser__content">
            <BrowserContent prefs={prefs} search={search} entries={entries} selection={selection} folderEdit={folderEdit} gestures={gestures}
              onMenu={entryMenu} onColumns={setColumns} showReview={finishScope !== null} />
          </div>
          <BrowserStatus listed={listing !== null && folderOpen} entries={entries} selection={selection} search={search} showCounters={finishScope !== null} note={noteText}
            onStopTransfer={ops.stopTransfer} />
        </main>
        {folderOpen && showRight && (
          <div className="cv-browser__side cv-browser__side--right" style={{ width: wide ? 300 : 256 }}>
            <DetailsInspector
              focused={focused}
              selectedFiles={selectedFiles}
              details={details}
              summary={summary}
              faces={faces}
              people={people.panel}
              onOpen={(p) => void lib.open(p)}
              onOpenPhoto={selection.viewPhoto}
            />
          </div>
        )}
      </div>
      {viewerOpen && <BrowserViewer photos={viewerPhotos} selection={selection} prefs={prefs} details={details} nameOf={nameOf} cull={cullDeps} />}
      <BrowserToast toast={toast} onDismiss={unsay} />
      <BrowserDialogs
        dialogs={dialogs}
        roots={lib.roots}
        openPath={lib.path}
        onTrash={(ids) => void ops.trashAssets(ids)}
        onDrop={(plan, target) => void runPlan(plan, target, true)}
        onMoveFolder={(path, target, choice) => void ops.moveFolder(path, target, choice)}
        onMoveCopy={(mode, ids, target) => void (mode === "copy" ? ops.copyAssets(ids, target) : ops.moveAssets(ids, target))}
      />
      {sheets.sheets}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={closeMenu} />}
      {people.overlays}
    </div>
  );
}
