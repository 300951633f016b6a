// The browser's library state: roots, the open folder and its listing, the notice line and the recent list.
import { create } from "zustand";
import { libraryApi, systemApi } from "../api/apis";
import { chooseFolder } from "../folders/folderChooser";
import { failureText, failureWords, type FailureWords } from "../i18n/failures";
import type { FolderListing, RootView } from "../api/types";
import { afterListing, forget, insideRoot, loadRecent, moveToFront, storeRecent, type RecentFolder } from "../home/recent";
import { translate } from "../i18n/translate";
import { settingsStore } from "../prefs/settingsStore";
import { readKey, writeKey } from "../prefs/storage";

type LoadState = "loading" | "ready" | "error";

type LibraryState = {
  roots: RootView[];
  rootsLoaded: boolean;
  path: string | null;
  listing: FolderListing | null;
  loadState: LoadState;
  /** Why the folder could not be listed, in the page's words (with the system's text), while `loadState` is "error". */
  loadFailure: FailureWords | null;
  notice: string | null;
  recent: RecentFolder[];
  reopen: boolean;
  start: () => Promise<void>;
  open: (path: string) => Promise<void>;
  reload: () => Promise<void>;
  refresh: () => Promise<void>;
  addRoot: () => Promise<void>;
  removeRoot: (id: string) => Promise<void>;
  goHome: () => void;
  showNotice: (text: string) => void;
  dismissNotice: () => void;
  openProject: (path: string) => Promise<void>;
  /** `note` says why the chooser opened on its own (shown by the page's sheet in a browser). */
  pickProject: (note?: string) => Promise<void>;
  forgetProject: (path: string) => void;
  setReopen: (v: boolean) => void;
};

const t = (key: string) => translate(settingsStore.getState().language, key);
const failText = (key: string, e: unknown) => {
  const m = failureText(e);
  return m ? `${t(key)}: ${m}` : t(key);
};

let requestCounter = 0;
const nextRequest = () => ++requestCounter;
const isLatest = (n: number) => n === requestCounter;

async function pathExists(path: string): Promise<boolean> {
  try {
    return (await systemApi.checkPathExists(path)) === true;
  } catch {
    return false;
  }
}

export const useLibraryState = create<LibraryState>()((set, get) => {
  const setRecent = (recent: RecentFolder[]) => {
    storeRecent(recent);
    set({ recent });
  };

  const applyListing = (listing: FolderListing) => {
    writeKey("corvane-browser-last-path", listing.path);
    const isRoot = get().roots.some((r) => r.root.path === listing.path);
    const next = afterListing(get().recent, listing.path, isRoot, listing.files.length, Date.now());
    if (next) setRecent(next);
  };

  return {
    roots: [],
    rootsLoaded: false,
    path: null,
    listing: null,
    loadState: "ready",
    loadFailure: null,
    notice: null,
    recent: loadRecent(),
    reopen: readKey("corvane-browser-reopen-last") === "true",

    start: async () => {
      try {
        let roots = await libraryApi.roots();
        if (roots.length === 0) {
          let dest: string | null = null;
          try {
            dest = await systemApi.getDefaultDestination();
          } catch {
            dest = null;
          }
          if (typeof dest === "string" && dest && (await pathExists(dest))) {
            try {
              await libraryApi.addRoot(dest);
            } catch {
              // The first start goes on without that root.
            }
            roots = await libraryApi.roots();
          }
        }
        set({ roots, rootsLoaded: true });
        if (!get().reopen) return;
        const last = readKey("corvane-browser-last-path");
        const available = roots.filter((r) => r.available);
        const target =
          (last && available.some((r) => insideRoot(last, r.root.path)) ? last : null) ?? available[0]?.root.path ?? null;
        if (target) await get().open(target);
      } catch (e) {
        console.error("Library failed to start:", e);
        set({ rootsLoaded: true, loadState: "error" });
      }
    },

    open: async (path) => {
      const n = nextRequest();
      set({ path, loadState: "loading" });
      try {
        const listing = await libraryApi.listFolder(path);
        if (!isLatest(n)) return;
        set({ listing, loadState: "ready" });
        applyListing(listing);
      } catch (e) {
        if (!isLatest(n)) return;
        console.error("Folder failed:", e);
        set({ listing: null, loadState: "error", loadFailure: failureWords(e) });
      }
    },

    reload: async () => {
      const path = get().path;
      if (!path) return;
      const n = nextRequest();
      const rootsP = libraryApi.roots().then((roots) => {
        set({ roots });
        return roots;
      });
      try {
        const [listing] = await Promise.all([libraryApi.listFolder(path), rootsP]);
        if (!isLatest(n)) return;
        set({ listing, loadState: "ready" });
      } catch (e) {
        console.error("Refresh failed:", e);
      }
    },

    refresh: async () => {
      const path = get().path;
      if (path) await get().open(path);
    },

    addRoot: async () => {
      let picked: string | null;
      try {
        picked = await chooseFolder(t("library.chooseFolderPrompt"));
      } catch (e) {
        // No folder dialog: the reason is shown, not swallowed.
        set({ notice: failText("library.addFailed", e) });
        return;
      }
      if (!picked) return;
      try {
        const added = await libraryApi.addRoot(picked);
        const roots = await libraryApi.roots();
        set({ roots });
        const rootPath = added.path;
        setRecent(moveToFront(get().recent, rootPath, Date.now()));
        set({ notice: null });
        await get().open(rootPath);
      } catch (e) {
        set({ notice: failText("library.addFailed", e) });
      }
    },

    removeRoot: async (id) => {
      try {
        await libraryApi.removeRoot(id);
        const roots = await libraryApi.roots();
        set({ roots });
        const path = get().path;
        if (path && !roots.some((r) => insideRoot(path, r.root.path))) {
          nextRequest();
          set({ listing: null, path: null, loadState: "ready" });
        }
      } catch (e) {
        console.error("Remove folder failed:", e);
      }
    },

    goHome: () => {
      nextRequest();
      set({ path: null, listing: null, loadState: "ready" });
    },

    showNotice: (notice) => set({ notice }),
    dismissNotice: () => set({ notice: null }),

    openProject: async (path) => {
      if (!(await pathExists(path))) {
        setRecent(forget(get().recent, path));
        set({ notice: t("home.missing") });
        return;
      }
      try {
        const roots = await libraryApi.roots();
        if (!roots.some((r) => insideRoot(path, r.root.path))) await libraryApi.addRoot(path);
        set({ roots: await libraryApi.roots() });
      } catch (e) {
        set({ notice: failText("library.addFailed", e) });
        return;
      }
      set({ notice: null });
      setRecent(moveToFront(get().recent, path, Date.now()));
      await get().open(path);
    },

    pickProject: async (note) => {
      let picked: string | null;
      try {
        picked = await chooseFolder(t("library.chooseFolderPrompt"), note ?? null);
      } catch (e) {
        // No folder dialog: the reason is shown, not swallowed.
        set({ notice: failText("library.addFailed", e) });
        return;
      }
      if (picked) await get().openProject(picked);
    },

    forgetProject: (path) => setRecent(forget(get().recent, path)),

    setReopen: (reopen) => {
      writeKey("corvane-browser-reopen-last", reopen ? "true" : "false");
      set({ reopen });
    },
  };
});
