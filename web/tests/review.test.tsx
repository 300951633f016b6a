import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { host, type Handler } from "./host";
import { setTransport } from "../src/api/transport";
import type { ReviewItem } from "../src/api/types";
import { fileKey, type BrowserEntry } from "../src/grid/entries";
import { reviewAction, type KeyLike } from "../src/review/keys";
import { cullActions, type CullDeps } from "../src/review/useCullActions";
import { useFolderDecisions } from "../src/review/useFolderDecisions";
import { useReviewKeys } from "../src/review/useReviewKeys";
import { useUndoStack } from "../src/state/undoStack";
import { imageBox } from "../src/viewer/PhotoViewer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;


const settle = () => new Promise((r) => setTimeout(r, 0));

function item(id: string, over: Partial<ReviewItem> = {}): ReviewItem {
  return { asset_id: id, filename: `${id}.JPG`, decision: "unreviewed", rating: 0, color_label: "none", rotation_intent: 0, rotation_applied: 0, ...over };
}

const change = (ids: string[], batch: string | null = "b") => ({ batch_id: batch, changed: ids, blocked: [] });
// Only decisions are recorded here: an operation reaching the stack's undo is a fault of the test.
const noOperations = (id: string) => Promise.reject(new Error(`no operation ${id} was recorded`));

afterEach(() => {
  setTransport(null);
  useFolderDecisions.getState().follow(null);
  useUndoStack.getState().clear();
});

describe("review keys", () => {
  const key = (k: string, code: string, mods: Partial<KeyLike> = {}): KeyLike => ({
    key: k,
    code,
    shiftKey: false,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    ...mods,
  });
  it.each([
    [key("p", "KeyP"), "culling.keep"],
    [key("x", "KeyX"), "culling.reject"],
    [key("u", "KeyU"), "culling.unreviewed"],
    [key("з", "KeyP"), "culling.keep"],
    [key("ч", "KeyX"), "culling.reject"],
    [key("0", "Digit0"), "rating.0"],
    [key("1", "Digit1"), "rating.1"],
    [key("2", "Digit2"), "rating.2"],
    [key("3", "Numpad3"), "rating.3"],
    [key("4", "Digit4"), "rating.4"],
    [key("5", ""), "rating.5"],
    [key("&", "Digit7"), "label.yellow"],
    [key("6", "Digit6"), "label.red"],
    [key("8", "Digit8"), "label.green"],
    [key("9", "Numpad9"), "label.blue"],
    [key("r", "KeyR"), "rotate.cw"],
    [key("R", "KeyR", { shiftKey: true }), "rotate.ccw"],
    [key("к", "KeyR", { shiftKey: true }), "rotate.ccw"],
    [key("z", "KeyZ", { ctrlKey: true }), "edit.undo"],
    [key("я", "KeyZ", { ctrlKey: true }), "edit.undo"],
    [key("z", "KeyZ", { metaKey: true }), "edit.undo"],
    [key("Z", "KeyZ", { ctrlKey: true, shiftKey: true }), null],
    [key("p", "KeyP", { ctrlKey: true }), null],
    [key("P", "KeyP", { shiftKey: true }), null],
    [key("p", "KeyP", { altKey: true }), null],
    [key("r", "KeyR", { altKey: true }), null],
    [key("z", "KeyZ"), null],
    [key("ArrowRight", "ArrowRight"), null],
  ] as const)("%j gives %s", (e, action) => {
    expect(reviewAction(e)).toBe(action);
  });

  it("act once for a held key, swallow its repeats and leave text fields alone", () => {
    const keep = vi.fn();
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    function Probe() {
      useReviewKeys({ "culling.keep": keep });
      return <input aria-label="field" />;
    }
    act(() => root.render(<Probe />));
    const press = (target: EventTarget, repeat: boolean) => {
      const e = new KeyboardEvent("keydown", { key: "p", code: "KeyP", repeat, bubbles: true, cancelable: true });
      target.dispatchEvent(e);
      return e;
    };
    const first = press(document.body, false);
    const repeats = [press(document.body, true), press(document.body, true)];
    expect(keep).toHaveBeenCalledTimes(1);
    expect([first, ...repeats].every((e) => e.defaultPrevented)).toBe(true);
    const typed = press(host.querySelector("input")!, false);
    expect(keep).toHaveBeenCalledTimes(1);
    expect(typed.defaultPrevented).toBe(false);
    act(() => root.unmount());
    host.remove();
  });
});

