import { FolderOpen } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { libraryApi, reviewApi, systemApi } from "../api/apis";
import type { Decision, DecisionChange } from "../api/types";
import type { CullSummary } from "../autocull/cullSettings";
import { fullUrl, previewUrl, thumbnailUrl } from "../api/images";
import { Button, ContextMenu, cx, EmptyState, ErrorState, Toast } from "../components/kit";
import { HomeView } from "../home/HomeView";
import { ASSETS_TYPE, FOLDER_TYPE, type DropPayload } from "../grid/dnd";
import { folderKey, type BrowserEntry } from "../grid/entries";
import { pendingRotation } from "../grid/format";
import { ColorDot } from "../grid/marks";
import { PhotoGrid, type Modifiers } from "../grid/PhotoGrid";
import { PhotoList } from "../grid/PhotoList";
import { useSelection } from "../grid/useSelection";
import { failureText } from "../i18n/failures";
import { useTranslation } from "../i18n/useTranslation";
import { DecisionBar } from "../review/DecisionBar";
import { useMenuUndo } from "../review/useMenuUndo";
import { useCullActions } from "../review/useCullActions";
import { useFolderDecisions } from "../review/useFolderDecisions";
import { cullBindings, useReviewKeys } from "../review/useReviewKeys";
import { Filmstrip } from "../viewer/Filmstrip";
import { PhotoViewer } from "../viewer/PhotoViewer";
import { type LibraryOps } from "../state/libraryOps";
import { useLibraryState } from "../state/libraryState";
import { useUndoStack } from "../state/undoStack";
import { ViewerInfo } from "../viewer/ViewerInfo";
import { BrowserDialogs } from "./BrowserDialogs";
import { BrowserCrumbs } from "./BrowserCrumbs";
import { BrowserHeader } from "./BrowserHeader";
import { dropPlan } from "./clipboard";
import { DetailsInspector } from "./DetailsInspector";
import { folderSummary } from "./folderSummary";
import { FolderTree } from "./FolderTree";
import { StatusBar } from "./StatusBar";
import { useAssetDetails } from "./useAssetDetails";
import { useBrowserDialogs } from "./useBrowserDialogs";
import { useBrowserKeys } from "./useBrowserKeys";
import { useBrowserPrefs } from "./useBrowserPrefs";
import { useBrowserSearch } from "./useBrowserSearch";
import { useEntryMenus, type EditRequest } from "./useEntryMenus";
import { useFocusRefresh } from "./useFocusRefresh";
import { useLibraryOps } from "./useLibraryOps";
import { assetIdsOf, usePageClipboard } from "./usePageClipboard";
import { useStatusNote } from "./useStatusNote";
import { useToast } from "./useToast";
import { FinishSheet } from "../finish/FinishSheet";
import { useApplyCount } from "../finish/useApplyCount";
import { appliedToast, type FinishResult, type SectionUndo } from "../finish/finishTypes";
import "../finish/finish.css";
import { FilterChips } from "../search/FilterChips";
import { FilterMenu } from "../search/FilterMenu";
import { useModelPackStore } from "../search/modelPackStore";
import { SearchField } from "../search/SearchField";
import { useTaxonomy } from "../search/taxonomyStore";
import "../search/search.css";
import { AutoCullSheet } from "../autocull/AutoCullSheet";
import { needingAnalysis } from "../autocull/cullSettings";
import "../autocull/autocull.css";
import { useFolderAnalysis } from "../review/useFolderAnalysis";
import { filterByPeople, useBrowserPeople, useFacesOf } from "../people/useBrowserPeople";

type FileItem = Extract<BrowserEntry, { kind: "file" }>;

const isPhotoEntry = (e: BrowserEntry | undefined): e is FileItem => e?.kind === "file" && e.file.kind === "photo";

