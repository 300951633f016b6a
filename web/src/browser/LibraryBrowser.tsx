import { ChevronRight, FolderOpen, Home, PanelLeft, PanelRight, Plus } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { libraryApi } from "../api/apis";
import type { AssetDetails, Decision, FaceBox } from "../api/types";
import { errorMessage } from "../api/client";
import { fullUrl, previewUrl, thumbnailUrl } from "../api/images";
import { Button, ConfirmDialog, ContextMenu, cx, EmptyState, ErrorState, RadioGroup, Toast, type MenuItem } from "../components/kit";
import { HomeView } from "../home/HomeView";
import { arrowTarget } from "../grid/arrows";
import { DisplayMenu } from "../grid/DisplayMenu";
import { ASSETS_TYPE, FOLDER_TYPE, type DropPayload } from "../grid/dnd";
import { buildEntries, folderKey, sortEntries, type BrowserEntry } from "../grid/entries";
import { formatBytes, pendingRotation } from "../grid/format";
import { ColorDot } from "../grid/marks";
import { PhotoGrid, type Modifiers } from "../grid/PhotoGrid";
import { PhotoList } from "../grid/PhotoList";
import { useSelection } from "../grid/useSelection";
import { useTranslation } from "../i18n/useTranslation";
import { readPersistent, persistentValue } from "../prefs/persistentValue";
import { ShellButtons } from "../prefs/SettingsPopover";
import { writeKey } from "../prefs/storage";
import { DecisionBar } from "../review/DecisionBar";
import { menuUndoBridge } from "../review/menuUndoBridge";
import { useCullActions } from "../review/useCullActions";
import { useFolderDecisions } from "../review/useFolderDecisions";
import { useReviewKeys } from "../review/useReviewKeys";
import { followPath, lastPart, useUndoStack, type FolderClash } from "../review/useUndoStack";
import { Filmstrip } from "../viewer/Filmstrip";
import { PhotoViewer } from "../viewer/PhotoViewer";
import { ViewerInfo } from "../viewer/ViewerInfo";
import { clampCard, parseSort, readCardSize, sortText, type Sort } from "../prefs/viewPrefs";
import { dropPlan, pastePlan, type PageClipboard, type TransferPlan } from "./clipboard";
import { DetailsInspector } from "./DetailsInspector";
import { browserAction } from "./keys";
import { MoveCopyDialog } from "./MoveCopyDialog";
import { folderSummary } from "./folderSummary";
import { FolderTree } from "./FolderTree";
import { useLibraryState } from "./useLibraryState";

type Menu = { x: number; y: number; items: MenuItem[] };
type FileItem = Extract<BrowserEntry, { kind: "file" }>;
type ToastState = { key: string; message: string; undo?: () => void };
type EditRequest =
  | { type: "create"; parent: string; place: "strip" | "tree" }
  | { type: "rename"; path: string; place: "strip" | "tree" };
type MoveDialogState = { mode: "move" | "copy"; ids: string[] };

/** How long a note stays in the status bar. */
const NOTE_MS = 3000;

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

const writeClipboard = (text: string) => navigator.clipboard?.writeText(text).catch(() => undefined);