describe("folder decisions", () => {
  it("make the shoot once for the first decisions in a folder without one, and name it in every answer", async () => {
    let made = 0;
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    const h = host({
      library_scope: async (a) => {
        if (!a.create) return null;
        made++;
        await gate;
        return { session_id: "s-new", kind: "folder", folder: "/p" };
      },
      review_items: () => [item("a"), item("b")],
      review_set_decision: (a) => change(a.assetIds as string[], `b${h.of("review_set_decision").length}`),
    });
    const store = useFolderDecisions.getState();
    store.follow("/p");
    await settle();
    expect(useFolderDecisions.getState().loaded).toBe(true);
    const pending = [store.decide(["a"], "kept"), store.decide(["b"], "rejected"), store.decide(["a"], "rejected")];
    release();
    const answers = await Promise.all(pending);
    expect(made).toBe(1);
    expect(answers.map((x) => x?.session_id)).toEqual(["s-new", "s-new", "s-new"]);
    expect(h.of("review_set_decision").map((c) => c.args.sessionId)).toEqual(["s-new", "s-new", "s-new"]);
    await settle();
    expect(useFolderDecisions.getState().scope?.session_id).toBe("s-new");
  });

  it("patch only the photos the backend changed, and drop answers for a folder no longer open", async () => {
    host({
      library_scope: () => ({ session_id: "s1", kind: "folder", folder: "/p" }),
      review_items: () => [item("a"), item("b"), item("c", { rotation_intent: 270 })],
      review_set_rating: () => change(["a"]),
      review_rotate: (a) => ({ batch_id: "t", changed: ["c"], blocked: [["b", "format"]], sent: a.clockwise }),
    });
    const store = useFolderDecisions.getState();
    store.follow("/p");
    await settle();
    await store.setRating(["a", "b"], 4);
    expect(useFolderDecisions.getState().items.get("a")?.rating).toBe(4);
    expect(useFolderDecisions.getState().items.get("b")?.rating).toBe(0);
    const turned = await store.rotate(["b", "c"], -90);
    expect(turned?.blocked).toEqual([["b", "format"]]);
    expect(useFolderDecisions.getState().items.get("c")?.rotation_intent).toBe(180);
    expect(useFolderDecisions.getState().items.get("b")?.rotation_intent).toBe(0);

    const late = store.setRating(["a"], 1);
    useFolderDecisions.getState().follow("/other");
    await late;
    expect(useFolderDecisions.getState().items.size).toBe(0);
  });

  it("a shoot that cannot be made while an earlier command is out fails the decision once, to its caller", async () => {
    let release: () => void = () => undefined;
    const unhandled: unknown[] = [];
    const onUnhandled = (e: unknown) => unhandled.push(e);
    process.on("unhandledRejection", onUnhandled);
    try {
      host({
        library_scope: (a) => {
          if (a.create) throw { code: "DATABASE_ERROR", message: "disk full" };
          return null;
        },
        review_undo_decision: async () => {
          await new Promise<void>((r) => (release = r));
          return null;
        },
      });
      const store = useFolderDecisions.getState();
      store.follow("/p");
      await settle();
      const undone = store.undoShoot("another-shoot");
      const decided = store.decide(["a"], "kept").then(
        () => "answered",
        () => "rejected",
      );
      for (let i = 0; i < 5; i++) await settle();
      release();
      await undone;
      expect(await decided).toBe("rejected");
      await settle();
      expect(unhandled).toEqual([]);
    } finally {
      process.off("unhandledRejection", onUnhandled);
    }
  });

  it("send nothing without ids", async () => {
    const h = host({ library_scope: () => null });
    useFolderDecisions.getState().follow("/p");
    await settle();
    expect(await useFolderDecisions.getState().decide([], "kept")).toBeNull();
    expect(h.of("library_scope").filter((c) => c.args.create)).toHaveLength(0);
  });
});

