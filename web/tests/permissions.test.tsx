import { act } from "react";
import { createRoot } from "react-dom/client";
import { beforeEach, describe, expect, it } from "vitest";
import { PermissionsDialog } from "../src/permissions/PermissionsDialog";
import { accessBadge, permissionStore, type PermissionsSummary } from "../src/permissions/permissionStore";
import { host } from "./host";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const item = (id: string, accessible: boolean, denied: boolean) => ({
  id,
  name: `Folder ${id}`,
  description: `About ${id}`,
  path: `~/${id}`,
  accessible,
  denied,
});
const GRANTED: PermissionsSummary = { all_granted: true, any_denied: false, items: [item("pictures", true, false)] };
const DENIED: PermissionsSummary = {
  all_granted: false,
  any_denied: true,
  items: [item("pictures", true, false), item("documents", false, true)],
};

/** A promise whose settling the test decides. */
function gate<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

beforeEach(() => {
  permissionStore.setState({ isOpen: false, isLoading: false, isRequesting: false, summary: null });
});

describe("folder access badge", () => {
  it.each([
    [true, false, "granted"],
    [true, true, "granted"],
    [false, true, "denied"],
    [false, false, "checking"],
  ] as const)("accessible %s, denied %s shows %s", (accessible, denied, badge) => {
    expect(accessBadge({ accessible, denied })).toBe(badge);
  });
});

describe("permission store", () => {
  it("opens at once with the last summary and replaces it by the fresh check", async () => {
    const answer = gate<PermissionsSummary>();
    const h = host({ check_folder_permissions: () => answer.promise });
    permissionStore.setState({ summary: DENIED });
    permissionStore.getState().openModal();
    expect(permissionStore.getState()).toMatchObject({ isOpen: true, isLoading: true, summary: DENIED });
    answer.resolve(GRANTED);
    await act(async () => answer.promise);
    await Promise.resolve();
    expect(permissionStore.getState()).toMatchObject({ isOpen: true, isLoading: false, summary: GRANTED });
    expect(h.of("check_folder_permissions")).toHaveLength(1);
  });

  it.each([
    ["checkStatus", "check_folder_permissions", "isLoading"],
    ["requestAccess", "request_folder_permissions", "isRequesting"],
  ] as const)("a failed %s keeps the summary, frees the buttons and passes the failure on", async (op, cmd, flag) => {
    host({
      [cmd]: () => {
        throw { code: "INTERNAL_ERROR", message: "boom" };
      },
    });
    permissionStore.setState({ isOpen: true, summary: DENIED });
    await expect(permissionStore.getState()[op]()).rejects.toBeTruthy();
    expect(permissionStore.getState()).toMatchObject({ isOpen: true, summary: DENIED, [flag]: false });
  });

  it("holds the summary the request answers", async () => {
    host({ request_folder_permissions: () => GRANTED });
    permissionStore.setState({ isOpen: true, summary: DENIED });
    await permissionStore.getState().requestAccess();
    expect(permissionStore.getState()).toMatchObject({ summary: GRANTED, isRequesting: false });
  });
});

describe("permissions dialog", () => {
  function render() {
    const el = document.createElement("div");
    document.body.append(el);
    const root = createRoot(el);
    act(() => root.render(<PermissionsDialog />));
    const texts = () => [...el.querySelectorAll("button")].map((b) => b.textContent?.trim());
    return { el, texts, done: () => (act(() => root.unmount()), el.remove()) };
  }

  it("draws nothing while closed", () => {
    const view = render();
    expect(view.el.innerHTML).toBe("");
    view.done();
  });

  it.each([
    { summary: GRANTED, buttons: ["Re-check Permissions", "Close", "Continue →"], alert: false, granted: "true" },
    {
      summary: DENIED,
      buttons: ["Show in File Manager…", "Re-check Permissions", "Show in File Manager…", "Skip", "Storage & Disk Permissions"],
      alert: true,
      granted: "false",
    },
  ])("shows the buttons and banner of its summary ($buttons.1)", ({ summary, buttons, alert, granted }) => {
    host({});
    permissionStore.setState({ isOpen: true, summary });
    const view = render();
    expect(view.texts()).toEqual(buttons);
    expect(view.el.querySelector("[role=alert]") !== null).toBe(alert);
    expect(view.el.querySelector(".cv-perm__shield")?.getAttribute("data-granted")).toBe(granted);
    expect(view.el.querySelectorAll(".cv-perm__item")).toHaveLength(summary.items.length);
    view.done();
  });

  it("checks when opened without a summary and shows the checking line meanwhile", async () => {
    const answer = gate<PermissionsSummary>();
    const h = host({ check_folder_permissions: () => answer.promise });
    permissionStore.setState({ isOpen: true });
    const view = render();
    expect(h.of("check_folder_permissions")).toHaveLength(1);
    expect(view.el.querySelector(".cv-perm__checking")?.textContent).toBe("Checking permissions…");
    expect(view.el.querySelector<HTMLButtonElement>(".cv-button--tertiary")?.disabled).toBe(true);
    await act(async () => {
      answer.resolve(GRANTED);
      await answer.promise;
    });
    expect(view.el.querySelector(".cv-perm__checking")).toBeNull();
    expect(view.el.querySelector(".cv-perm__badge")?.textContent).toBe("Access Granted");
    view.done();
  });

  it("closes with Skip and keeps the request button disabled while the request runs", async () => {
    const answer = gate<PermissionsSummary>();
    host({ request_folder_permissions: () => answer.promise });
    permissionStore.setState({ isOpen: true, summary: DENIED });
    const view = render();
    const byText = (text: string) => [...view.el.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!;
    act(() => byText("Storage & Disk Permissions").click());
    expect(byText("Loading…").disabled).toBe(true);
    await act(async () => {
      answer.resolve(DENIED);
      await answer.promise;
    });
    act(() => byText("Skip").click());
    expect(permissionStore.getState().isOpen).toBe(false);
    expect(view.el.innerHTML).toBe("");
    view.done();
  });
});
