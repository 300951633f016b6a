import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { host } from "./host";
import { setTransport } from "../src/api/transport";
import type { BrowsedFolder, FolderEntry, RootView } from "../src/api/types";
import { dropPlan, pastePlan } from "../src/browser/clipboard";
import { walkFolders } from "../src/browser/folderWalk";
import { chooseFolder, useFolderChooser } from "../src/folders/folderChooser";
import { browserAction } from "../src/browser/keys";
import { dropCopies, readDrop } from "../src/grid/dnd";
import type { KeyLike } from "../src/review/keys";
import { useFolderDecisions } from "../src/review/useFolderDecisions";
import { libraryOps, useTransfer, type LibraryOps } from "../src/state/libraryOps";
import { settingsStore } from "../src/prefs/settingsStore";
import { useLibraryState } from "../src/state/libraryState";
import { followPath } from "../src/state/paths";
import { useUndoStack } from "../src/state/undoStack";

const key = (k: string, code: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  code,
  shiftKey: false,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  ...mods,
});

describe("browser keys", () => {
  it.each([
    [key("ArrowUp", "ArrowUp", { ctrlKey: true }), "grid", "parent"],
    [key("A", "KeyA", { ctrlKey: true, shiftKey: true }), "grid", "selectAll"],
    [key("ф", "KeyA", { ctrlKey: true }), "grid", null],
    [key("a", "KeyA", { ctrlKey: true, altKey: true }), "grid", null],
    [key("c", "KeyC", { metaKey: true }), "grid", "copy"],
    [key("с", "KeyC", { ctrlKey: true }), "grid", "copy"],
    [key("C", "KeyC", { ctrlKey: true, shiftKey: true }), "grid", null],
    [key("м", "KeyV", { ctrlKey: true }), "grid", "paste"],
    [key("v", "KeyV", { ctrlKey: true, altKey: true }), "grid", "moveHere"],
    [key("V", "KeyV", { ctrlKey: true, shiftKey: true }), "grid", null],
    [key("N", "KeyN", { ctrlKey: true, shiftKey: true }), "grid", "newFolder"],
    [key("n", "KeyN", { ctrlKey: true }), "grid", null],
    [key("Backspace", "Backspace", { ctrlKey: true }), "grid", "trash"],
    [key("Delete", "Delete", { ctrlKey: true }), "list", "trash"],
    [key("Delete", "Delete"), "grid", "trash"],
    [key("Backspace", "Backspace"), "list", "trash"],
    [key("Delete", "Delete", { shiftKey: true }), "grid", null],
    [key("ArrowDown", "ArrowDown", { ctrlKey: true }), "grid", "openFocused"],
    [key("=", "Equal", { ctrlKey: true }), "grid", "cardBigger"],
    [key("+", "Equal", { ctrlKey: true, shiftKey: true }), "grid", "cardBigger"],
    [key("-", "Minus", { ctrlKey: true }), "grid", "cardSmaller"],
    [key("0", "Digit0", { ctrlKey: true }), "grid", "cardReset"],
    [key("0", "Digit0", { ctrlKey: true }), "list", null],
    [key("ArrowLeft", "ArrowLeft", { altKey: true }), "grid", null],
    [key("ArrowDown", "ArrowDown", { shiftKey: true }), "grid", "down"],
    [key("Enter", "Enter"), "list", "open"],
    [key(" ", "Space"), "grid", "open"],
    [key("Escape", "Escape"), "grid", "clear"],
    [key("p", "KeyP"), "grid", null],
  ] as const)("%j in the %s gives %s", (e, mode, action) => expect(browserAction(e, mode)).toBe(action));
});

