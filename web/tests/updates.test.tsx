import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UpdateNotice } from "../src/updates/UpdateNotice";
import { createUpdateStore, noticeFor, type UpdateState } from "../src/updates/updateStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const offer = (version: string) => ({ version, current_version: "1.0.0", notes: null });

describe("update notice text", () => {
  const base: UpdateState = { status: "idle", info: null, dismissed: null, installFailed: false };
  it.each<[string, Partial<UpdateState>, string | null]>([
    ["nothing at first", {}, null],
    ["an offer", { status: "available", info: offer("1.1.0") }, "updates.available"],
    ["a dismissed offer", { status: "available", info: offer("1.1.0"), dismissed: "1.1.0" }, null],
    ["a newer offer than the dismissed one", { status: "available", info: offer("1.2.0"), dismissed: "1.1.0" }, "updates.available"],
    ["an installation", { status: "installing", info: offer("1.1.0"), dismissed: "1.1.0" }, "updates.installing"],
    ["a failed installation", { status: "error", installFailed: true, info: offer("1.1.0") }, "updates.installFailed"],
    ["a failed manual check", { status: "error" }, null],
    ["up to date", { status: "none" }, null],
  ])("%s", (_, change, key) => {
    expect(noticeFor({ ...base, ...change })?.key ?? null).toBe(key);
  });
});

describe("update store", () => {
  it("keeps an offer through a failed quiet check and reports a failed manual one", async () => {
    let answer: () => Promise<unknown> = async () => offer("1.1.0");
    const store = createUpdateStore({ check: () => answer(), install: async () => undefined });
    await store.getState().check(true);
    expect(store.getState()).toMatchObject({ status: "available", info: offer("1.1.0") });
    answer = async () => Promise.reject(new Error("offline"));
    await store.getState().check(true);
    expect(store.getState()).toMatchObject({ status: "available", info: offer("1.1.0") });
    await store.getState().check(false);
    expect(store.getState().status).toBe("error");
    answer = async () => null;
    await store.getState().check(false);
    expect(store.getState()).toMatchObject({ status: "none", info: null });
  });

  it("never starts a second check while one runs or during an installation", async () => {
    let release: (v: unknown) => void = () => {};
    const check = vi.fn(() => new Promise((r) => (release = r)));
    const store = createUpdateStore({ check, install: () => new Promise(() => {}) });
    const first = store.getState().check(true);
    await store.getState().check(true);
    expect(check).toHaveBeenCalledTimes(1);
    release(offer("1.1.0"));
    await first;
    void store.getState().install();
    await store.getState().check(false);
    expect(check).toHaveBeenCalledTimes(1);
    expect(store.getState().status).toBe("installing");
  });

  it("a failed installation is reported until dismissed", async () => {
    const store = createUpdateStore({ check: async () => offer("1.1.0"), install: async () => Promise.reject(new Error("bad signature")) });
    await store.getState().check(true);
    await store.getState().install();
    expect(store.getState()).toMatchObject({ status: "error", installFailed: true });
    store.getState().dismiss();
    expect(store.getState()).toMatchObject({ status: "available", installFailed: false, dismissed: "1.1.0" });
  });
});

describe("UpdateNotice", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("checks first after 10 s, then daily; a dismissed version stays hidden while a newer one shows", async () => {
    let offered = "1.1.0";
    const check = vi.fn(async () => offer(offered));
    const store = createUpdateStore({ check, install: async () => undefined });
    const el = document.createElement("div");
    document.body.append(el);
    const root = createRoot(el);
    act(() => root.render(<UpdateNotice store={store} />));
    await act(async () => vi.advanceTimersByTime(9_999));
    expect(check).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(check).toHaveBeenCalledTimes(1);
    expect(el.textContent).toContain("Version 1.1.0 is available");
    expect(el.textContent).toContain("Install and Restart");
    act(() => el.querySelector<HTMLButtonElement>(".cv-toast__close")!.click());
    expect(el.querySelector(".cv-toast")).toBeNull();
    await act(async () => vi.advanceTimersByTime(86_400_000));
    expect(check).toHaveBeenCalledTimes(2);
    expect(el.querySelector(".cv-toast")).toBeNull();
    offered = "1.2.0";
    await act(async () => vi.advanceTimersByTime(86_400_000));
    expect(check).toHaveBeenCalledTimes(3);
    expect(el.querySelector(".cv-toast--corner")?.textContent).toContain("Version 1.2.0 is available");
    act(() => root.unmount());
    el.remove();
  });
});

describe("Updates section of the settings", () => {
  it.each<[string, Partial<UpdateState>, string | null, string, boolean, boolean]>([
    ["before any check", { status: "idle" }, null, "Check for Updates", false, false],
    ["checking", { status: "checking" }, null, "Checking…", true, false],
    ["up to date", { status: "none" }, "You have the latest version", "Check for Updates", false, false],
    ["an offer", { status: "available", info: offer("1.1.0") }, "Version 1.1.0 is available", "Check for Updates", false, true],
    ["a failed check", { status: "error" }, "Could not check for updates", "Check for Updates", false, false],
    ["a failed installation", { status: "error", installFailed: true }, "Could not install the update. Try again later.", "Check for Updates", false, false],
    ["installing", { status: "installing", info: offer("1.1.0") }, null, "Installing the update…", true, false],
  ])("%s", async (_, change, line, label, disabled, installButton) => {
    const { SettingsPopover } = await import("../src/prefs/SettingsPopover");
    const { updateStore } = await import("../src/updates/updateStore");
    updateStore.setState({ status: "idle", info: null, dismissed: null, installFailed: false, ...change });
    const el = document.createElement("div");
    document.body.append(el);
    const root = createRoot(el);
    act(() => root.render(<SettingsPopover open close={() => {}} anchor={{ current: null }} />));
    const section = [...el.querySelectorAll("section")].find((s) => s.querySelector("h3")?.textContent === "Updates")!;
    const buttons = [...section.querySelectorAll("button")];
    const check = buttons[buttons.length - 1];
    expect(check.textContent).toBe(label);
    expect(check.disabled).toBe(disabled);
    if (line) expect(section.textContent).toContain(line);
    expect(buttons.some((b) => b.textContent === "Install and Restart")).toBe(installButton);
    act(() => root.unmount());
    el.remove();
  });
});
