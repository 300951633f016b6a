// The finish sheet against a recording host while a change of the shoot is out: a second click sends nothing, the
// buttons wait, the plan is read again once the shoot is free, and the backend's BUSY is said in the page's words.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { host, type Handler } from "./host";
import { setTransport } from "../src/api/transport";
import { FinishSheet } from "../src/finish/FinishSheet";
import type { FinishPlan, FinishResult, FinishSection } from "../src/finish/finishTypes";
import { changeShoot, useShootChanges } from "../src/finish/shootChanges";
import { failureText } from "../src/i18n/failures";
import { settingsStore } from "../src/prefs/settingsStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const run: FinishResult = {
  run_id: "run-1",
  cancelled: false,
  sections: [
    { section: "rotate", operation_id: "op-r", done: 2, failed: 0, not_reached: 0, skipped: 0 },
    { section: "reject", operation_id: "op-j", done: 1, failed: 0, not_reached: 0, skipped: 0 },
  ],
};
const photo = (id: string) => ({ asset_id: id, filename: `${id}.jpg` });
const plan = (lastRun: FinishResult | null): FinishPlan => ({
  rotate: [{ ...photo("a"), clockwise: 90, reason: null }],
  rotate_refused: [],
  marks: [],
  marks_refused: [],
  marks_skipped: [],
  marks_unchanged: 0,
  reject: [photo("b")],
  restore: [],
  rename: [],
  missing: [],
  unreviewed: 0,
  last_run: lastRun,
});
const busy = (command: string) => ({ code: "BUSY", message: "The shoot is being changed", details: null, command });

/** An answer the test hands over when it chooses. */
function held<T>() {
  let give: (v: T) => void = () => undefined;
  let refuse: (e: unknown) => void = () => undefined;
  const promise = new Promise<T>((resolve, reject) => ((give = resolve), (refuse = reject)));
  return { promise, give, refuse };
}

