import { create } from "zustand";
import { systemApi } from "../api/apis";
import { chooseFolder } from "../folders/folderChooser";
import { detectLanguage } from "../i18n/translate";
import type { Language } from "../i18n/types";
import { readKey, writeKey } from "./storage";

export type Theme = "system" | "light" | "dark";
export const DEFAULT_BACKUP_FOLDER = "~/Pictures/PhotoSessions";

export function readTheme(): Theme {
  const v = readKey("corvane-theme");
  return v === "system" || v === "light" || v === "dark" ? v : "dark";
}

/** The stored language, or the detected one, which is stored at once so that detection runs only once. */
export function readLanguage(): Language {
  const v = readKey("corvane-language");
  if (v === "en" || v === "uk") return v;
  const detected = detectLanguage();
  writeKey("corvane-language", detected);
  return detected;
}

let systemListener: { mq: MediaQueryList; fn: (e: MediaQueryListEvent) => void } | null = null;

export function applyTheme(theme: Theme, doc: Document = document): void {
  if (systemListener) {
    systemListener.mq.removeEventListener("change", systemListener.fn);
    systemListener = null;
  }
  const root = doc.documentElement;
  if (theme === "system") {
    const mq = globalThis.matchMedia?.("(prefers-color-scheme: dark)");
    root.setAttribute("data-theme", mq && !mq.matches ? "light" : "dark");
    if (mq) {
      const fn = (e: MediaQueryListEvent) => root.setAttribute("data-theme", e.matches ? "dark" : "light");
      mq.addEventListener("change", fn);
      systemListener = { mq, fn };
    }
  } else {
    root.setAttribute("data-theme", theme);
  }
}

type SettingsState = {
  theme: Theme;
  language: Language;
  defaultBackupFolder: string;
  isSettingsOpen: boolean;
  setTheme: (t: Theme) => void;
  setLanguage: (l: Language) => void;
  setDefaultBackupFolder: (p: string) => void;
  chooseDefaultBackupFolder: () => Promise<string | undefined>;
  openSettings: () => void;
  closeSettings: () => void;
  toggleSettings: () => void;
  initSettings: () => Promise<void>;
};

function initialFolder(): string {
  const v = readKey("corvane-default-backup-folder");
  return v && v.length > 0 ? v : DEFAULT_BACKUP_FOLDER;
}

export const settingsStore = create<SettingsState>()((set, get) => ({
  theme: readTheme(),
  language: readLanguage(),
  defaultBackupFolder: initialFolder(),
  isSettingsOpen: false,
  setTheme: (theme) => {
    writeKey("corvane-theme", theme);
    applyTheme(theme);
    set({ theme });
  },
  setLanguage: (language) => {
    writeKey("corvane-language", language);
    set({ language });
  },
  setDefaultBackupFolder: (defaultBackupFolder) => {
    writeKey("corvane-default-backup-folder", defaultBackupFolder);
    set({ defaultBackupFolder });
  },
  chooseDefaultBackupFolder: async () => {
    const prompt =
      get().language === "uk" ? "Виберіть папку для бекапів за замовчуванням:" : "Select default backup folder:";
    try {
      const path = await chooseFolder(prompt);
      if (typeof path === "string" && path) {
        get().setDefaultBackupFolder(path);
        return path;
      }
    } catch (e) {
      console.error("Failed to pick default backup folder:", e);
    }
    return undefined;
  },
  openSettings: () => set({ isSettingsOpen: true }),
  closeSettings: () => set({ isSettingsOpen: false }),
  toggleSettings: () => set({ isSettingsOpen: !get().isSettingsOpen }),
  initSettings: async () => {
    const current = get().defaultBackupFolder;
    if (current && current !== DEFAULT_BACKUP_FOLDER) return;
    try {
      const dest = await systemApi.getDefaultDestination();
      if (typeof dest === "string" && dest) get().setDefaultBackupFolder(dest);
    } catch {
      // No destination from the backend: the folder stays as it is.
    }
  },
}));

applyTheme(settingsStore.getState().theme);
