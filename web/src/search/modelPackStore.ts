// The model pack's status as the backend last told it: from the status command and then from every progress event.
import { create } from "zustand";
import { modelPackApi } from "../api/apis";

import type { PackState, PackStatus } from "../api/types";
export type { PackState, PackStatus };

const PREPARING: ReadonlySet<string> = new Set(["checking", "downloading", "unpacking", "verifying", "preparing"]);
/** Whether the pack is on its way: being checked, fetched, unpacked, verified or prepared. */
export const packPreparing = (s: PackStatus | null) => !!s && PREPARING.has(s.state);

/** A page text with its figures. */
export type PackHint = { key: string; params?: Record<string, number> };

const MB = 1_000_000;
// The steps on this machine, each named, so that a long one is not mistaken for a stalled download.
const STEP_HINTS: Partial<Record<PackState, string>> = {
  checking: "searchModel.hintChecking",
  unpacking: "searchModel.hintUnpacking",
  verifying: "searchModel.hintVerifying",
  preparing: "searchModel.hintLoading",
};

/** The pack's hint: the step it is at (with how far its download has come), or that it is still to come (or never, in a build without the model-index key). */
export function packHintOf(status: PackStatus | null): PackHint {
  if (status?.state === "downloading" && typeof status.done === "number" && typeof status.total === "number" && status.total > 0)
    return { key: "searchModel.hintDownloading", params: { done: Math.floor(status.done / MB), total: Math.max(1, Math.floor(status.total / MB)), percent: Math.floor((status.done * 100) / status.total) } };
  const step = status ? STEP_HINTS[status.state] : undefined;
  if (step) return { key: step };
  if (packPreparing(status)) return { key: "searchModel.hintPreparing" };
  if (status?.state === "not_installed" && status.noKey === true) return { key: "searchModel.hintNoKey" };
  return { key: "searchModel.hintWaiting" };
}

/**
 * The hint under a search while meaning cannot be searched; none where the system cannot run the pack at all, or
 * while meaning is available or not known yet.
 */
export function packHint(query: string, availability: "unknown" | "available" | "unavailable", status: PackStatus | null): PackHint | null {
  if (query.trim() === "" || availability !== "unavailable" || status?.state === "unsupported") return null;
  return packHintOf(status);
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
      set({ status: await modelPackApi.status() });
    } catch {
      set({ status: null });
    }
  },
}));
