// What the page reports to the backend's log: real faults, not the browser's resize-observer notice.
import { describe, expect, it, vi } from "vitest";

const logged = vi.fn();
vi.mock("../src/api/apis", () => ({ diagnosticsApi: { logFrontendError: (...args: unknown[]) => logged(...args) } }));

// The logging is installed once per page load: one window serves every case.
const win = new EventTarget() as unknown as Window;

describe("page logging", () => {
  it.each<[string, boolean]>([
    ["ResizeObserver loop completed with undelivered notifications.", false],
    ["ResizeObserver loop limit exceeded", false],
    ["TypeError: x is undefined", true],
  ])("%s is reported: %s", async (message, reported) => {
    const { installPageLogging } = await import("../src/app/logging");
    installPageLogging(win);
    logged.mockClear();
    win.dispatchEvent(new ErrorEvent("error", { message }));
    expect(logged).toHaveBeenCalledTimes(reported ? 1 : 0);
  });
});
