import { act, useMemo } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLatestAnswer } from "../src/util/useLatestAnswer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Sent = { text: string; settle: (answer: string) => void; fail: (error: unknown) => void };

let sent: Sent[];
let answers: string[];
let failures: unknown[];
let root: ReturnType<typeof createRoot>;

function Probe(props: { text: string | null; version?: number; delayMs?: number }) {
  const { text, version } = props;
  const query = useMemo(() => (text === null ? null : { text, version }), [text, version]);
  useLatestAnswer(
    query,
    (q) => new Promise<string>((settle, fail) => sent.push({ text: q.text, settle, fail })),
    {
      answer: (a, q) => answers.push(`${q.text}:${a}`),
      failed: (e) => failures.push(e),
      logAs: "Probe",
      delayMs: props.delayMs,
    },
  );
  return null;
}

const render = (text: string | null, more: { version?: number; delayMs?: number } = { delayMs: 100 }) =>
  act(() => root.render(<Probe text={text} {...more} />));
const wait = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));
const settle = (s: Sent, answer: string) => act(async () => s.settle(answer));
const fail = (s: Sent, error: unknown) => act(async () => s.fail(error));
// "cat" is sent, then replaced by "cats", which is sent too: two requests on their way.
const sendTwo = async () => {
  render("cat");
  await wait(100);
  render("cats");
  await wait(100);
  expect(sent.map((s) => s.text)).toEqual(["cat", "cats"]);
};

beforeEach(() => {
  vi.useFakeTimers();
  sent = [];
  answers = [];
  failures = [];
  root = createRoot(document.createElement("div"));
});
afterEach(() => {
  act(() => root.unmount());
  vi.useRealTimers();
});

describe("useLatestAnswer", () => {
  it("sends nothing before the pause, and a query changed within it only in its last form", async () => {
    for (const text of ["d", "do", "dog"]) {
      render(text);
      await wait(99);
    }
    expect(sent).toHaveLength(0);
    await wait(1);
    expect(sent.map((s) => s.text)).toEqual(["dog"]);
    await wait(1000);
    expect(sent).toHaveLength(1);
  });

  it("sends at once without a pause, and again for a query made anew from a changed version", async () => {
    render("a", { version: 1 });
    expect(sent.map((s) => s.text)).toEqual(["a"]);
    render("a", { version: 1 });
    expect(sent).toHaveLength(1);
    render("a", { version: 2 });
    expect(sent.map((s) => s.text)).toEqual(["a", "a"]);
  });

  it("keeps only the newest answer when the answers come out of order", async () => {
    await sendTwo();
    await settle(sent[1], "new");
    await settle(sent[0], "old");
    expect(answers).toEqual(["cats:new"]);
  });

  it("reports the newest request's failure and logs it, and drops an older one's", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await sendTwo();
    await fail(sent[0], "old");
    expect(failures).toEqual([]);
    await fail(sent[1], "new");
    expect(failures).toEqual(["new"]);
    expect(errors.mock.calls).toEqual([["Probe failed:", "new"]]);
    errors.mockRestore();
  });

  it("drops what is on its way when the query becomes null or the component goes", async () => {
    render("cat");
    await wait(100);
    render(null);
    await settle(sent[0], "late");
    render("dog");
    await wait(50);
    render(null);
    await wait(1000);
    expect(sent).toHaveLength(1);
    render("cow");
    await wait(100);
    act(() => root.unmount());
    root = createRoot(document.createElement("div"));
    await settle(sent[1], "late");
    expect(answers).toEqual([]);
  });
});
