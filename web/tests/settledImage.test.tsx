import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SETTLE_MS, SettledImage } from "../src/grid/SettledImage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The picture's answer, held until the test lets it come: a blob that arrives after the card let go of its
// request, as a fetch already answered arrives after its abort.
let answer: (blob: Blob) => void;
let root: ReturnType<typeof createRoot>;
const made: string[] = [];
const revoked: string[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  made.length = 0;
  revoked.length = 0;
  vi.stubGlobal(
    "fetch",
    vi.fn(() => new Promise((settle) => (answer = (blob) => settle({ ok: true, status: 200, blob: () => Promise.resolve(blob) })))),
  );
  URL.createObjectURL = vi.fn(() => {
    made.push(`blob:${made.length}`);
    return made[made.length - 1];
  });
  URL.revokeObjectURL = vi.fn((url: string) => void revoked.push(url));
  root = createRoot(document.createElement("div"));
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const asked = async () => {
  act(() => root.render(<SettledImage src="corvane://thumb/a" inView alt="" />));
  await act(async () => void vi.advanceTimersByTime(SETTLE_MS));
  expect(fetch).toHaveBeenCalledTimes(1);
};

describe("SettledImage", () => {
  it("shows the picture that came and gives its object URL back when the card goes", async () => {
    await asked();
    await act(async () => answer(new Blob(["jpeg"])));
    expect(made).toEqual(["blob:0"]);
    act(() => root.unmount());
    expect(revoked).toEqual(["blob:0"]);
  });

  it("makes no object URL for a picture that comes after the card let go of it", async () => {
    await asked();
    act(() => root.unmount());
    await act(async () => answer(new Blob(["jpeg"])));
    expect(made).toEqual([]);
  });
});
