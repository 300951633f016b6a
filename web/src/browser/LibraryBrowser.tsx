import { ChevronRight, FolderOpen } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { libraryApi } from "../api/apis";
import type { AssetDetails, Decision, FaceBox } from "../api/types";
import { errorMessage } from "../api/client";
import { fullUrl, previewUrl, thumbnailUrl } from "../api/images";
import { Button, ContextMenu, cx, EmptyState, ErrorState, Toast } from "../components/kit";
import { HomeView } from "../home/HomeView";
import { arrowTarget } from "../grid/arrows";
import { ASSETS_TYPE, FOLDER_TYPE, type DropPayload } from "../grid/dnd";
import { buildEntries, folderKey, sortEntries, type BrowserEntry } from "../grid/entries";
import { pendingRotation } from "../grid/format";
import { ColorDot } from "../grid/marks";
import { PhotoGrid, type Modifiers } from "../grid/PhotoGrid";
import { PhotoList } from "../grid/PhotoList";
import { useSelection } from "../grid/useSelection";
import { useTranslation } from "../i18n/useTranslation";
import { DecisionBar } from "../review/DecisionBar";
import { menuUndoBridge } from "../review/menuUndoBridge";
import { useCullActions } from "../review/useCullActions";
import { useFolderDecisions } from "../review/useFolderDecisions";
import { useReviewKeys } from "../review/useReviewKeys";
import { useUndoStack } from "../review/useUndoStack";
import { Filmstrip } from "../viewer/Filmstrip";
import { PhotoViewer } from "../viewer/PhotoViewer";
import { ViewerInfo } from "../viewer/ViewerInfo";
import { BrowserDialogs } from "./BrowserDialogs";
import { BrowserHeader } from "./BrowserHeader";
import { dropPlan } from "./clipboard";
import { DetailsInspector } from "./DetailsInspector";
import { browserAction } from "./keys";
import { folderSummary } from "./folderSummary";
import { FolderTree } from "./FolderTree";
import { StatusBar } from "./StatusBar";
import { useBrowserDialogs } from "./useBrowserDialogs";
import { useBrowserPrefs } from "./useBrowserPrefs";
import { useEntryMenus, type EditRequest } from "./useEntryMenus";
import { FinishSheet } from "../finish/FinishSheet";
import { useApplyCount } from "../finish/useApplyCount";
import { appliedToast, type FinishResult } from "../finish/finishTypes";
import { reviewApi, systemApi } from "../api/apis";
import "../finish/finish.css";
import { useLibraryState } from "./useLibraryState";
import { assetIdsOf, usePageClipboard } from "./usePageClipboard";
import { useStatusNote } from "./useStatusNote";

type FileItem = Extract<BrowserEntry, { kind: "file" }>;
type ToastState = { key: string; message: string; undo?: () => void; extra?: { label: string; onClick: () => void } };

const isPhotoEntry = (e: BrowserEntry | undefined): e is FileItem => e?.kind === "file" && e.file.kind === "photo";

/** Reloads the open folder 500 ms after the window regains focus, so changes made elsewhere show up. */
function useFocusRefresh(reload: () => void) {
  const latest = useRef(reload);
  latest.current = reload;
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const onFocus = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => latest.current(), 500);
    };
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      if (timer) clearTimeout(timer);
    };
  }, []);
}

