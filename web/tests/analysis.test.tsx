// The open folder's analysis on the page: the shoot made on demand, progress from the events, the text reading
// after it, Stop, and leaving the folder, against a transport that records commands and lets the test send events.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { StatusBar } from "../src/browser/StatusBar";
import { setTransport, type Transport } from "../src/api/transport";
import { useAnalysisProgress, useFolderDecisions } from "../src/review/useFolderDecisions";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

function backend() {
  const calls: string[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  let finishAnalysis: (() => void) | null = null;
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    library_scope: (a) => (a.create ? { session_id: "s1", kind: "folder", folder: a.path } : null),
    review_items: () => [],
    review_analyze: () => new Promise<void>((r) => (finishAnalysis = r)),
    review_read_text: () => null,
    review_cancel_analysis: () => null,
  };
  const t: Transport = {
    kind: "loopback",
    invoke: async (cmd, args) => {
      calls.push(cmd === "library_scope" ? `${cmd}:${(args as { create: boolean }).create}` : cmd);
      return answers[cmd]!(args as Record<string, unknown>);
    },
    listen: async (event, h) => {
      handlers.set(event, h);
      return () => handlers.delete(event);
    },
    imageUrl: (r) => r,
  };
  setTransport(t);
  return {
    calls,
    emit: (processed: number, total: number) => handlers.get("review:analysis_progress")?.({ processed, total, status: "analyzing" }),
    listening: () => handlers.has("review:analysis_progress"),
    finish: () => finishAnalysis?.(),
  };
}

afterEach(() => {
  useFolderDecisions.getState().follow(null);
  setTransport(null);
});

describe("the folder's analysis", () => {
  it("makes the shoot, follows the progress, reads the text afterwards and forgets the events", async () => {
    const b = backend();
    const state = useFolderDecisions.getState;
    state().follow("/p");
    await settle();
    const done = state().analyze();
    await settle();
    expect(useAnalysisProgress.getState()).toEqual({ running: true, processed: 0, total: 0 });
    expect(b.calls).toContain("library_scope:true");
    b.emit(1, 3);
    expect(useAnalysisProgress.getState()).toEqual({ running: true, processed: 1, total: 3 });
    b.emit(3, 3);
    // A second start while it runs sends nothing more, and ends with the running one: what waits for it (the face
    // scan) does not start beside the analysis.
    let secondEnded = false;
    const second = state().analyze().then(() => (secondEnded = true));
    await settle();
    expect(b.calls.filter((c) => c === "review_analyze")).toHaveLength(1);
    expect(b.calls).not.toContain("review_read_text");
    expect(secondEnded).toBe(false);
    b.finish();
    await done;
    await second;
    await settle();
    expect(useAnalysisProgress.getState()).toEqual({ running: false, processed: 3, total: 3 });
    expect(b.calls.filter((c) => c === "review_read_text")).toHaveLength(1);
    expect(b.listening()).toBe(false);
  });

  it.each([
    ["Stop", (s: ReturnType<typeof useFolderDecisions.getState>) => s.stopAnalysis()],
    ["opening another folder", (s: ReturnType<typeof useFolderDecisions.getState>) => s.follow("/q")],
  ] as const)("%s cancels a running analysis", async (_, act) => {
    const b = backend();
    const state = useFolderDecisions.getState;
    state().follow("/p");
    await settle();
    void state().analyze();
    await settle();
    act(state());
    expect(b.calls.filter((c) => c === "review_cancel_analysis")).toHaveLength(1);
    b.finish();
    await settle();
  });

  it("Stop with no analysis of this page sends nothing", async () => {
    const b = backend();
    useFolderDecisions.getState().follow("/p");
    await settle();
    useFolderDecisions.getState().stopAnalysis();
    expect(b.calls).not.toContain("review_cancel_analysis");
  });
});

describe("the status bar's analysis line", () => {
  const bar = (
    analysis: { running: boolean; processed: number; total: number },
    onStop: () => void = () => undefined,
    faceScan?: { running: boolean; scanned: number; total: number },
  ) => {
    const box = document.createElement("div");
    document.body.append(box);
    const root = createRoot(box);
    act(() =>
      root.render(
        <StatusBar
          counting={false}
          itemCount={0}
          fileCount={0}
          focused={null}
          selectedFiles={null}
          showCounters={false}
          decisionCounts={{ kept: 0, rejected: 0, unreviewed: 0 }}
          decisionFilter={new Set()}
          onToggleDecision={() => undefined}
          note={null}
          transfer={null}
          onStopTransfer={() => undefined}
          analysis={analysis}
          onStopAnalysis={onStop}
          faceScan={faceScan}
        />,
      ),
    );
    return { box, done: () => (act(() => root.unmount()), box.remove()) };
  };
  it.each([
    [{ running: true, processed: 0, total: 0 }, "Analyzing…Stop"],
    [{ running: true, processed: 2, total: 5 }, "Analyzing 2 of 5Stop"],
    [{ running: false, processed: 5, total: 5 }, ""],
  ])("%j shows %j", (analysis, shown) => {
    const { box, done } = bar(analysis);
    expect(box.querySelector("footer")!.textContent).toBe(shown);
    done();
  });
  const still = { running: false, processed: 5, total: 5 };
  it.each([
    [{ running: true, scanned: 12, total: 40 }, "Finding people: 12 of 40"],
    // Until the first count comes there is nothing to say; a scan that has ended says nothing.
    [{ running: true, scanned: 0, total: 0 }, ""],
    [{ running: false, scanned: 40, total: 40 }, ""],
  ])("face scan %j shows %j", (faceScan, shown) => {
    const { box, done } = bar(still, undefined, faceScan);
    expect(box.querySelector("footer")!.textContent).toBe(shown);
    done();
  });
  it("Stop stops the analysis", () => {
    let stopped = 0;
    const { box, done } = bar({ running: true, processed: 1, total: 2 }, () => void stopped++);
    act(() => [...box.querySelectorAll("button")].find((b) => b.textContent === "Stop")!.click());
    expect(stopped).toBe(1);
    done();
  });
});