describe("decisions made before the last answer came", () => {
  /** A command whose answers wait until released, one at a time, in the order they were asked. */
  function gated() {
    const waiting: (() => void)[] = [];
    return {
      wait: () => new Promise<void>((r) => waiting.push(r)),
      async release() {
        for (let i = 0; i < 50 && waiting.length === 0; i++) await settle();
        waiting.shift()?.();
        await settle();
      },
      get count() {
        return waiting.length;
      },
    };
  }

  async function openFolder(handlers: Record<string, Handler>) {
    const h = host({ library_scope: () => ({ session_id: "s1", kind: "folder", folder: "/p" }), ...handlers });
    useFolderDecisions.getState().follow("/p");
    await settle();
    await settle();
    return h;
  }

  /** The browser's actions on photo a, made once from one render's state, as two quick key presses are. */
  const actionsOnA = (onBatch: CullDeps["onBatch"] = () => undefined) =>
    cullActions({
      decisions: useFolderDecisions.getState(),
      entries: [{ key: fileKey("a"), kind: "file", name: "a.JPG", file: { asset_id: "a", kind: "photo", name: "a.JPG" } as never }],
      selection: { current: fileKey("a"), targets: [fileKey("a")], count: 0 },
      autoAdvance: false,
      focus: () => undefined,
      note: () => undefined,
      onBatch,
    });

  it.each([
    ["a colour key pressed twice puts the label on and takes it off", (a: ReturnType<typeof actionsOnA>) => a.color("red"), "review_set_color", "color", ["red", "none"]],
    ["a star clicked twice sets it and clears it", (a: ReturnType<typeof actionsOnA>) => a.star(4), "review_set_rating", "rating", [4, 0]],
  ] as const)("%s, each sent after the one before was answered", async (_, press, command, arg, sent) => {
    const g = gated();
    const h = await openFolder({
      review_items: () => [item("a")],
      [command]: async (a: Record<string, unknown>) => {
        await g.wait();
        return change(a.assetIds as string[]);
      },
    });
    const actions = actionsOnA();
    const presses = [press(actions), press(actions)];
    await settle();
    expect(h.of(command)).toHaveLength(1);
    await g.release();
    await g.release();
    await Promise.all(presses);
    expect(h.of(command).map((c) => c.args[arg])).toEqual(sent);
    const after = useFolderDecisions.getState().items.get("a");
    expect(command === "review_set_color" ? after?.color_label : after?.rating).toBe(sent[1]);
  });

  it("a label put on before the folder's review list came is taken off by the next press", async () => {
    const g = gated();
    const h = host({
      library_scope: (a) => (a.create ? { session_id: "s-new", kind: "folder", folder: "/p" } : null),
      review_items: async () => {
        await g.wait();
        return [item("a", { color_label: "red" })];
      },
      review_set_color: (a) => change(a.assetIds as string[]),
    });
    useFolderDecisions.getState().follow("/p");
    await settle();
    const actions = actionsOnA();
    await actions.color("red");
    const second = actions.color("red");
    await g.release();
    await second;
    await g.release();
    expect(h.of("review_set_color").map((c) => c.args.color)).toEqual(["red", "none"]);
    expect(useFolderDecisions.getState().current("a")?.color_label).toBe("none");
  });

  it("a review list asked for while a turn is out is not taken with the turn added twice", async () => {
    let stored = 0;
    const g = gated();
    await openFolder({
      review_items: () => [item("a", { rotation_intent: stored })],
      review_rotate: async (a) => {
        stored = (stored + (a.clockwise as number)) % 360;
        await g.wait();
        return change(["a"]);
      },
    });
    const store = useFolderDecisions.getState();
    const turned = store.rotate(["a"], 90);
    await settle();
    const reloaded = store.reload();
    await g.release();
    await Promise.all([turned, reloaded]);
    expect(useFolderDecisions.getState().items.get("a")?.rotation_intent).toBe(90);
  });

  it("Ctrl+Z right after a pick takes back that pick, not the batch before it", async () => {
    const g = gated();
    const u = gated();
    let holdUndo = false;
    const h = await openFolder({
      review_items: () => [item("a")],
      review_set_decision: async () => {
        await g.wait();
        return change(["a"], "pick");
      },
      review_undo_decision: async () => {
        if (holdUndo) await u.wait();
        return { batch_id: "pick", asset_ids: ["a"] };
      },
    });
    const stack = useUndoStack.getState();
    const deps = { note: () => undefined, undoOperation: noOperations };
    stack.recordDecision("s1", "earlier");
    const actions = actionsOnA((s, b) => useUndoStack.getState().recordDecision(s, b));
    const picked = actions.decide("kept");
    const undone = useUndoStack.getState().undoLast(deps);
    await settle();
    expect(h.of("review_undo_decision")).toHaveLength(0);
    await g.release();
    await Promise.all([picked, undone]);
    expect(h.of("review_undo_decision")).toHaveLength(1);
    expect(useUndoStack.getState().entries).toEqual([{ kind: "decision", sessionId: "s1", batchId: "earlier" }]);

    // And a pick made while an undo is out goes out only once the undo is answered, so the undo cannot take it back.
    holdUndo = true;
    const again = useUndoStack.getState().undoLast(deps);
    for (let i = 0; i < 20 && h.of("review_undo_decision").length < 2; i++) await settle();
    const next = actions.decide("rejected");
    await settle();
    expect(h.of("review_set_decision")).toHaveLength(1);
    await u.release();
    await again;
    await g.release();
    await next;
    expect(h.calls.filter((c) => c.cmd.startsWith("review_") && c.cmd !== "review_items").map((c) => c.cmd)).toEqual([
      "review_set_decision",
      "review_undo_decision",
      "review_undo_decision",
      "review_set_decision",
    ]);
  });
});