export function LibraryBrowser() {
  const { t } = useTranslation();
  const lib = useLibraryState();
  const prefs = useBrowserPrefs();
  const { showLeft, setShowLeft, showRight, setShowRight, mode, card, setCard, sort, setSort, autoAdvance } = prefs;
  const [anchor, setAnchor] = useState<string | null>(null);
  const [wide, setWide] = useState(() => window.innerWidth > 1180);
  const [columns, setColumns] = useState(1);
  const [viewed, setViewed] = useState<string | null>(null);
  const { toast, sayToast, unsay, say } = useToast();
  const { noteText, note } = useStatusNote();
  const [treeRefresh, setTreeRefresh] = useState(0);
  const [edit, setEdit] = useState<EditRequest | null>(null);
  const dialogs = useBrowserDialogs();
  const { askClash, setTrashAsk } = dialogs;
  const decisions = useFolderDecisions();
  const { follow: followFolder } = decisions;
  // The system could not show or open a file: say so, with the backend's reason when it gave one.
  const failed = useCallback(
    (e: unknown) => {
      const m = failureText(e);
      note(m ? `${t("library.opFailed")}: ${m}` : t("library.opFailed"));
    },
    [note, t],
  );
  // The clipboard runs its pastes through the operations, which in turn move its folders when one is renamed or
  // moved: the operations it runs are reached through a ref filled once both exist.
  const opsRef = useRef<LibraryOps | null>(null);
  const transferOps = useMemo(
    () => ({
      copyAssets: (ids: string[], target: string) => opsRef.current!.copyAssets(ids, target),
      moveAssets: (ids: string[], target: string) => opsRef.current!.moveAssets(ids, target),
      moveFolder: (path: string, target: string) => opsRef.current!.moveFolder(path, target),
    }),
    [],
  );
  const clipboard = usePageClipboard({ note, t, ops: transferOps, askDrop: dialogs.setDropAsk });
  const { clip, copyToClip, runPlan, paste, followMove } = clipboard;
  const refreshTree = useCallback(() => setTreeRefresh((n) => n + 1), []);
  const { ops, transfer } = useLibraryOps({ note, say: sayToast, unsay, refreshTree, moved: followMove, askClash });
  useEffect(() => {
    opsRef.current = ops;
  }, [ops]);
  useEffect(() => followFolder(lib.path), [lib.path, followFolder]);

  const { start } = lib;
  useEffect(() => void start(), [start]);
  useFocusRefresh(lib.reload);
  useEffect(() => {
    const onResize = () => setWide(window.innerWidth > 1180);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const listing = lib.listing;
  const reviews = decisions.items;
  const people = useBrowserPeople(listing);
  const peopleIds = people.assetIds;
  const search = useBrowserSearch(listing, reviews, sort);
  const { filtersOn: filtering } = search;
  // The people chosen in the people panel narrow what the search and the filters kept.
  const entries = useMemo(() => filterByPeople(search.entries, peopleIds), [search.entries, peopleIds]);
  const decisionEntries = useMemo(() => filterByPeople(search.decisionEntries, peopleIds), [search.decisionEntries, peopleIds]);
  const decisionFilter = useMemo(() => new Set(search.filters.decisions as Decision[]), [search.filters.decisions]);
  // The pack's status and the tag names are asked for once, when the screen is first shown.
  const refreshPack = useModelPackStore((s) => s.refresh);
  const loadTaxonomy = useTaxonomy((s) => s.load);
  useEffect(() => {
    void refreshPack();
    loadTaxonomy();
  }, [refreshPack, loadTaxonomy]);
  const keys = useMemo(() => entries.map((e) => e.key), [entries]);
  const fileKeys = useMemo(() => entries.filter((e) => e.kind === "file").map((e) => e.key), [entries]);
  const byKey = useMemo(() => new Map(entries.map((e) => [e.key, e])), [entries]);
  const sel = useSelection(keys, fileKeys, false);
  const summary = useMemo(() => folderSummary(listing?.files ?? []), [listing]);

  // A new folder starts with nothing selected and nothing remembered from the last one; this happens while
  // rendering, so its first frame shows none of the last folder's selection, viewer or filter.
  const listingPath = listing?.path;
  const [shownPath, setShownPath] = useState(listingPath);
  if (shownPath !== listingPath) {
    setShownPath(listingPath);
    sel.reset();
    setAnchor(null);
    setViewed(null);
    search.reset();
  }

  const focused = sel.current ? (byKey.get(sel.current) ?? null) : null;
  const focusedAsset = focused?.kind === "file" ? focused.file.asset_id : null;
  const details = useAssetDetails(focusedAsset);
  const faces = useFacesOf(focusedAsset, people.hasPeople);

  const openPath = lib.path;

  const entriesOf = useCallback((ks: readonly string[]) => ks.map((k) => byKey.get(k)).filter((e): e is BrowserEntry => !!e), [byKey]);

  const onPick = useCallback(
    (entry: BrowserEntry, mods: Modifiers) => {
      if (entry.kind === "file" && mods.shift && anchor) {
        sel.range(entry.key, anchor);
        return;
      }
      if (entry.kind === "file" && mods.meta) {
        if (sel.count === 0 && sel.current && sel.current !== entry.key && fileKeys.includes(sel.current)) sel.toggle(sel.current);
        sel.toggle(entry.key);
        setAnchor(entry.key);
        return;
      }
      sel.focus(entry.key);
      setAnchor(entry.key);
    },
    [anchor, sel, fileKeys],
  );

  const openEntry = useCallback(
    (entry: BrowserEntry) => {
      if (entry.kind === "folder") void lib.open(entry.folder.path);
      else if (entry.file.kind === "video") libraryApi.openDefault(entry.file.path).catch((e) => {
          console.error("Open failed:", e);
          failed(e);
        });
      else {
        sel.focus(entry.key);
        setAnchor(entry.key);
        setViewed(entry.key);
      }
    },
    [lib, sel, failed],
  );

  const [finishOpen, setFinishOpen] = useState(false);
  const [autoCullOpen, setAutoCullOpen] = useState(false);
  /** Opens the automatic-cull sheet (the context menus; the filter menu's "Run again…" is to call it too). */
  const openAutoCull = useCallback(() => setAutoCullOpen(true), []);
  const finishScope = decisions.scope;
  const finishShootName = (finishScope?.folder ?? lib.path ?? "").split("/").filter(Boolean).pop() ?? "";
  const applyCount = useApplyCount(finishScope?.session_id ?? null, reviews, listing);
  const shootItems = useCallback(
    () => [
      ...(finishScope && reviews.size > 0 ? [{ id: "autoCull", label: t("autoCull.action"), separatorBefore: true, onSelect: openAutoCull }] : []),
      ...(finishScope && applyCount > 0
        ? [{ id: "applyChanges", label: t("library.applyChanges", { count: applyCount }), separatorBefore: reviews.size === 0, onSelect: () => setFinishOpen(true) }]
        : []),
    ],
    [finishScope, applyCount, reviews, t, openAutoCull],
  );
  const finishDone = useCallback(
    (result: FinishResult) => {
      setFinishOpen(false);
      void lib.reload();
      void decisions.reload();
      const text = appliedToast(result, t);
      const sessionId = finishScope?.session_id;
      if (!text || !sessionId) return;
      const folder = finishScope?.folder ?? null;
      const reloadAll = () => {
        void lib.reload();
        void decisions.reload();
      };
      sayToast(text, `applied:${result.run_id}`, () => {
        reviewApi.finishUndo(sessionId, result.run_id, null).then(
          (undone) => {
            const partly = (undone as SectionUndo[]).some((u) => u.failed > 0);
            note(t(partly ? "finish.undoPartly" : "finish.undoneAll"));
            reloadAll();
          },
          (e: unknown) => {
            console.error("Undo of Apply failed:", e);
            note(t("finish.undoFailed"));
            reloadAll();
          },
        );
      }, folder ? { label: t("library.menuReveal"), onClick: () => void systemApi.openFolder(folder).catch(() => undefined) } : undefined);
    },
    [lib, decisions, t, finishScope, sayToast, note],
  );

  const showFolders = useCallback(() => setShowLeft(true), [setShowLeft]);
  const { blocked, menu, closeMenu, entryMenu, treeMenu } = useEntryMenus({
    t,
    shootItems,
    dialogOpen: dialogs.open || finishOpen || autoCullOpen || people.blocked,
    lib,
    sel,
    setAnchor,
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
  const onDropOnFolder = useCallback(
    (payload: DropPayload, target: string, copy: boolean) => {
      if (blocked) return;
      void runPlan(dropPlan(payload, target, openPath, copy), target);
    },
    [blocked, runPlan, openPath],
  );
  const askTrash = useCallback(
    (ids: string[]) => {
      if (!blocked && ids.length > 0) setTrashAsk(ids);
    },
    [blocked, setTrashAsk],
  );
  const requestEdit = useCallback(
    (request: EditRequest) => {
      if (!blocked) setEdit(request);
    },
    [blocked],
  );

  const onDragStart = useCallback(
    (entry: BrowserEntry, e: React.DragEvent) => {
      if (blocked) {
        e.preventDefault();
        return;
      }
      if (entry.kind === "folder") {
        e.dataTransfer.setData(FOLDER_TYPE, entry.folder.path);
        e.dataTransfer.effectAllowed = "move";
        return;
      }
      let ids: string[];
      if (sel.selected.has(entry.key)) ids = assetIdsOf(entriesOf(sel.targets));
      else {
        // A file outside the selection is dragged alone.
        sel.focus(entry.key);
        setAnchor(entry.key);
        ids = [entry.file.asset_id];
      }
      e.dataTransfer.setData(ASSETS_TYPE, JSON.stringify(ids));
      e.dataTransfer.effectAllowed = "copyMove";
    },
    [blocked, sel, entriesOf],
  );

  const commitCreate = (parent: string, name: string) => {
    setEdit(null);
    void ops.createFolder(parent, name);
  };
  const commitRename = (path: string, name: string) => {
    setEdit(null);
    void ops.renameFolder(path, name);
  };
  const cancelEdit = () => setEdit(null);

  // The focus, the anchor and the viewed photo move together, so the viewer follows the keys' automatic advance.
  const focusKey = useCallback(
    (key: string) => {
      sel.focus(key);
      setAnchor(key);
      setViewed((v) => (v === null ? v : key));
    },
    [sel],
  );
  const recordDecision = useUndoStack((s) => s.recordDecision);
  const cullDeps = {
    decisions,
    entries: decisionEntries,
    autoAdvance,
    focus: focusKey,
    note,
    onBatch: recordDecision,
    say,
    undoBatch: ops.undoBatch,
  };
  const cull = useCullActions({ ...cullDeps, selection: { current: sel.current, targets: sel.targets, count: sel.count } });
  const { reportCull } = cull;
  const cullDone = useCallback(
    (summary: CullSummary, change: DecisionChange) => {
      setAutoCullOpen(false);
      void decisions.reload();
      if (finishScope) reportCull(finishScope.session_id, summary, change);
    },
    [decisions, finishScope, reportCull],
  );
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
  const viewedTargets = useMemo(() => (viewed ? [viewed] : []), [viewed]);
  const viewerCull = useCullActions({ ...cullDeps, selection: { current: viewed, targets: viewedTargets, count: 0 } });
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

  const photoEntries = useMemo(() => entries.filter(isPhotoEntry), [entries]);
  const viewerIndex = viewed ? photoEntries.findIndex((e) => e.key === viewed) : -1;
  // Built only while the viewer is open: a search or filter rebuilds the entries at every key press.
  const viewerPhotos = useMemo(
    () =>
      !viewed ? [] : photoEntries.map((e) => ({
        id: e.key,
        filename: e.name,
        src: thumbnailUrl(e.file.asset_id, e.file.preview_version),
        previewSrc: previewUrl(e.file.asset_id, e.file.preview_version),
        fullSrc: fullUrl(e.file.asset_id, e.file.preview_version),
        rotation: e.review ? pendingRotation(e.review.rotation_intent, e.review.rotation_applied) : 0,
      })),
    [photoEntries, viewed],
  );
  const viewerOpen = viewerIndex >= 0;

  useBrowserKeys({
    off: blocked || viewerOpen,
    sel,
    entries,
    keys,
    focused,
    anchor,
    setAnchor,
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
    askTrash,
    requestEdit,
    entriesOf,
  });

  const folderOpen = lib.path !== null;
  const selectedFiles = sel.count > 1 ? (sel.targets.map((k) => byKey.get(k)).filter((e) => e?.kind === "file") as Extract<BrowserEntry, { kind: "file" }>[]) : null;
  const fileCount = fileKeys.length;
  const progress = transfer?.progress ?? null;

  const content = () => {
    if (!lib.rootsLoaded || (lib.loadState === "loading" && !listing)) return <div className="cv-browser__pending" />;
    if (!folderOpen)
      return (
        <HomeView
          recent={lib.recent}
          reopen={lib.reopen}
          onOpen={(p) => void lib.openProject(p)}
          onPick={() => void lib.pickProject()}
          onForget={lib.forgetProject}
          onReopen={lib.setReopen}
          onDropNoPath={() => {
            lib.showNotice(t("home.dropNoPath"));
            void lib.pickProject();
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
          description={t("library.loadFailedDescription")}
          actions={
            <Button variant="primary" onClick={() => void lib.refresh()}>
              {t("common.retry")}
            </Button>
          }
        />
      );
    if (!listing) return null;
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
      focusedKey: sel.current,
      selectedKeys: sel.selected,
      onPick,
      onOpen: openEntry,
      onMenu: entryMenu,
      onDragAssets: onDragStart,
      onDropOnFolder,
      renamingKey: edit?.type === "rename" && edit.place === "strip" ? folderKey(edit.path) : null,
      onRename: (entry: BrowserEntry, name: string) => entry.kind === "folder" && commitRename(entry.folder.path, name),
      onCancelRename: cancelEdit,
      creatingFolder: creating,
      onCreateFolder: (name: string) => commitCreate(listing.path, name),
      onCancelCreate: cancelEdit,
    };
    return mode === "grid" ? <PhotoGrid key={listing.path} {...common} minCardWidth={card} onColumns={setColumns} /> : <PhotoList {...common} sort={sort} onSort={setSort} showReview={decisions.scope !== null} />;
  };

  const crumbs = listing?.crumbs ?? [];
  const showStatus = progress !== null || noteText !== null || (listing !== null && folderOpen && (entries.length > 0 || filtering || search.hints.length > 0));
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
              onDrop={onDropOnFolder}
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
              filter={<FilterMenu filters={search.filters} options={search.options} onChange={search.setFilters} onRunCullAgain={finishScope ? openAutoCull : undefined} />}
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
          <div className="cv-browser__content">{content()}</div>
          {showStatus && (
            <StatusBar
              counting={listing !== null && folderOpen && (entries.length > 0 || filtering)}
              itemCount={entries.length}
              fileCount={fileCount}
              focused={focused}
              selectedFiles={selectedFiles}
              showCounters={decisions.scope !== null}
              decisionCounts={search.decisionCounts}
              decisionFilter={decisionFilter}
              onToggleDecision={search.toggleDecision}
              hints={search.hints.map((h) => t(h.key, h.params))}
              note={noteText}
              transfer={transfer}
              onStopTransfer={ops.stopTransfer}
              onStopAnalysis={decisions.stopAnalysis}
            />
          )}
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
              onOpenPhoto={(key) => isPhotoEntry(byKey.get(key)) && setViewed(key)}
            />
          </div>
        )}
      </div>
      {viewerOpen && (
        <PhotoViewer
          isOpen
          photos={viewerPhotos}
          currentIndex={viewerIndex}
          className={showRight ? "has-sidebar" : undefined}
          isSidebarOpen={showRight}
          marks={(() => {
            const r = photoEntries[viewerIndex]?.review;
            return r && r.color_label !== "none" ? <ColorDot color={r.color_label} /> : undefined;
          })()}
          onToggleSidebar={() => setShowRight(!showRight)}
          controls={
            <DecisionBar
              entries={viewerCull.photos}
              decide={(d) => void viewerCull.decide(d)}
              rate={(n) => void viewerCull.rate(n)}
              star={(n) => void viewerCull.star(n)}
              color={(c) => void viewerCull.color(c)}
              rotate={(d) => void viewerCull.rotate(d)}
            />
          }
          filmstrip={<Filmstrip entries={photoEntries} currentKey={viewed} onSelect={focusKey} />}
          info={<ViewerInfo entry={photoEntries[viewerIndex]} details={details} nameOf={nameOf} />}
          onIndexChange={(i) => photoEntries[i] && focusKey(photoEntries[i].key)}
          onClose={() => setViewed(null)}
        />
      )}
      {toast && (
        <div className="cv-toasts">
          <Toast
            key={toast.key}
            message={toast.message}
            actions={
              toast.undo || toast.extra
                ? [...(toast.undo ? [{ label: t("library.toastUndo"), onClick: toast.undo }] : []), ...(toast.extra ? [toast.extra] : [])]
                : undefined
            }
            onDismiss={() => unsay(toast.key)}
          />
        </div>
      )}
      <BrowserDialogs
        dialogs={dialogs}
        roots={lib.roots}
        openPath={lib.path}
        onTrash={(ids) => void ops.trashAssets(ids)}
        onDrop={(plan, target) => void runPlan(plan, target, true)}
        onMoveFolder={(path, target, choice) => void ops.moveFolder(path, target, choice)}
        onMoveCopy={(mode, ids, target) => void (mode === "copy" ? ops.copyAssets(ids, target) : ops.moveAssets(ids, target))}
      />
      {finishOpen && finishScope && (
        <FinishSheet
          sessionId={finishScope.session_id}
          shootName={finishShootName}
          renameAtFirst={finishScope.kind === "import"}
          keptFolder={finishScope.kind === "import" ? null : finishShootName}
          externalVolume={listing?.volume?.external ?? false}
          onClose={() => setFinishOpen(false)}
          onDone={finishDone}
        />
      )}
      {autoCullOpen && finishScope && (
        <AutoCullSheet
          sessionId={finishScope.session_id}
          toAnalyze={needingAnalysis(reviews.values())}
          analyze={decisions.analyze}
          items={reviews}
          onClose={() => setAutoCullOpen(false)}
          onDone={cullDone}
        />
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={closeMenu} />}
      {people.overlays}
    </div>
  );
}