export function LibraryBrowser() {
  const { t, language } = useTranslation();
  const lib = useLibraryState();
  const [showLeft, setShowLeft] = persistentValue("corvane-browser-left", true);
  const [showRight, setShowRight] = persistentValue("corvane-browser-right", true);
  const [mode, setModeRaw] = useState<"grid" | "list">(() => (readPersistent("corvane-browser-mode", "grid") === "grid" ? "grid" : "list"));
  const [card, setCardRaw] = useState(readCardSize);
  const [sort, setSortRaw] = useState<Sort>(() => parseSort(readPersistent("corvane-browser-sort", "name:asc")));
  const setMode = (m: "grid" | "list") => {
    writeKey("corvane-browser-mode", m);
    setModeRaw(m);
  };
  const setCard = useCallback((n: number) => {
    const v = clampCard(n);
    writeKey("corvane-browser-card", String(v));
    setCardRaw(v);
  }, []);
  const setSort = (s: Sort) => {
    writeKey("corvane-browser-sort", sortText(s));
    setSortRaw(s);
  };
  const [menu, setMenu] = useState<Menu | null>(null);
  const [anchor, setAnchor] = useState<string | null>(null);
  const [details, setDetails] = useState<AssetDetails | null>(null);
  const [faces] = useState<FaceBox[]>([]);
  const [wide, setWide] = useState(() => window.innerWidth > 1180);
  const [columns, setColumns] = useState(1);
  const [autoAdvance, setAutoAdvance] = persistentValue("corvane-browser-autoadvance", true);
  const [viewed, setViewed] = useState<string | null>(null);
  const [toast, setToast] = useState<ToastState | null>(null);
  const [noteText, setNoteText] = useState<{ text: string; at: number } | null>(null);
  const [treeRefresh, setTreeRefresh] = useState(0);
  const [clip, setClip] = useState<PageClipboard | null>(null);
  const [edit, setEdit] = useState<EditRequest | null>(null);
  const [trashAsk, setTrashAsk] = useState<string[] | null>(null);
  const [moveDialog, setMoveDialog] = useState<MoveDialogState | null>(null);
  const [dropAsk, setDropAsk] = useState<{ ids: string[]; target: string; plan: TransferPlan } | null>(null);
  const [clash, setClash] = useState<{ path: string; target: string } | null>(null);
  const [clashChoice, setClashChoice] = useState<FolderClash>("merge");
  const decisions = useFolderDecisions();
  const undoStack = useUndoStack();
  const note = useCallback((text: string) => setNoteText({ text, at: Date.now() + Math.random() }), []);
  // The system could not show or open a file: say so, with the backend's reason when it gave one.
  const failed = useCallback(
    (e: unknown) => {
      const m = errorMessage(e);
      note(m ? `${t("library.opFailed")}: ${m}` : t("library.opFailed"));
    },
    [note, t],
  );
  const sayToast = useCallback((message: string, key: string, undo?: () => void) => setToast({ key, message, undo }), []);
  const unsay = useCallback((key: string) => setToast((cur) => (cur?.key === key ? null : cur)), []);
  const say = useCallback((message: string, undo: () => void) => sayToast(message, `say:${Date.now()}`, undo), [sayToast]);
  useEffect(
    () =>
      undoStack.bind(note, {
        refreshTree: () => setTreeRefresh((n) => n + 1),
        // Folders on the page clipboard go where they were renamed or moved to, so that a later paste finds them.
        moved: (from, to) =>
          setClip((c) => (c && c.folders.length > 0 ? { ...c, folders: c.folders.map((f) => followPath(f, from, to) ?? f) } : c)),
        say: sayToast,
        unsay,
        askClash: (path, target) => {
          setClashChoice("merge");
          setClash({ path, target });
        },
      }),
    [undoStack.bind, note, sayToast, unsay],
  );
  useEffect(() => decisions.follow(lib.path), [lib.path, decisions.follow]);
  // Each new note replaces the last and stays a few seconds.
  useEffect(() => {
    if (!noteText) return;
    const id = setTimeout(() => setNoteText((cur) => (cur === noteText ? null : cur)), NOTE_MS);
    return () => clearTimeout(id);
  }, [noteText]);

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

  // Keys, drags, drops and edits reach nothing while a dialog or a menu is open.
  const blocked = menu !== null || trashAsk !== null || moveDialog !== null || dropAsk !== null || clash !== null;
  const openPath = lib.path;

  const entriesOf = useCallback((ks: readonly string[]) => ks.map((k) => byKey.get(k)).filter((e): e is BrowserEntry => !!e), [byKey]);
  const assetIdsOf = (list: readonly BrowserEntry[]) => list.filter((e): e is FileItem => e.kind === "file").map((e) => e.file.asset_id);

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

  // The page clipboard, the paste rules and the drop rules.
  const copyToClip = useCallback(
    (targets: readonly BrowserEntry[]): boolean => {
      const assets = assetIdsOf(targets);
      const folders = targets.filter((e) => e.kind === "folder").map((e) => (e as Extract<BrowserEntry, { kind: "folder" }>).folder.path);
      if (assets.length === 0 && folders.length === 0) return false;
      setClip({ assets, folders });
      note(t("library.clipCopied", { count: assets.length + folders.length }));
      return true;
    },
    [note, t],
  );
  const runPlan = useCallback(
    async (plan: TransferPlan, target: string, confirmed = false) => {
      // A move that asks first does all of its steps, the emptying of the clipboard too, only once confirmed:
      // cancelling the question leaves everything as it was.
      if (plan.move && plan.confirm && !confirmed) {
        setDropAsk({ ids: plan.move, target, plan });
        return;
      }
      if (plan.note) note(t(plan.note));
      if (plan.clear) setClip(null);
      if (plan.copy) await undoStack.copyAssets(plan.copy, target);
      if (plan.move) await undoStack.moveAssets(plan.move, target);
      for (const folder of plan.folders) await undoStack.moveFolder(folder, target);
    },
    [note, t, undoStack.copyAssets, undoStack.moveAssets, undoStack.moveFolder],
  );
  const paste = useCallback(
    (target: string, how: "paste" | "move") => {
      if (!clip) return;
      void runPlan(pastePlan(clip, how), target);
    },
    [clip, runPlan],
  );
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

  const writePath = (path: string) => void writeClipboard(path);
  const pasteItems = (target: string): MenuItem[] =>
    clip
      ? [
          { id: "paste", label: t("library.menuPaste"), separatorBefore: true, onSelect: () => paste(target, "paste") },
          { id: "moveHere", label: t("library.menuMoveHere"), onSelect: () => paste(target, "move") },
        ]
      : [];

  const entryMenu = useCallback(
    (entry: BrowserEntry, x: number, y: number) => {
      if (blocked) return;
      const inSelection = sel.selected.has(entry.key);
      if (!inSelection) {
        sel.focus(entry.key);
        setAnchor(entry.key);
      }
      const targets = inSelection ? entriesOf(sel.targets) : [entry];
      const targetIds = assetIdsOf(targets);
      const path = entry.kind === "folder" ? entry.folder.path : entry.file.path;
      const items: MenuItem[] = [
        { id: "open", label: t("library.menuOpen"), onSelect: () => openEntry(entry) },
        { id: "reveal", label: t("library.menuReveal"), onSelect: () => void libraryApi.reveal(path).catch(failed) },
      ];
      if (entry.kind === "file")
        items.push({
          id: "default",
          label: t("library.menuOpenDefault"),
          onSelect: () => void libraryApi.openDefault(path).catch(failed),
        });
      items.push({ id: "copyPath", label: t("library.menuCopyPath"), separatorBefore: true, onSelect: () => writePath(path) });
      items.push({ id: "copy", label: t("library.menuCopy"), separatorBefore: true, onSelect: () => void copyToClip(targets) });
      const pasteTarget = entry.kind === "folder" ? entry.folder.path : openPath;
      if (pasteTarget) items.push(...pasteItems(pasteTarget));
      if (entry.kind === "file") {
        items.push(
          { id: "copyTo", label: t("library.copyToMenu"), separatorBefore: true, onSelect: () => setMoveDialog({ mode: "copy", ids: targetIds }) },
          { id: "moveTo", label: t("library.moveToMenu"), onSelect: () => setMoveDialog({ mode: "move", ids: targetIds }) },
          { id: "trash", label: t("library.moveToTrash"), onSelect: () => setTrashAsk(targetIds) },
        );
      } else {
        const folderPath = entry.folder.path;
        items.push(
          { id: "rename", label: t("library.rename"), separatorBefore: true, onSelect: () => setEdit({ type: "rename", path: folderPath, place: "strip" }) },
          {
            id: "newFolder",
            label: t("library.newFolder"),
            onSelect: () => {
              setShowLeft(true);
              setEdit({ type: "create", parent: folderPath, place: "tree" });
            },
          },
        );
      }
      setMenu({ x, y, items });
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [blocked, sel, t, openEntry, entriesOf, copyToClip, clip, openPath, paste],
  );

  const treeMenu = useCallback(
    (path: string, rootId: string | null, x: number, y: number) => {
      if (blocked) return;
      const items: MenuItem[] = [
        { id: "open", label: t("library.menuOpen"), onSelect: () => void lib.open(path) },
        { id: "reveal", label: t("library.menuReveal"), onSelect: () => void libraryApi.reveal(path).catch(failed) },
        { id: "copyPath", label: t("library.menuCopyPath"), separatorBefore: true, onSelect: () => writePath(path) },
        ...pasteItems(path),
        {
          id: "newFolder",
          label: t("library.newFolder"),
          separatorBefore: true,
          onSelect: () => setEdit({ type: "create", parent: path, place: "tree" }),
        },
      ];
      if (!rootId) items.push({ id: "rename", label: t("library.rename"), onSelect: () => setEdit({ type: "rename", path, place: "tree" }) });
      else items.push({ id: "remove", label: t("library.menuRemoveRoot"), separatorBefore: true, onSelect: () => void lib.removeRoot(rootId) });
      setMenu({ x, y, items });
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [blocked, lib, t, clip, paste],
  );

  const closeMoveDialog = useCallback(() => setMoveDialog(null), []);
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
  const transferText = () => {
    if (!transfer || !progress) return "";
    const key = transfer.kind === "copy" ? "library.transferCopy" : transfer.kind === "folder" ? "library.transferFolder" : "library.transferMove";
    return t(key, {
      done: progress.files_done,
      total: progress.files_total,
      bytesDone: formatBytes(progress.bytes_done, language),
      bytesTotal: formatBytes(progress.bytes_total, language),
    });
  };
  const showStatus = progress !== null || noteText !== null || (listing !== null && folderOpen && (entries.length > 0 || filtering));
  return (
    <div className={cx("cv-browser", viewerOpen && "cv-browser--viewing")}>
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
            onClick={lib.goHome}
          >
            <Home size={14} />
            <span>{t("home.projects")}</span>
          </button>
        </div>
        <div className="cv-browser__spacer" data-drag-region="" />
        <div className="cv-browser__right">
          <button type="button" className="cv-toolbtn" onClick={() => void lib.addRoot()}>
            <Plus size={15} />
            <span>{t("library.addFolder")}</span>
          </button>
          <DisplayMenu
            mode={mode}
            card={card}
            sort={sort}
            onMode={setMode}
            onCard={setCard}
            onSort={setSort}
            autoAdvance={autoAdvance}
            onAutoAdvance={setAutoAdvance}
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
            <footer className="cv-browser__status">
              {listing && folderOpen && (entries.length > 0 || filtering) && (
                <>
                  {selectedFiles && selectedFiles.length > 1 ? (
                    <span>
                      {t("library.selectedOf", {
                        count: selectedFiles.length,
                        total: fileCount,
                        size: formatBytes(selectedFiles.reduce((s, e) => s + e.file.size_bytes, 0), language),
                      })}
                    </span>
                  ) : (
                    <span>
                      {t("library.items", { count: entries.length })}
                      {focused ? ` · ${focused.name}` : ""}
                    </span>
                  )}
                  {decisions.scope !== null && (
                    <span className="cv-browser__counters">
                      {(
                        [
                          ["kept", "library.statusPicked"],
                          ["rejected", "library.statusRejected"],
                          ["unreviewed", "library.statusUnreviewed"],
                        ] as const
                      ).map(([d, key]) => (
                        <button
                          key={d}
                          type="button"
                          className={cx("cv-browser__counter", `cv-browser__counter--${d}`, decisionFilter.has(d) && "is-active")}
                          aria-pressed={decisionFilter.has(d)}
                          onClick={() => toggleDecisionFilter(d)}
                        >
                          {t(key, { count: decisionCounts[d] })}
                        </button>
                      ))}
                    </span>
                  )}
                </>
              )}
              <span className="cv-browser__note" role="status" aria-live="polite">
                {noteText?.text ?? ""}
              </span>
              {progress && (
                <span className="cv-browser__transfer">
                  <span>{transferText()}</span>
                  <Button size="sm" onClick={undoStack.stopTransfer}>
                    {t("library.transferStop")}
                  </Button>
                </span>
              )}
            </footer>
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
            actions={toast.undo ? [{ label: t("library.toastUndo"), onClick: toast.undo }] : undefined}
            onDismiss={() => setToast((cur) => (cur?.key === toast.key ? null : cur))}
          />
        </div>
      )}
      <ConfirmDialog
        isOpen={trashAsk !== null}
        title={t("library.trashTitle", { count: trashAsk?.length ?? 0 })}
        message={t("library.trashMessage")}
        confirmLabel={t("library.trashConfirm")}
        onConfirm={() => {
          const ids = trashAsk ?? [];
          setTrashAsk(null);
          void undoStack.trashAssets(ids);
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
          if (ask) void runPlan(ask.plan, ask.target, true);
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
          if (ask) void undoStack.moveFolder(ask.path, ask.target, clashChoice);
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
          roots={lib.roots}
          openPath={lib.path}
          count={moveDialog.ids.length}
          mode={moveDialog.mode}
          onMove={(target) => {
            const d = moveDialog;
            setMoveDialog(null);
            void (d.mode === "copy" ? undoStack.copyAssets(d.ids, target) : undoStack.moveAssets(d.ids, target));
          }}
          onClose={closeMoveDialog}
        />
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
    </div>
  );
}
