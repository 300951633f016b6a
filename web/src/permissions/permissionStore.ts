import { create } from "zustand";
import { permissionsApi } from "../api/apis";

import type { FolderAccessItem, PermissionsSummary } from "../api/types";
export type { FolderAccessItem, PermissionsSummary };

type PermissionState = {
  isOpen: boolean;
  isLoading: boolean;
  isRequesting: boolean;
  summary: PermissionsSummary | null;
  openModal: () => void;
  closeModal: () => void;
  checkStatus: () => Promise<void>;
  requestAccess: () => Promise<void>;
  openSettings: () => Promise<void>;
};

export const permissionStore = create<PermissionState>((set) => ({
  isOpen: false,
  isLoading: false,
  isRequesting: false,
  summary: null,
  openModal: () => {
    // The last summary shows at once; the fresh one replaces it when it comes.
    void permissionStore
      .getState()
      .checkStatus()
      .catch(() => {});
    set({ isOpen: true });
  },
  closeModal: () => set({ isOpen: false }),
  checkStatus: async () => {
    set({ isLoading: true });
    try {
      const summary = await permissionsApi.check();
      set({ summary, isLoading: false });
    } catch (e) {
      // A failed check keeps the previous summary and frees the buttons at once.
      set({ isLoading: false });
      throw e;
    }
  },
  requestAccess: async () => {
    set({ isRequesting: true });
    try {
      const summary = await permissionsApi.request();
      set({ summary, isRequesting: false });
    } catch (e) {
      set({ isRequesting: false });
      throw e;
    }
  },
  openSettings: async () => {
    try {
      await permissionsApi.openSettings();
    } catch (e) {
      console.error("Failed to open the folder's settings:", e);
    }
  },
}));

export type AccessBadge = "granted" | "denied" | "checking";

/** The badge of one folder: access wins, then a refusal; anything else is still being looked at. */
export function accessBadge(item: Pick<FolderAccessItem, "accessible" | "denied">): AccessBadge {
  if (item.accessible) return "granted";
  if (item.denied) return "denied";
  return "checking";
}