describe("the finish sheet while a change of the shoot runs", () => {
  let box: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    settingsStore.setState({ language: "en" });
    box = document.createElement("div");
    document.body.append(box);
    root = createRoot(box);
  });
  afterEach(() => {
    act(() => root.unmount());
    box.remove();
    setTransport(null);
    // A test that failed with its change still out leaves the next one a free shoot.
    useShootChanges.setState({ out: new Set() });
  });

  const render = () =>
    act(() =>
      root.render(
        <FinishSheet sessionId="s" shootName="Trip" renameAtFirst={false} externalVolume={false} onClose={() => undefined} onDone={() => undefined} />,
      ),
    );
  const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));
  const text = () => box.textContent ?? "";
  const buttons = (label: string) => [...box.querySelectorAll("button")].filter((b) => b.textContent === label);
  const button = (label: string) => buttons(label)[0];
  const undoButton = (which: FinishSection | "all") =>
    which === "all" ? button("Undo all") : box.querySelector<HTMLButtonElement>(`[data-section="${which}"] button`)!;
  const applyButton = () => [...box.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Apply"))!;
  /** Two clicks in one moment (before the page draws again), then one more on what the page drew. */
  const clickThrice = (get: () => HTMLButtonElement) => {
    act(() => {
      get().click();
      get().click();
    });
    act(() => get().click());
  };

  it.each<["plan" | "result", FinishSection | "all"]>([
    ["plan", "all"],
    ["plan", "reject"],
    ["result", "all"],
    ["result", "rotate"],
  ])("in the %s, clicks on the undo of %s while the first is out send one undo, and every change waits", async (phase, which) => {
    const undo = held<unknown>();
    const h = host({
      finish_plan: () => plan(phase === "plan" ? run : null),
      finish_run: () => run,
      finish_undo: () => undo.promise,
    });
    render();
    await settle();
    if (phase === "result") {
      act(() => applyButton().click());
      await settle();
      expect(text()).toContain("Done");
    }
    const plans = h.of("finish_plan").length;

    clickThrice(() => undoButton(which));
    await settle();
    expect(h.of("finish_undo").map((c) => c.args.section)).toEqual([which === "all" ? null : which]);
    expect(undoButton(which).getAttribute("aria-busy")).toBe("true");
    for (const b of [...buttons("Undo"), ...buttons("Undo all")]) expect(b.disabled).toBe(true);
    if (phase === "plan") expect(applyButton().disabled).toBe(true);
    // No plan is read while the shoot's files are being changed.
    expect(h.of("finish_plan")).toHaveLength(plans);

    await act(async () => undo.give([{ section: which === "all" ? "rotate" : which, reverted: 1, failed: 0 }]));
    await settle();
    expect(h.of("finish_undo")).toHaveLength(1);
    if (phase === "plan") expect(h.of("finish_plan")).toHaveLength(plans + 1);
    for (const b of [...buttons("Undo"), ...buttons("Undo all")]) expect(b.disabled).toBe(false);
    expect(box.querySelector("[aria-busy]")).toBeNull();
  });

  it("sends one finish for two clicks on Apply in one moment", async () => {
    const finished = held<FinishResult>();
    const h = host({ finish_plan: () => plan(null), finish_run: () => finished.promise });
    render();
    await settle();
    act(() => {
      applyButton().click();
      applyButton().click();
    });
    await act(async () => finished.give(run));
    await settle();
    expect(h.of("finish_run")).toHaveLength(1);
    expect(text()).toContain("Done");
  });

  it("opened while another change of the shoot is out, says so, offers nothing to start and reads the plan after it", async () => {
    const other = held<unknown>();
    const h = host({ finish_plan: () => plan(run), finish_undo: () => undefined });
    const job = changeShoot("s", () => other.promise);
    render();
    await settle();
    expect(text()).toContain("Another change of this shoot is running");
    expect(h.of("finish_plan")).toHaveLength(0);
    expect(applyButton().disabled).toBe(true);

    await act(async () => other.give(null));
    await job;
    await settle();
    expect(h.of("finish_plan")).toHaveLength(1);
    expect(text()).not.toContain("Another change of this shoot is running");
    expect(undoButton("all").disabled).toBe(false);
    expect(applyButton().disabled).toBe(false);
  });

  it.each<[string, Record<string, Handler>, () => HTMLButtonElement, string]>([
    ["Undo all", { finish_undo: () => Promise.reject(busy("finish_undo")) }, () => undoButton("all"), "Could not undo: Another change of this shoot is running"],
    ["Apply", { finish_run: () => Promise.reject(busy("finish_run")) }, applyButton, "Another change of this shoot is running"],
  ])("says a BUSY answer to %s in its own words and lets it be pressed again", async (_, handlers, get, said) => {
    const h = host({ finish_plan: () => plan(run), ...handlers });
    render();
    await settle();
    act(() => get().click());
    await settle();
    expect(box.querySelector(".cv-apply__message")?.textContent).toBe(said);
    expect(get().disabled).toBe(false);
    expect(h.calls.filter((c) => c.cmd !== "finish_plan")).toHaveLength(1);
  });
});

describe("a BUSY failure in the page's words", () => {
  it.each([
    ["finish_run", "en", "Another change of this shoot is running"],
    ["finish_undo", "en", "Another change of this shoot is running"],
    ["finish_undo", "uk", "Інша зміна цієї зйомки ще триває"],
    ["finish_run", "uk", "Інша зміна цієї зйомки ще триває"],
    ["library_undo_operation", "en", "This change is already being undone"],
    ["library_undo_operation", "uk", "Цю зміну вже відміняють"],
    // A BUSY of a command the page has no words of its own for is said as any BUSY, never in the backend's English.
    ["library_move", "uk", "Це саме зараз змінюється. Спробуйте ще раз за мить."],
  ] as const)("%s in %s", (command, language, said) => expect(failureText(busy(command), language)).toBe(said));
});