describe("paste and drop rules", () => {
  const two = ["a", "b"];
  const many = Array.from({ length: 51 }, (_, i) => `p${i}`);
  it.each([
    ["Ctrl+V of photos copies them and keeps the clipboard", { assets: two, folders: [] }, "paste", { copy: two, folders: [] }],
    ["Ctrl+V with a folder pastes nothing and says why", { assets: two, folders: ["/f"] }, "paste", { note: "library.pasteFoldersMoveOnly", folders: [] }],
    ["Alt+Ctrl+V moves photos, then folders, and empties it", { assets: two, folders: ["/f"] }, "move", { move: two, folders: ["/f"], clear: true }],
    ["Alt+Ctrl+V of 51 photos asks first", { assets: many, folders: [] }, "move", { move: many, confirm: true, folders: [], clear: true }],
  ] as const)("%s", (_, clip, how, plan) => {
    expect(pastePlan({ assets: [...clip.assets], folders: [...clip.folders] }, how)).toEqual(plan);
  });

  it.each([
    ["50 photos move at once", { assets: many.slice(0, 50) }, "/t", false, { move: many.slice(0, 50), folders: [] }],
    ["51 photos ask first", { assets: many }, "/t", false, { move: many, confirm: true, folders: [] }],
    ["Alt copies without asking", { assets: many }, "/t", true, { copy: many, folders: [] }],
    ["photos dropped on the open folder stay", { assets: two }, "/open", false, { folders: [] }],
    ["a folder moves into another", { folder: "/f" }, "/t", false, { folders: ["/f"] }],
    ["a folder dropped on itself stays", { folder: "/f" }, "/f", false, { folders: [] }],
  ] as const)("drop: %s", (_, payload, target, copy, plan) => {
    const p = "folder" in payload ? { folder: payload.folder } : { assets: [...payload.assets] };
    expect(dropPlan(p, target, "/open", copy)).toEqual(plan);
  });

  it("reads only the page's own drag data, and copies only photos with Alt or a copy-only source", () => {
    const data = (d: Record<string, string>) => (type: string) => d[type] ?? "";
    expect(readDrop(data({ "application/x-corvane-folder": "/f" }))).toEqual({ folder: "/f" });
    expect(readDrop(data({ "application/x-corvane-assets": '["a"]' }))).toEqual({ assets: ["a"] });
    expect(readDrop(data({ "application/x-corvane-assets": "[]" }))).toBeNull();
    expect(readDrop(data({ "application/x-corvane-assets": "{" }))).toBeNull();
    expect(readDrop(data({ "text/plain": "hello" }))).toBeNull();
    expect(dropCopies(["application/x-corvane-assets"], true, "copyMove")).toBe(true);
    expect(dropCopies(["application/x-corvane-assets"], false, "copy")).toBe(true);
    expect(dropCopies(["application/x-corvane-folder"], true, "move")).toBe(false);
  });
});

describe("folder walk of the move dialog", () => {
  const root = (path: string, available = true): RootView => ({
    root: { id: path, path, name: path.slice(1), added_at: 0 },
    available,
    has_subfolders: true,
    volume: null,
  });

  it("walks depth first, skips unavailable roots and lists a failing folder without children", async () => {
    const tree: Record<string, string[]> = { "/A": ["/A/x", "/A/y"], "/A/x": ["/A/x/deep"], "/B": ["/B/z"] };
    const list = async (p: string): Promise<FolderEntry[]> => {
      if (p === "/A/y") throw new Error("unreadable");
      return (tree[p] ?? []).map((c) => ({ path: c, name: c.split("/").pop()!, has_subfolders: false }));
    };
    const out = await walkFolders([root("/A"), root("/gone", false), root("/B")], list, () => true);
    expect(out.map((f) => [f.path, f.depth])).toEqual([
      ["/A", 0],
      ["/A/x", 1],
      ["/A/x/deep", 2],
      ["/A/y", 1],
      ["/B", 0],
      ["/B/z", 1],
    ]);
  });

  it("stops at 400 folders, and when the dialog closes", async () => {
    // Every folder has three children: the walk would never end on its own.
    const list = async (p: string): Promise<FolderEntry[]> => [1, 2, 3].map((i) => ({ path: `${p}/${i}`, name: String(i), has_subfolders: true }));
    let asked = 0;
    const out = await walkFolders([root("/R")], (p) => (asked++, list(p)), () => true);
    expect(out).toHaveLength(400);
    expect(out.slice(0, 3).map((f) => f.path)).toEqual(["/R", "/R/1", "/R/1/1"]);
    expect(asked).toBeLessThanOrEqual(400);
    let open = true;
    const closed = await walkFolders([root("/R")], async (p) => ((open = p.length < 6), list(p)), () => open);
    expect(closed.length).toBeLessThan(10);
  });
});