describe("undo stack", () => {
  const notes: string[] = [];
  const deps = { note: (t: string) => notes.push(t), undoOperation: noOperations };
  beforeEach(() => {
    notes.length = 0;
  });

  it("takes back the newest entry first, each in the shoot it was written to", async () => {
    const h = host({
      library_scope: () => ({ session_id: "open", kind: "folder", folder: "/p" }),
      review_items: () => [],
      review_undo_decision: (a) => (a.sessionId === "none-left" ? null : { batch_id: "x", asset_ids: [] }),
    });
    useFolderDecisions.getState().follow("/p");
    await settle();
    const stack = useUndoStack.getState();
    stack.recordDecision("s-a", "1");
    stack.recordDecision("s-b", "2");
    stack.recordDecision("none-left", "3");
    stack.recordDecision("s-a", null);
    await stack.undoLast(deps);
    await stack.undoLast(deps);
    await stack.undoLast(deps);
    expect(h.of("review_undo_decision").map((c) => c.args.sessionId)).toEqual(["none-left", "s-b", "s-a"]);
    expect(notes).toEqual(["Nothing to undo", "Undone", "Undone"]);
    // With nothing recorded, the open folder's newest batch goes back.
    await stack.undoLast(deps);
    expect(h.of("review_undo_decision").at(-1)?.args.sessionId).toBe("open");
  });

  it("undoes an automatic cull's batch from its toast only while it is the newest of its shoot", async () => {
    const h = host({ review_undo_decision: () => ({ batch_id: "cull", asset_ids: ["a"] }) });
    const stack = useUndoStack.getState();
    stack.recordDecision("s", "cull");
    stack.recordDecision("other-shoot", "o");
    stack.recordDecision("s", "later");
    await stack.undoBatch("s", "cull", deps.note);
    expect(h.of("review_undo_decision")).toHaveLength(0);
    expect(notes).toEqual(["Undo the changes made after the auto-cull first"]);

    await stack.undoLast(deps);
    await stack.undoBatch("s", "cull", deps.note);
    expect(h.of("review_undo_decision").map((c) => c.args.sessionId)).toEqual(["s", "s"]);
    expect(useUndoStack.getState().entries).toEqual([{ kind: "decision", sessionId: "other-shoot", batchId: "o" }]);
    await stack.undoBatch("s", "cull", deps.note);
    expect(notes.at(-1)).toBe("Nothing to undo");
    expect(h.of("review_undo_decision")).toHaveLength(2);
  });
});

