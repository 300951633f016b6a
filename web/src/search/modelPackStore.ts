// The model pack's status as the backend last told it: from the status command and then from every progress event.
import { create } from "zustand";
import { modelPackApi } from "../api/apis";

export type PackState = "checking" | "downloading" | "unpacking" | "verifying" | "preparing" | "ready" | "not_installed" | "unsupported";
export type PackStatus = { state: PackState } & Record<string, unknown>;

const PREPARING: ReadonlySet<string> = new Set(["checking", "downloading", "unpacking", "verifying", "preparing"]);
/** Whether the pack is on its way: being checked, fetched, unpacked, verified or prepared. */
export const packPreparing = (s: PackStatus | null) => !!s && PREPARING.has(s.state);

/**
 * The hint under a search while meaning cannot be searched: the pack is on its way, or it comes once downloaded;
 * none where the system cannot run it at all, or while meaning is available or not known yet.
 */
export function packHint(query: string, availability: "unknown" | "available" | "unavailable", status: PackStatus | null): string | null {
  if (query.trim() === "" || availability !== "unavailable" || status?.state === "unsupported") return null;
  return packPreparing(status) ? "searchModel.hintPreparing" : "searchModel.hintWaiting";
}

type ModelPackStore = { status: PackStatus | null; refresh: () => Promise<void> };

let subscribed = false;

export const useModelPackStore = create<ModelPackStore>()((set) => ({
  status: null,
  refresh: async () => {
    if (!subscribed) {
      subscribed = true;
      // A subscription that failed is tried again at the next refresh.
      await modelPackApi.onProgress((payload) => set({ status: payload as PackStatus })).catch(() => {
        subscribed = false;
      });
    }
    try {
      set({ status: ((await modelPackApi.status()) as PackStatus | null) ?? null });
    } catch {
      set({ status: null });
    }
  },
}));