const op = (id: string, over: Record<string, unknown> = {}) => ({ operation_id: id, done: 2, failed: 0, errors: [], path: "/t", cancelled: false, ...over });
const listing = (path: string) => ({ root_id: "r", path, crumbs: [], folders: [], files: [], volume: null });

describe("undo stack with library operations", () => {
  const notes: string[] = [];
  const toasts: { text: string; key: string; undo?: () => void }[] = [];
  const clashes: [string, string][] = [];
  let ops: LibraryOps;
  beforeEach(() => {
    notes.length = 0;
    toasts.length = 0;
    clashes.length = 0;
    ops = libraryOps({
      note: (t) => notes.push(t),
      say: (text, key, undo) => toasts.push({ text, key, undo }),
      unsay: () => undefined,
      refreshTree: () => undefined,
      moved: () => undefined,
      askClash: (p, t) => clashes.push([p, t]),
    });
  });
  afterEach(() => {
    setTransport(null);
    useUndoStack.getState().clear();
    useLibraryState.setState({ path: null, listing: null });
    useFolderDecisions.getState().follow(null);
  });

  const common = {
    library_roots: () => [],
    library_list_folder: (a: Record<string, unknown>) => listing(a.path as string),
    library_scope: () => null,
  };

  it("takes back operations and decisions newest first, skipping an operation undone from its toast", async () => {
    const h = host({
      ...common,
      library_move: () => op("op-move"),
      library_copy: () => op("op-copy"),
      library_undo_operation: (a) => ({ operation_id: a.operationId, reverted: 2, failed: 0, errors: [] }),
      review_undo_decision: () => ({ batch_id: "b", asset_ids: [] }),
    });
    const stack = useUndoStack.getState();
    stack.recordDecision("s", "b1");
    await ops.moveAssets(["a", "b"], "/Shoot/Out");
    stack.recordDecision("s", "b2");
    await ops.copyAssets(["a"], "/Shoot/Copies");
    expect(toasts.map((x) => x.text)).toEqual(["2 moved to “Out”", "2 copied to “Copies”"]);

    toasts[1].undo!();
    await new Promise((r) => setTimeout(r, 0));
    await ops.undoLast(); // the copy is already undone: the decision b2 goes back
    await ops.undoLast(); // the move
    await ops.undoLast(); // the decision b1
    const order = h.calls
      .filter((c) => c.cmd === "library_undo_operation" || c.cmd === "review_undo_decision")
      .map((c) => (c.cmd === "review_undo_decision" ? "decision" : c.args.operationId));
    expect(order).toEqual(["op-copy", "decision", "op-move", "decision"]);
    expect(useUndoStack.getState().entries).toEqual([]);
  });

  it("Ctrl+Z while a toast's Undo is still out takes back the entry before, not the same operation again", async () => {
    let release: () => void = () => undefined;
    const h = host({
      ...common,
      library_move: () => op("op-move"),
      library_undo_operation: async (a) => {
        await new Promise<void>((r) => (release = r));
        return { operation_id: a.operationId, reverted: 2, failed: 0, errors: [] };
      },
      review_undo_decision: () => ({ batch_id: "b1", asset_ids: [] }),
    });
    const stack = useUndoStack.getState();
    stack.recordDecision("s", "b1");
    await ops.moveAssets(["a", "b"], "/Shoot/Out");
    toasts[0].undo!();
    await new Promise((r) => setTimeout(r, 0));
    const undone = ops.undoLast();
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    release();
    await undone;
    expect(h.of("library_undo_operation")).toHaveLength(1);
    expect(h.of("review_undo_decision")).toHaveLength(1);
    expect(useUndoStack.getState().entries).toEqual([]);
  });

  it.each(["en", "uk"] as const)(
    "%s: the toast's Undo pressed again while its undo is out sends nothing, and a BUSY answer says the change is being undone",
    async (language) => {
      let refuse: (e: unknown) => void = () => undefined;
      const h = host({
        ...common,
        library_move: () => op("op-move"),
        library_undo_operation: () => new Promise((_, reject) => (refuse = reject)),
      });
      await ops.moveAssets(["a", "b"], "/Shoot/Out");
      settingsStore.setState({ language });
      try {
        toasts[0].undo!();
        toasts[0].undo!();
        await vi.waitFor(() => expect(h.of("library_undo_operation")).toHaveLength(1));
        refuse({ code: "BUSY", message: "Operation op-move is being undone", details: null, command: "library_undo_operation" });
        await vi.waitFor(() => expect(notes).toHaveLength(1));
        expect(notes[0]).toBe(language === "en" ? "This change is already being undone" : "Цю зміну вже відміняють");
        expect(h.of("library_undo_operation")).toHaveLength(1);
        // Refused, the operation is not taken back: it stays on the stack for Ctrl+Z.
        expect(useUndoStack.getState().undone.has("op-move")).toBe(false);
        expect(useUndoStack.getState().entries).toEqual([{ kind: "operation", operationId: "op-move", pathChange: null }]);
      } finally {
        settingsStore.setState({ language: "en" });
      }
    },
  );

  it("Ctrl+Z while an operation is still out takes back that operation once it is answered, not the entry before", async () => {
    let release: () => void = () => undefined;
    const h = host({
      ...common,
      library_rename_folder: async () => {
        await new Promise<void>((r) => (release = r));
        return op("op-rename", { path: "/L/New" });
      },
      library_undo_operation: (a) => ({ operation_id: a.operationId, reverted: 1, failed: 0, errors: [] }),
      review_undo_decision: () => ({ batch_id: "b1", asset_ids: [] }),
    });
    const stack = useUndoStack.getState();
    stack.recordDecision("s", "b1");
    const renamed = ops.renameFolder("/L/Old", "New");
    const undone = ops.undoLast();
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    release();
    await Promise.all([renamed, undone]);
    expect(h.of("review_undo_decision")).toHaveLength(0);
    expect(h.of("library_undo_operation").map((c) => c.args.operationId)).toEqual(["op-rename"]);
    expect(useUndoStack.getState().entries).toEqual([{ kind: "decision", sessionId: "s", batchId: "b1" }]);
  });

  it("says there is nothing to undo, in the page's language, for a shoot the catalogue no longer holds", async () => {
    const gone = { code: "NOT_FOUND", message: "Shoot with ID 's' was not found", details: null, command: "review_undo_decision" };
    const h = host({
      ...common,
      library_move: () => op("op-move"),
      library_undo_operation: (a) => ({ operation_id: a.operationId, reverted: 2, failed: 0, errors: [] }),
      review_undo_decision: (a) => {
        if (a.sessionId === "s") throw gone;
        return { batch_id: "t1", asset_ids: [] };
      },
    });
    const stack = useUndoStack.getState();
    stack.recordDecision("t", "t1");
    await ops.moveAssets(["a"], "/Shoot/Out");
    stack.recordDecision("s", "b1");
    stack.recordDecision("s", "b2");
    settingsStore.setState({ language: "uk" });
    try {
      await ops.undoLast();
      expect(notes).toEqual(["Нема чого відміняти"]);
      // The gone shoot's batches leave the stack together; the next Ctrl+Z takes back what came before them.
      expect(useUndoStack.getState().entries.map((e) => (e.kind === "decision" ? e.batchId : e.operationId))).toEqual(["t1", "op-move"]);
      await ops.undoLast();
      expect(h.of("library_undo_operation")).toHaveLength(1);
      // Nothing recorded: the open folder's newest batch is asked for, and a shoot gone there is nothing to undo too.
      useUndoStack.getState().clear();
      useFolderDecisions.setState({ scope: { session_id: "s" } as never });
      await ops.undoLast();
      expect(notes.at(-1)).toBe("Нема чого відміняти");
    } finally {
      settingsStore.setState({ language: "en" });
    }
  });

  it("refuses a second transfer while one runs, and says when a stop moved nothing", async () => {
    let release: (v: unknown) => void = () => undefined;
    const h = host({
      ...common,
      library_move: () => new Promise((r) => (release = r)),
      library_copy: () => op("", { done: 0, cancelled: true }),
    });
    const first = ops.moveAssets(["a"], "/t");
    await new Promise((r) => setTimeout(r, 0));
    expect(useTransfer.getState().transfer?.kind).toBe("move");
    expect(await ops.copyAssets(["b"], "/t")).toBeNull();
    expect(notes).toEqual(["Wait until the current move or copy is done"]);
    expect(h.of("library_copy")).toHaveLength(0);
    release(op("m", { cancelled: true, done: 1 }));
    await first;
    expect(toasts.at(-1)?.text).toBe("1 moved to “t” · stopped");
    expect(useTransfer.getState().transfer).toBeNull();

    await ops.copyAssets(["b"], "/t");
    expect(notes.at(-1)).toBe("Stopped: nothing was moved or copied");
    expect(useUndoStack.getState().entries.map((e) => e.kind)).toEqual(["operation"]);
  });

  it("takes the next transfer as soon as one is answered, while the open folder is still read again", async () => {
    // Every reading of the folder after the first waits until the test lets them all finish.
    const held: (() => void)[] = [];
    let reading = false;
    const h = host({
      ...common,
      library_list_folder: (a: Record<string, unknown>) => {
        if (!reading) return listing(a.path as string);
        return new Promise((r) => held.push(() => r(listing(a.path as string))));
      },
      library_copy: () => op("op-copy", { done: 2 }),
      library_move: () => op("op-move", { done: 2 }),
    });
    await useLibraryState.getState().open("/t");
    reading = true;
    const copied = ops.copyAssets(["a", "b"], "/t");
    await vi.waitFor(() => expect(toasts.map((x) => x.text)).toEqual(["2 copied to “t”"]));
    expect(useTransfer.getState().transfer).toBeNull();
    const moved = ops.moveAssets(["a", "b"], "/t");
    await vi.waitFor(() => expect(h.of("library_move")).toHaveLength(1));
    expect(notes).toEqual([]);
    reading = false;
    await vi.waitFor(() => expect(held.length).toBeGreaterThan(0));
    for (const release of held) release();
    await copied;
    await moved;
    expect(toasts.map((x) => x.text)).toEqual(["2 copied to “t”", "2 moved to “t”"]);
  });

  it("asks about a folder clash instead of noting the failure, and follows a moved open folder both ways", async () => {
    host({
      ...common,
      library_move_folder: (a) => {
        if (!a.clash) throw { code: "INVALID_INPUT", message: "taken", details: "folder_exists" };
        return op("op-f", { path: "/L/Target/Day 2" });
      },
      library_undo_operation: () => ({ operation_id: "op-f", reverted: 1, failed: 0, errors: [] }),
    });
    expect(await ops.moveFolder("/L/Day", "/L/Target")).toBeNull();
    expect(clashes).toEqual([["/L/Day", "/L/Target"]]);
    expect(notes).toEqual([]);

    useLibraryState.setState({ path: "/L/Day/sub" });
    await ops.moveFolder("/L/Day", "/L/Target", "keep_both");
    expect(toasts.at(-1)?.text).toBe("“Day 2” moved to “Target”");
    expect(useLibraryState.getState().path).toBe("/L/Target/Day 2/sub");
    await ops.undoLast();
    expect(useLibraryState.getState().path).toBe("/L/Day/sub");
    expect(notes.at(-1)).toBe("Undone");
  });

  it.each([
    ["/a", "/a", "/b", "/b"],
    ["/a/x/y", "/a", "/b", "/b/x/y"],
    ["/ab", "/a", "/b", null],
    [null, "/a", "/b", null],
  ] as const)("the open folder %s follows %s → %s to %s", (open, from, to, next) => expect(followPath(open, from, to)).toBe(next));
});

