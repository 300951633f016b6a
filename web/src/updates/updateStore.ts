// Whether a newer version is offered, and the check and installation the notice and the settings start.
import { create } from "zustand";
import { updatesApi } from "../api/apis";

import type { UpdateInfo } from "../api/types";
export type { UpdateInfo };
export type UpdateStatus = "idle" | "checking" | "available" | "none" | "error" | "installing";

export type UpdateState = {
  status: UpdateStatus;
  info: UpdateInfo | null;
  dismissed: string | null;
  installFailed: boolean;
};

export type UpdateCommands = { check: () => Promise<unknown>; install: () => Promise<unknown> };

type UpdateStore = UpdateState & {
  check: (quiet: boolean) => Promise<void>;
  install: () => Promise<void>;
  dismiss: () => void;
};

function isUpdateInfo(v: unknown): v is UpdateInfo {
  const o = v as Partial<UpdateInfo> | null;
  return !!o && typeof o.version === "string" && typeof o.current_version === "string";
}

/** The store over the given commands; the page's own one uses the backend's. */
export function createUpdateStore(commands: UpdateCommands) {
  return create<UpdateStore>()((set, get) => ({
    status: "idle",
    info: null,
    dismissed: null,
    installFailed: false,
    check: async (quiet) => {
      // One check or installation at a time: a timer firing during either waits for the next one.
      if (get().status === "checking" || get().status === "installing") return;
      set({ status: "checking", installFailed: false });
      try {
        const answer = await commands.check();
        if (isUpdateInfo(answer)) set({ status: "available", info: { ...answer, notes: answer.notes ?? null } });
        else set({ status: "none", info: null });
      } catch {
        // A background check that failed keeps what was already offered and says nothing.
        if (quiet) set({ status: get().info ? "available" : "idle" });
        else set({ status: "error" });
      }
    },
    install: async () => {
      if (get().status === "installing") return;
      set({ status: "installing", installFailed: false });
      try {
        await commands.install();
      } catch {
        set({ status: "error", installFailed: true });
      }
    },
    dismiss: () => {
      const info = get().info;
      set({ dismissed: info ? info.version : null, installFailed: false, status: info ? "available" : "idle" });
    },
  }));
}

export const updateStore = createUpdateStore(updatesApi);

export type NoticeText = { key: "updates.installing" | "updates.installFailed" | "updates.available"; version?: string };

/** What the corner notice says, if anything: an installation, its failure, or an offer not dismissed. */
export function noticeFor(s: UpdateState): NoticeText | null {
  if (s.status === "installing") return { key: "updates.installing" };
  if (s.status === "error" && s.installFailed) return { key: "updates.installFailed" };
  if (s.status === "available" && s.info && s.info.version !== s.dismissed) return { key: "updates.available", version: s.info.version };
  return null;
}

export const FIRST_CHECK_MS = 10_000;
export const CHECK_EVERY_MS = 86_400_000;