describe("cull actions", () => {
  const photo = (id: string, review?: Partial<ReviewItem>): BrowserEntry => ({
    key: fileKey(id),
    kind: "file",
    name: `${id}.JPG`,
    file: { asset_id: id, kind: "photo", name: `${id}.JPG` } as never,
    review: review ? item(id, review) : undefined,
  });
  const video: BrowserEntry = { key: fileKey("v"), kind: "file", name: "v.MP4", file: { asset_id: "v", kind: "video" } as never };
  const folder: BrowserEntry = { key: "d:/p/sub", kind: "folder", name: "sub", folder: { name: "sub", path: "/p/sub", has_subfolders: false } };

  function deps(over: Partial<CullDeps> & { items?: ReviewItem[] } = {}) {
    const sent: { op: string; ids: string[]; value: unknown }[] = [];
    const answer = (op: string) => async (ids: string[], value: unknown) => {
      sent.push({ op, ids, value });
      return { ...change(ids, `${op}-${sent.length}`), session_id: "s", blocked: op === "rotate" ? ([[ids[0], "format"]] as [string, string][]) : [] };
    };
    const record: [string, string][] = [];
    const focused: string[] = [];
    const noted: string[] = [];
    const items = new Map((over.items ?? []).map((i) => [i.asset_id, i]));
    const d: CullDeps = {
      decisions: {
        decide: answer("decide"),
        setRating: answer("rate"),
        setColor: answer("color"),
        rotate: answer("rotate"),
        ensureScope: async () => ({ session_id: "s", kind: "folder", folder: "/p" }),
        reload: async () => undefined,
        items,
        current: (id: string) => items.get(id),
      } as CullDeps["decisions"],
      entries: [folder, photo("a"), video, photo("b"), photo("c")],
      selection: { current: fileKey("a"), targets: [fileKey("a")], count: 0 },
      autoAdvance: true,
      focus: (k) => focused.push(k),
      note: (t) => noted.push(t),
      onBatch: (s, b) => record.push([s, b]),
      ...over,
    };
    return { d, sent, record, focused, noted };
  }

  it.each([
    ["kept with advance", "kept", true, true, 0, [fileKey("b")]],
    ["rejected with advance", "rejected", true, true, 0, [fileKey("b")]],
    ["unreviewed never advances", "unreviewed", true, true, 0, []],
    ["the bar's choice does not advance", "kept", false, true, 0, []],
    ["advance switched off", "kept", true, false, 0, []],
    ["several selected stay", "kept", true, true, 2, []],
  ] as const)("decide: %s", async (_, decision, advance, autoAdvance, count, moved) => {
    const t = deps({ autoAdvance, selection: { current: fileKey("a"), targets: count ? [fileKey("a"), fileKey("b")] : [fileKey("a")], count } });
    await cullActions(t.d).decide(decision, advance);
    expect(t.focused).toEqual(moved);
    expect(t.sent).toEqual([{ op: "decide", ids: count ? ["a", "b"] : ["a"], value: decision }]);
    expect(t.record).toEqual([["s", "decide-1"]]);
  });

  it("acts on photos only, and not at all without one", async () => {
    const t = deps({ selection: { current: video.key, targets: [folder.key, video.key], count: 2 } });
    const a = cullActions(t.d);
    expect(a.photos).toEqual([]);
    await a.rate(3);
    await a.decide("kept", true);
    expect(t.sent).toEqual([]);
  });

  it.each([
    ["all red: the label comes off", ["red", "red"], "none"],
    ["a mix: all become red", ["red", "none"], "red"],
  ] as const)("colour %s", async (_, colors, sent) => {
    const t = deps({
      items: [item("a", { color_label: colors[0] }), item("b", { color_label: colors[1] })],
      selection: { current: fileKey("b"), targets: [fileKey("a"), fileKey("b")], count: 2 },
    });
    await cullActions(t.d).color("red");
    expect(t.sent[0].value).toBe(sent);
  });

  it("notes the photos whose files cannot be turned", async () => {
    const t = deps();
    await cullActions(t.d).rotate(270);
    expect(t.noted).toEqual(["1 HEIC, PNG or TIFF photo cannot be rotated yet"]);
    expect(t.record).toEqual([["s", "rotate-1"]]);
  });

  it.each([
    ["a cull that wrote a batch records it and its toast undoes that batch", "auto-cull:1", ["Sorted: 2 selected, 1 highlights, 3 to review"], [], [["s", "auto-cull:1"]]],
    ["a cull that changed nothing only says so", null, [], ["Auto-cull changed nothing"], []],
  ] as const)("%s", (_, batch, toastTexts, notes, recorded) => {
    const toasts: { text: string; undo: () => void }[] = [];
    const undone: [string, string][] = [];
    const t = deps({ say: (text, undo) => toasts.push({ text, undo }), undoBatch: (s, b) => undone.push([s, b]) });
    const summary = { counts: { highlight: 1, selected: 2, blurry: 1, eyes_closed: 1, duplicate: 1, not_sorted: 0 }, protected: 0, changed: batch ? 6 : 0 };
    cullActions(t.d).reportCull("s", summary, change(batch ? ["a"] : [], batch));
    expect(t.record).toEqual(recorded);
    expect(toasts.map((x) => x.text)).toEqual(toastTexts);
    expect(t.noted).toEqual(notes);
    toasts[0]?.undo();
    expect(undone).toEqual(recorded);
  });
});

describe("viewer image box", () => {
  it.each([
    [0, { width: 1000, height: 600 }, { width: "85%", height: "85%", maxWidth: 1400, maxHeight: 900 }],
    [180, { width: 1000, height: 600 }, { transform: "rotate(180deg)", width: "85%", height: "85%", maxWidth: 1400, maxHeight: 900 }],
    [90, { width: 1000, height: 600 }, { transform: "rotate(90deg)", width: 510, height: 850 }],
    [270, { width: 1000, height: 600 }, { transform: "rotate(270deg)", width: 510, height: 850 }],
    [90, null, { transform: "rotate(90deg)", width: "85%", height: "85%", maxWidth: 1400, maxHeight: 900 }],
  ] as const)("turned %d in a stage of %j", (rotation, stage, box) => {
    expect(imageBox(rotation, stage)).toEqual(box);
  });
});