describe("adding a library root", () => {
  afterEach(() => {
    setTransport(null);
    useLibraryState.setState({ path: null, listing: null, roots: [] });
  });

  it("opens the root as the backend stored it, not the text the dialog gave", async () => {
    // The dialog hands back a link to the folder; the backend stores the folder it leads to.
    const added = { id: "r1", path: "/data/Photos", name: "Photos", added_at: 0 };
    const view: RootView = { root: added, available: true, has_subfolders: false, volume: null };
    const h = host({
      pick_folder: () => "/home/u/photos-link",
      library_add_root: () => added,
      library_roots: () => [view],
      library_list_folder: (a) => listing(a.path as string),
    }, "desktop");
    await useLibraryState.getState().addRoot();
    expect(h.of("library_list_folder").map((c) => c.args.path)).toEqual(["/data/Photos"]);
    expect(useLibraryState.getState().path).toBe("/data/Photos");
  });

  it("in a browser asks in the page's sheet, starting at home, and adds the folder it answers", async () => {
    const added = { id: "r1", path: "/home/u/Shoot", name: "Shoot", added_at: 0 };
    const view: RootView = { root: added, available: true, has_subfolders: false, volume: null };
    const home: BrowsedFolder = { path: "/home/u", parent: "/home", folders: [], refusal: null };
    const h = host({
      browse_folder: () => home,
      library_add_root: () => added,
      library_roots: () => [view],
      library_list_folder: (a) => listing(a.path as string),
    });
    const adding = useLibraryState.getState().addRoot();
    await vi.waitFor(() => expect(useFolderChooser.getState().ask).not.toBeNull());
    const ask = useFolderChooser.getState().ask!;
    expect(ask.start).toEqual(home);
    expect(h.of("browse_folder").map((c) => c.args.path)).toEqual(["~"]);
    expect(h.of("pick_folder")).toEqual([]);
    ask.answer("/home/u/Shoot");
    await adding;
    expect(useFolderChooser.getState().ask).toBeNull();
    expect(h.of("library_add_root").map((c) => c.args.path)).toEqual(["/home/u/Shoot"]);
    expect(useLibraryState.getState().path).toBe("/home/u/Shoot");
  });

  it("in a browser a cancelled sheet adds nothing, and a second question answers the first with nothing", async () => {
    const h = host({ browse_folder: () => ({ path: "/home/u", parent: "/home", folders: [], refusal: null }) });
    const first = chooseFolder("first");
    await vi.waitFor(() => expect(useFolderChooser.getState().ask?.prompt).toBe("first"));
    const second = chooseFolder("second");
    expect(await first).toBeNull();
    await vi.waitFor(() => expect(useFolderChooser.getState().ask?.prompt).toBe("second"));
    useFolderChooser.getState().ask!.answer(null);
    expect(await second).toBeNull();
    expect(useFolderChooser.getState().ask).toBeNull();
    expect(h.of("library_add_root")).toEqual([]);
  });
});
