// Stop during a move or copy. Its own file: the page listens to the transfer progress once, and this test needs
// that one listener on a transport it can drive.
import { afterEach, describe, expect, it } from "vitest";
import { setTransport, type EventHandler } from "../src/api/transport";
import { libraryOps, useTransfer } from "../src/state/libraryOps";
import { useLibraryState } from "../src/state/libraryState";
import { useUndoStack } from "../src/state/undoStack";

const progress = (files_done: number) => ({ files_done, files_total: 1000, bytes_done: files_done * 10, bytes_total: 10_000 });
const tick = () => new Promise((r) => setTimeout(r, 0));

function backend() {
  const calls: string[] = [];
  const listeners = new Map<string, EventHandler>();
  let answer: (result: unknown) => void = () => undefined;
  setTransport({
    kind: "loopback",
    invoke: async (cmd) => {
      calls.push(cmd);
      if (cmd === "library_copy") return new Promise((resolve) => (answer = resolve));
      if (cmd === "library_list_folder") return { root_id: "r", path: "/S", crumbs: [], folders: [], files: [], volume: null };
      if (cmd === "library_roots") return [];
      return null;
    },
    listen: async (event, handler) => (listeners.set(event, handler), () => listeners.delete(event)),
    imageUrl: (r) => `/corvane/${r}`,
  });
  return {
    cancels: () => calls.filter((c) => c === "library_cancel").length,
    step: (n: number) => listeners.get("library:progress")?.(progress(n)),
    answer: (result: unknown) => answer(result),
  };
}

describe("stopping a transfer", () => {
  afterEach(() => {
    setTransport(null);
    useUndoStack.getState().clear();
    useLibraryState.setState({ path: null, listing: null });
  });

  it("says Stop again once the transfer shows it runs, when Stop came before the backend had begun it", async () => {
    const b = backend();
    const toasts: string[] = [];
    const ops = libraryOps({ note: () => undefined, say: (text) => toasts.push(text), unsay: () => undefined, refreshTree: () => undefined, moved: () => undefined, askClash: () => undefined });
    const copied = ops.copyAssets(["a"], "/S/Copies");
    expect(useTransfer.getState().transfer?.kind).toBe("copy"); // the line, with its Stop, shows at once
    ops.stopTransfer();
    expect(b.cancels()).toBe(1);
    await tick();
    // The backend begins the copy (and clears any stop word it had) before its first step is sent.
    b.step(0);
    expect(b.cancels()).toBe(2);
    b.step(1);
    b.step(2);
    expect(b.cancels()).toBe(2);
    b.answer({ operation_id: "op", done: 2, failed: 0, errors: [], path: "/S/Copies", cancelled: true });
    await copied;
    expect(toasts).toEqual(["2 copied to “Copies” · stopped"]);
    expect(useTransfer.getState().transfer).toBeNull();
  });

  it("says Stop once when the transfer was already running", async () => {
    const b = backend();
    const ops = libraryOps({ note: () => undefined, say: () => undefined, unsay: () => undefined, refreshTree: () => undefined, moved: () => undefined, askClash: () => undefined });
    const copied = ops.copyAssets(["a"], "/S/Copies");
    await tick();
    b.step(0);
    b.step(5);
    ops.stopTransfer();
    b.step(6);
    expect(b.cancels()).toBe(1);
    b.answer({ operation_id: "op", done: 6, failed: 0, errors: [], path: "/S/Copies", cancelled: true });
    await copied;
  });
});