export function LibraryBrowser() {
  const { t } = useTranslation();
  const lib = useLibraryState();
  const prefs = useBrowserPrefs();
  const { showLeft, setShowLeft, showRight, setShowRight, mode, card, setCard, sort, setSort, autoAdvance } = prefs;
  const [anchor, setAnchor] = useState<string | null>(null);
  const [details, setDetails] = useState<AssetDetails | null>(null);
  const [faces] = useState<FaceBox[]>([]);
  const [wide, setWide] = useState(() => window.innerWidth > 1180);
  const [columns, setColumns] = useState(1);
  const [viewed, setViewed] = useState<string | null>(null);
  const [toast, setToast] = useState<ToastState | null>(null);
  const { noteText, note } = useStatusNote();
  const [treeRefresh, setTreeRefresh] = useState(0);
  const [edit, setEdit] = useState<EditRequest | null>(null);
  const dialogs = useBrowserDialogs();
  const decisions = useFolderDecisions();
  const undoStack = useUndoStack();
  // The system could not show or open a file: say so, with the backend's reason when it gave one.
  const failed = useCallback(
    (e: unknown) => {
      const m = errorMessage(e);
      note(m ? `${t("library.opFailed")}: ${m}` : t("library.opFailed"));
    },
    [note, t],
  );
  const sayToast = useCallback(
    (message: string, key: string, undo?: () => void, extra?: ToastState["extra"]) => setToast({ key, message, undo, extra }),
    [],
  );
  const unsay = useCallback((key: string) => setToast((cur) => (cur?.key === key ? null : cur)), []);
  const say = useCallback((message: string, undo: () => void) => sayToast(message, `say:${Date.now()}`, undo), [sayToast]);
  const clipboard = usePageClipboard({ note, t, ops: undoStack, askDrop: dialogs.setDropAsk });
  const { clip, copyToClip, runPlan, paste, followMove } = clipboard;
  useEffect(
    () =>
      undoStack.bind(note, {
        refreshTree: () => setTreeRefresh((n) => n + 1),
        moved: followMove,
        say: sayToast,
        unsay,
        askClash: dialogs.askClash,
      }),
    [undoStack.bind, note, sayToast, unsay],
  );
  useEffect(() => decisions.follow(lib.path), [lib.path, decisions.follow]);

  useEffect(() => {
    void lib.start();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useFocusRefresh(lib.reload);
  useEffect(() => {
    const onResize = () => setWide(window.innerWidth > 1180);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const listing = lib.listing;
  const reviews = decisions.items;
  const listed = useMemo(() => (listing ? sortEntries(buildEntries(listing, reviews), sort) : []), [listing, reviews, sort]);
  // The decision filter of the status bar's counters: files whose decision it holds stay, subfolders always do.
  const [decisionFilter, setDecisionFilter] = useState<ReadonlySet<Decision>>(() => new Set());
  const decisionOf = (e: FileItem) => e.review?.decision ?? "unreviewed";
  const entries = useMemo(
    () => (decisionFilter.size === 0 ? listed : listed.filter((e) => e.kind === "folder" || decisionFilter.has(decisionOf(e)))),
    [listed, decisionFilter],
  );
  const decisionCounts = useMemo(() => {
    const counts: Record<Decision, number> = { kept: 0, rejected: 0, unreviewed: 0 };
    for (const e of listed) if (e.kind === "file" && e.file.kind === "photo") counts[decisionOf(e)]++;
    return counts;
  }, [listed]);
  const filtering = decisionFilter.size > 0;
  const toggleDecisionFilter = (d: Decision) =>
    setDecisionFilter((cur) => {
      const next = new Set(cur);
      if (!next.delete(d)) next.add(d);
      return next;
    });
  const keys = useMemo(() => entries.map((e) => e.key), [entries]);
  const fileKeys = useMemo(() => entries.filter((e) => e.kind === "file").map((e) => e.key), [entries]);
  const byKey = useMemo(() => new Map(entries.map((e) => [e.key, e])), [entries]);
  const sel = useSelection(keys, fileKeys, false);
  const summary = useMemo(() => folderSummary(listing?.files ?? []), [listing]);

  // A new folder starts with nothing selected and nothing remembered from the last one.
  const listingPath = listing?.path;
  useEffect(() => {
    sel.reset();
    setAnchor(null);
    setViewed(null);
    setDecisionFilter(new Set());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listingPath]);

  const focused = sel.current ? (byKey.get(sel.current) ?? null) : null;
  const focusedAsset = focused?.kind === "file" ? focused.file.asset_id : null;
  useEffect(() => {
    setDetails(null);
    if (!focusedAsset) return;
    let live = true;
    libraryApi.assetDetails(focusedAsset).then(
      (d) => live && setDetails(d),
      (e) => console.error("Details failed:", e),
    );
    return () => {
      live = false;
    };
  }, [focusedAsset]);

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
    [lib, sel],
  );

  const [finishOpen, setFinishOpen] = useState(false);
  const finishScope = decisions.scope;
  const applyCount = useApplyCount(finishScope?.session_id ?? null, reviews, listing);
  const shootItems = useCallback(
    () =>
      finishScope && applyCount > 0
        ? [{ id: "applyChanges", label: t("library.applyChanges", { count: applyCount }), separatorBefore: Object.keys(reviews).length === 0, onSelect: () => setFinishOpen(true) }]
        : [],
    [finishScope, applyCount, reviews, t],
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
          () => {
            note(t("finish.undoneAll"));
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

  const { blocked, menu, closeMenu, entryMenu, treeMenu } = useEntryMenus({
    t,
    shootItems,
    dialogOpen: dialogs.open || finishOpen,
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
    showFolders: () => setShowLeft(true),
    askMove: dialogs.setMoveDialog,
    setTrashAsk: dialogs.setTrashAsk,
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
      if (!blocked && ids.length > 0) dialogs.setTrashAsk(ids);
    },
    [blocked],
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
    void undoStack.createFolder(parent, name);
  };
  const commitRename = (path: string, name: string) => {
    setEdit(null);
    void undoStack.renameFolder(path, name);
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
  const recordDecision = useCallback((sessionId: string, batchId: string) => undoStack.recordDecision(sessionId, batchId), [undoStack.recordDecision]);
  const cullDeps = {
    decisions,
    entries,
    autoAdvance,
    focus: focusKey,
    note,
    onBatch: recordDecision,
    say,
    undoBatch: undoStack.undoBatch,
  };
  const cull = useCullActions({ ...cullDeps, selection: { current: sel.current, targets: sel.targets, count: sel.count } });
  const viewedTargets = useMemo(() => (viewed ? [viewed] : []), [viewed]);
  const viewerCull = useCullActions({ ...cullDeps, selection: { current: viewed, targets: viewedTargets, count: 0 } });
  const undoLast = undoStack.undoLast;
  const keyUndo = menuUndoBridge(() => void undoLast(), blocked);
  useReviewKeys(
    blocked
      ? null
      : {
          "culling.keep": () => void cull.decide("kept", true),
          "culling.reject": () => void cull.decide("rejected", true),
          "culling.unreviewed": () => void cull.decide("unreviewed"),
          "rating.0": () => void cull.rate(0),
          "rating.1": () => void cull.rate(1),
          "rating.2": () => void cull.rate(2),
          "rating.3": () => void cull.rate(3),
          "rating.4": () => void cull.rate(4),
          "rating.5": () => void cull.rate(5),
          "label.red": () => void cull.color("red"),
          "label.yellow": () => void cull.color("yellow"),
          "label.green": () => void cull.color("green"),
          "label.blue": () => void cull.color("blue"),
          "rotate.cw": () => void cull.rotate(90),
          "rotate.ccw": () => void cull.rotate(270),
          "edit.undo": () => {
            keyUndo();
            void undoLast();
          },
        },
  );

  const photoEntries = useMemo(() => entries.filter(isPhotoEntry), [entries]);
  const viewerIndex = viewed ? photoEntries.findIndex((e) => e.key === viewed) : -1;
  const viewerPhotos = useMemo(
    () =>
      photoEntries.map((e) => ({
        id: e.key,
        filename: e.name,
        src: thumbnailUrl(e.file.asset_id, e.file.preview_version),
        previewSrc: previewUrl(e.file.asset_id, e.file.preview_version),
        fullSrc: fullUrl(e.file.asset_id, e.file.preview_version),
        rotation: e.review ? pendingRotation(e.review.rotation_intent, e.review.rotation_applied) : 0,
      })),
    [photoEntries],
  );
  const viewerOpen = viewerIndex >= 0;

  const keyState = useRef({ sel, entries, keys, focused, anchor, listing, mode, card, columns, clip, openPath });
  keyState.current = { sel, entries, keys, focused, anchor, listing, mode, card, columns, clip, openPath };
  const keyOps = useRef({ openEntry, copyToClip, paste, askTrash, requestEdit, entriesOf, setCard });
  keyOps.current = { openEntry, copyToClip, paste, askTrash, requestEdit, entriesOf, setCard };
  useEffect(() => {
    if (blocked || viewerOpen) return;
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (target && (/^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName) || target.isContentEditable)) return;
      const action = browserAction(e, keyState.current.mode);
      if (!action) return;
      const { sel, entries, keys, focused, anchor, listing, card, columns, clip, openPath } = keyState.current;
      const ops = keyOps.current;
      switch (action) {
        case "parent": {
          const crumbs = listing?.crumbs ?? [];
          if (crumbs.length > 1) {
            e.preventDefault();
            void lib.open(crumbs[crumbs.length - 2].path);
          }
          return;
        }
        case "selectAll":
          e.preventDefault();
          sel.selectAll();
          return;
        case "copy":
          // Ctrl+C keeps its own meaning (copying text) when there is nothing of ours to copy.
          if (ops.copyToClip(ops.entriesOf(sel.targets))) e.preventDefault();
          return;
        case "paste":
        case "moveHere":
          if (!clip || !openPath) return;
          e.preventDefault();
          // A held Ctrl+V pastes once: a repeat that comes after a quick copy has ended would copy it all again.
          if (e.repeat) return;
          ops.paste(openPath, action === "paste" ? "paste" : "move");
          return;
        case "newFolder":
          if (!openPath) return;
          e.preventDefault();
          ops.requestEdit({ type: "create", parent: openPath, place: "strip" });
          return;
        case "trash": {
          const ids = assetIdsOf(ops.entriesOf(sel.targets));
          if (ids.length === 0) return;
          e.preventDefault();
          ops.askTrash(ids);
          return;
        }
        case "openFocused":
          if (!focused) return;
          e.preventDefault();
          ops.openEntry(focused);
          return;
        case "cardBigger":
        case "cardSmaller":
        case "cardReset":
          e.preventDefault();
          ops.setCard(action === "cardReset" ? 240 : card + (action === "cardSmaller" ? -10 : 10));
          return;
        case "clear":
          sel.reset();
          setAnchor(null);
          return;
        case "open":
          if (!focused) return;
          e.preventDefault();
          if (e.key === "Enter" && focused.kind === "folder" && keyState.current.mode === "list") {
            ops.requestEdit({ type: "rename", path: focused.folder.path, place: "strip" });
            return;
          }
          ops.openEntry(focused);
          return;
        default: {
          e.preventDefault();
          const key = { left: "ArrowLeft", right: "ArrowRight", up: "ArrowUp", down: "ArrowDown" }[action] as
            | "ArrowLeft"
            | "ArrowRight"
            | "ArrowUp"
            | "ArrowDown";
          const index = sel.current ? keys.indexOf(sel.current) : -1;
          const next = arrowTarget(entries, index, key, keyState.current.mode, columns);
          if (next === null || next === index) return;
          const entry = entries[next];
          if (e.shiftKey && entry.kind === "file") {
            const from = anchor ?? sel.current ?? entry.key;
            setAnchor(from);
            sel.range(entry.key, from);
          } else {
            sel.focus(entry.key);
            setAnchor(entry.key);
          }
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [blocked, viewerOpen, lib]);

  const folderOpen = lib.path !== null;
  const selectedFiles = sel.count > 1 ? (sel.targets.map((k) => byKey.get(k)).filter((e) => e?.kind === "file") as Extract<BrowserEntry, { kind: "file" }>[]) : null;
  const fileCount = entries.filter((e) => e.kind === "file").length;
  const transfer = undoStack.transfer;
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
    if (!creating && (entries.length === 0 || (filtering && !entries.some((e) => e.kind === "file"))))
      return <div className="cv-browser__empty">{t(filtering ? "library.filterEmpty" : "library.folderEmpty")}</div>;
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
  const showStatus = progress !== null || noteText !== null || (listing !== null && folderOpen && (entries.length > 0 || filtering));
  return (
    <div className={cx("cv-browser", viewerOpen && "cv-browser--viewing")}>
      <BrowserHeader prefs={prefs} folderOpen={folderOpen} viewerOpen={viewerOpen} onHome={lib.goHome} onAddRoot={() => void lib.addRoot()} />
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
            <div className="cv-browser__crumbs">
              <nav className="cv-crumb" aria-label={t("library.folders")}>
                {crumbs.map((c, i) => (
                  <span key={c.path} className="cv-crumb__item">
                    {i > 0 && <ChevronRight size={12} className="cv-crumb__sep" />}
                    {i < crumbs.length - 1 ? (
                      <button type="button" className="cv-crumb__link" onClick={() => void lib.open(c.path)}>
                        {c.name}
                      </button>
                    ) : (
                      <span className="cv-crumb__current" aria-current="page">
                        {c.name}
                      </span>
                    )}
                  </span>
                ))}
              </nav>
              {lib.loadState === "loading" && <span className="cv-browser__spinner" aria-hidden="true" />}
              <DecisionBar
                className="cv-browser__cull"
                entries={cull.photos}
                decide={(d) => void cull.decide(d)}
                rate={(n) => void cull.rate(n)}
                star={(n) => void cull.star(n)}
                color={(c) => void cull.color(c)}
                rotate={(d) => void cull.rotate(d)}
              />
            </div>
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
              decisionCounts={decisionCounts}
              decisionFilter={decisionFilter}
              onToggleDecision={toggleDecisionFilter}
              note={noteText}
              transfer={transfer}
              onStopTransfer={undoStack.stopTransfer}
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
          info={<ViewerInfo entry={photoEntries[viewerIndex]} details={details} />}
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
            onDismiss={() => setToast((cur) => (cur?.key === toast.key ? null : cur))}
          />
        </div>
      )}
      <BrowserDialogs
        dialogs={dialogs}
        roots={lib.roots}
        openPath={lib.path}
        onTrash={(ids) => void undoStack.trashAssets(ids)}
        onDrop={(plan, target) => void runPlan(plan, target, true)}
        onMoveFolder={(path, target, choice) => void undoStack.moveFolder(path, target, choice)}
        onMoveCopy={(mode, ids, target) => void (mode === "copy" ? undoStack.copyAssets(ids, target) : undoStack.moveAssets(ids, target))}
      />
      {finishOpen && finishScope && (
        <FinishSheet
          sessionId={finishScope.session_id}
          shootName={(finishScope.folder ?? lib.path ?? "").split("/").filter(Boolean).pop() ?? ""}
          renameAtFirst={finishScope.kind === "import"}
          externalVolume={listing?.volume?.external ?? false}
          onClose={() => setFinishOpen(false)}
          onDone={finishDone}
        />
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={closeMenu} />}
    </div>
  );
}
