// The people of the open folder's shoot: the list, the scan progress and the chosen people. Answers for another
// shoot, or for an older reload, are dropped.
import { create } from "zustand";
import { facesApi } from "../api/apis";
import type { FaceScanStatus, PersonSummary, ScopeInfo } from "../api/types";

/** `stopped`: the photographer stopped the scan part-way, after `scanned` of `total` photos. */
export type ScanState = { running: boolean; scanned: number; total: number; stopped?: boolean };

type People = {
  sessionId: string | null;
  persons: PersonSummary[];
  status: FaceScanStatus | null;
  chosen: string[];
  scan: ScanState;
  scanning: string | null;
  follow: (sessionId: string | null) => void;
  reload: () => Promise<void>;
  select: (id: string) => void;
  toggle: (id: string) => void;
  clearSelection: () => void;
  findPeople: (ensureScope: () => Promise<ScopeInfo | null>) => Promise<void>;
  /** Stops the open shoot's scan; what it found stays. */
  stopScan: () => void;
  rename: (id: string, label: string | null) => Promise<void>;
  merge: (keepId: string, otherId: string) => Promise<void>;
  clearAll: () => Promise<void>;
};

const idle: ScanState = { running: false, scanned: 0, total: 0 };

/** A person's name: its label, else "Person {number}" by its place in the list. */
export function personName(persons: readonly PersonSummary[], id: string, t: (k: string, p?: Record<string, string | number>) => string) {
  const i = persons.findIndex((p) => p.id === id);
  const p = persons[i];
  if (!p) return "";
  return p.label ?? t("people.unnamed", { number: i + 1 });
}

/** The panel shows once the shoot has people and every photo has been scanned, or the scan was stopped. */
export function panelVisible(s: Pick<People, "persons" | "status" | "scan">, photoCount: number) {
  const scanned = s.status !== null && (s.status.scanned >= s.status.photos || s.scan.stopped === true);
  return s.persons.length > 0 && !s.scan.running && scanned && photoCount > 0;
}

export const usePeople = create<People>()((set, get) => {
  let loadSeq = 0;
  let listening = false;
  // The backend runs one face scan at a time, and a scan asked to stop answers only once it has stopped: the shoot
  // that asks for a scan meanwhile is held here and scanned as soon as that answer comes, if it is still open.
  let stopping: string | null = null;
  let queued: string | null = null;
  // The answer to the request that stops it: a request still on its way when the next scan begins would stop that one.
  let stopAnswered: Promise<unknown> = Promise.resolve();
  // The shoot whose scan the photographer stopped, so that its end says how far it came.
  let stopAsked: string | null = null;

  const listen = () => {
    if (listening) return;
    listening = true;
    facesApi
      .onProgress((p) => {
        if (p.session_id !== get().sessionId) return;
        set((s) => ({ scan: { ...s.scan, running: !p.done, scanned: p.scanned, total: p.total } }));
        if (p.grouped) void get().reload();
      })
      .catch((e: unknown) => {
        listening = false;
        console.error("Face scan progress is not connected:", e);
      });
  };

  const choose = (chosen: string[]) => set({ chosen });

  return {
    sessionId: null,
    persons: [],
    status: null,
    chosen: [],
    scan: idle,
    scanning: null,
    follow: (sessionId) => {
      listen();
      if (sessionId === get().sessionId) return;
      const { scanning } = get();
      set({ sessionId, persons: [], status: null, chosen: [] });
      if (sessionId !== scanning) {
        set({ scan: idle });
        // Asked once: a second request to stop the same scan could reach the backend after the next scan began.
        if (scanning && stopping !== scanning) {
          stopping = scanning;
          stopAnswered = facesApi.cancel().catch(() => undefined);
        }
      }
      if (sessionId) void get().reload();
    },
    reload: async () => {
      const sessionId = get().sessionId;
      if (!sessionId) return;
      const seq = ++loadSeq;
      try {
        const [persons, status] = await Promise.all([facesApi.persons(sessionId), facesApi.status(sessionId)]);
        if (seq !== loadSeq || get().sessionId !== sessionId) return;
        const list = Array.isArray(persons) ? persons : [];
        const before = get().chosen;
        const chosen = before.filter((id) => list.some((p) => p.id === id));
        set({ persons: list, status: status && typeof status.photos === "number" ? status : null });
        if (chosen.length !== before.length) choose(chosen);
      } catch (e) {
        console.error("People could not be loaded:", e);
      }
    },
    select: (id) => {
      const { chosen } = get();
      choose(chosen.length === 1 && chosen[0] === id ? [] : [id]);
    },
    toggle: (id) => {
      const { chosen } = get();
      choose(chosen.includes(id) ? chosen.filter((c) => c !== id) : [...chosen, id]);
    },
    clearSelection: () => choose([]),
    findPeople: async (ensureScope) => {
      let sessionId = get().sessionId;
      if (!sessionId) {
        const scope = await ensureScope().catch(() => null);
        sessionId = scope?.session_id ?? null;
        if (sessionId && get().sessionId === null) get().follow(sessionId);
      }
      if (!sessionId) return;
      const running = get().scanning;
      if (running) {
        if (running !== sessionId || stopping === running) queued = sessionId;
        return;
      }
      stopAsked = null;
      set((s) => ({ scanning: sessionId, scan: { ...s.scan, running: true, stopped: false } }));
      try {
        await facesApi.scan(sessionId);
      } catch (e) {
        console.error("Face scan failed:", e);
      } finally {
        // Held as running until then, so that no scan is asked for before the stop has been answered.
        if (stopping === sessionId) await stopAnswered;
        const next = queued !== null && queued === get().sessionId ? queued : null;
        stopping = null;
        queued = null;
        set({ scanning: null });
        if (next) void get().findPeople(ensureScope);
        else if (get().sessionId === sessionId) {
          const stopped = stopAsked === sessionId;
          stopAsked = null;
          set((s) => ({ scan: { ...s.scan, running: false, stopped: stopped && s.scan.scanned < s.scan.total } }));
          await get().reload();
        }
      }
    },
    stopScan: () => {
      const { scanning, sessionId } = get();
      if (!scanning || scanning !== sessionId || stopping === scanning) return;
      stopAsked = scanning;
      stopping = scanning;
      stopAnswered = facesApi.cancel().catch(() => undefined);
    },
    rename: async (id, label) => {
      await facesApi.rename(id, label).catch((e: unknown) => console.error("People correction failed:", e));
      await get().reload();
    },
    merge: async (keepId, otherId) => {
      await facesApi.merge(keepId, otherId).catch((e: unknown) => console.error("People correction failed:", e));
      await get().reload();
    },
    clearAll: async () => {
      const sessionId = get().sessionId;
      if (sessionId) await facesApi.clear(sessionId).catch((e: unknown) => console.error("People correction failed:", e));
      await get().reload();
    },
  };
});
