import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CrashBoundary } from "../src/app/CrashBoundary";
import { setTransport, type Transport } from "../src/api/transport";
import { settingsStore } from "../src/prefs/settingsStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Broken(): never {
  throw new TypeError("no thumbnail list");
}

afterEach(() => setTransport(null));

describe("crash boundary", () => {
  it("shows the crash screen in the chosen language and reports the render error with its component stack", async () => {
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    const t: Transport = {
      kind: "loopback",
      invoke: async (cmd, args) => void calls.push({ cmd, args }),
      listen: async () => () => undefined,
      imageUrl: (r) => r,
    };
    setTransport(t);
    settingsStore.getState().setLanguage("uk");
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const el = document.createElement("div");
    document.body.append(el);
    await act(async () => {
      createRoot(el).render(
        <CrashBoundary>
          <Broken />
        </CrashBoundary>,
      );
    });
    quiet.mockRestore();
    expect(el.textContent).toContain("Щось пішло не так");
    expect(el.textContent).toContain("Перезавантажити");
    expect(calls).toHaveLength(1);
    expect(calls[0].cmd).toBe("diagnostics_log_frontend_error");
    expect(calls[0].args).toMatchObject({ kind: "render", message: "no thumbnail list" });
    expect(String(calls[0].args.context)).toContain("Broken");
  });
});
