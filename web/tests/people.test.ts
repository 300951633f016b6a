import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../src/api/transport";
import type { PersonSummary } from "../src/api/types";
import type { BrowserEntry } from "../src/grid/entries";
import { filterByPeople, mergeTarget } from "../src/people/useBrowserPeople";
import { panelVisible, personName, usePeople } from "../src/people/usePeople";
import { host } from "./host";

const cover = { id: "f", asset_id: "a", x: 0, y: 0, width: 0.1, height: 0.1 };
const person = (id: string, label: string | null): PersonSummary => ({ id, label, photo_count: 1, cover });
const t = (k: string, p?: Record<string, string | number>) => (k === "people.unnamed" ? `Person ${p?.number}` : k);

describe("people names", () => {
  const persons = [person("p1", null), person("p2", "Anna"), person("p3", null)];
  it.each([
    ["p1", "Person 1"],
    ["p2", "Anna"],
    ["p3", "Person 3"],
    ["gone", ""],
  ])("%s is named %s", (id, name) => expect(personName(persons, id, t)).toBe(name));
});

describe("the merge item", () => {
  it.each([
    { chosen: ["B"], clicked: "A", target: "B" },
    { chosen: ["A", "B"], clicked: "A", target: "B" },
    { chosen: [], clicked: "A", target: null },
    { chosen: ["B", "C"], clicked: "A", target: null },
    { chosen: ["A"], clicked: "A", target: null },
  ])("chosen $chosen, right-clicked $clicked: $target", ({ chosen, clicked, target }) =>
    expect(mergeTarget(chosen, clicked)).toBe(target),
  );
});

describe("the panel shows", () => {
  const persons = [person("p1", null)];
  it.each([
    { name: "complete", persons, status: { photos: 3, scanned: 3 }, running: false, photos: 3, shown: true },
    { name: "no people", persons: [], status: { photos: 3, scanned: 3 }, running: false, photos: 3, shown: false },
    { name: "scan running", persons, status: { photos: 3, scanned: 3 }, running: true, photos: 3, shown: false },
    { name: "not all scanned", persons, status: { photos: 3, scanned: 2 }, running: false, photos: 3, shown: false },
    { name: "status unknown", persons, status: null, running: false, photos: 3, shown: false },
    { name: "no photos listed", persons, status: { photos: 3, scanned: 3 }, running: false, photos: 0, shown: false },
  ])("$name: $shown", ({ persons: ps, status, running, photos, shown }) =>
    expect(panelVisible({ persons: ps, status, scan: { running, scanned: 0, total: 0 } }, photos)).toBe(shown),
  );
});

describe("filtering by people", () => {
  const file = (id: string) => ({ kind: "file", key: `file:${id}`, file: { asset_id: id } }) as unknown as BrowserEntry;
  const folder = { kind: "folder", key: "folder:x" } as unknown as BrowserEntry;
  const entries = [folder, file("a"), file("b"), file("c")];
  it("keeps everything while no one is chosen", () => expect(filterByPeople(entries, null)).toEqual(entries));
  it("keeps only the photos that show the chosen people, no folders", () =>
    expect(filterByPeople(entries, new Set(["a", "c"])).map((e) => e.key)).toEqual(["file:a", "file:c"]));
  it("an empty answer shows nothing", () => expect(filterByPeople(entries, new Set())).toEqual([]));
});

describe("the face scan and the open folder", () => {
  // Each shoot's scan answers only when the test ends it, as a long scan does once it has stopped or finished.
  let open: { id: string; answer: () => void }[] = [];
  const order: string[] = [];
  let stops: (() => void)[] = [];
  function scans({ holdStop = false } = {}) {
    const backend = host({
      faces_scan: (a) => {
        order.push(`scan ${a.sessionId}`);
        return new Promise<void>((answer) => open.push({ id: a.sessionId as string, answer }));
      },
      faces_cancel: () =>
        holdStop
          ? new Promise<null>((answer) => stops.push(() => (order.push("stop answered"), answer(null))))
          : null,
      faces_status: () => ({ photos: 2, scanned: 0 }),
      persons_list: () => [],
      persons_assets: () => [],
    });
    const scanned = () => backend.of("faces_scan").map((c) => c.args.sessionId);
    const end = (id: string) => {
      const at = open.findIndex((s) => s.id === id);
      open.splice(at, 1)[0].answer();
    };
    return { backend, scanned, end, answerStop: () => stops.shift()!() };
  }
  const noScope = async () => null;
  afterEach(async () => {
    // Leave no scan open for the next test: no folder, and every scan answered.
    usePeople.getState().follow(null);
    for (const s of open) s.answer();
    for (const answer of stops) answer();
    open = [];
    stops = [];
    order.length = 0;
    await vi.waitFor(() => expect(usePeople.getState().scanning).toBeNull());
    setTransport(null);
  });

  it("a scan already running is not asked for twice", async () => {
    const { scanned, end } = scans();
    usePeople.getState().follow("A");
    const first = usePeople.getState().findPeople(noScope);
    await usePeople.getState().findPeople(noScope);
    end("A");
    await first;
    expect(scanned()).toEqual(["A"]);
    expect(usePeople.getState().scan.running).toBe(false);
  });

  it.each([
    { name: "another folder", opened: ["B"], scannedAfter: ["A", "B"] },
    { name: "another folder and back", opened: ["B", "A"], scannedAfter: ["A", "A"] },
    { name: "two others in turn", opened: ["B", "C"], scannedAfter: ["A", "C"] },
    { name: "no folder, then another", opened: [null, "B"], scannedAfter: ["A", "B"] },
  ])("opening $name stops the running scan once, and the open folder is scanned once it has stopped", async ({ opened, scannedAfter }) => {
    const { backend, scanned, end } = scans();
    usePeople.getState().follow("A");
    const running = usePeople.getState().findPeople(noScope);
    for (const id of opened) {
      usePeople.getState().follow(id);
      // The page asks for the open folder's people as soon as it shows; the stopping scan still holds the backend.
      await usePeople.getState().findPeople(noScope);
    }
    expect(backend.of("faces_cancel")).toHaveLength(1);
    expect(scanned()).toEqual(["A"]);
    // The stopping scan's count is not the open folder's.
    expect(usePeople.getState().scan).toEqual({ running: false, scanned: 0, total: 0 });
    end("A");
    await running;
    expect(scanned()).toEqual(scannedAfter);
    expect(usePeople.getState().scanning).toBe(opened.at(-1));
    expect(usePeople.getState().scan.running).toBe(true);
  });

  it("the open folder's scan is asked for only once the request that stopped the last one has been answered", async () => {
    const { end, answerStop } = scans({ holdStop: true });
    usePeople.getState().follow("A");
    const running = usePeople.getState().findPeople(noScope);
    usePeople.getState().follow("B");
    await usePeople.getState().findPeople(noScope);
    end("A");
    // Every answer so far is handled before the stop is answered.
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    answerStop();
    await running;
    expect(order).toEqual(["scan A", "stop answered", "scan B"]);
  });

  it("leaving for no folder stops the scan and starts none", async () => {
    const { backend, scanned, end } = scans();
    usePeople.getState().follow("A");
    const running = usePeople.getState().findPeople(noScope);
    usePeople.getState().follow(null);
    expect(backend.of("faces_cancel")).toHaveLength(1);
    end("A");
    await running;
    expect(scanned()).toEqual(["A"]);
    expect(usePeople.getState().scanning).toBe(null);
  });
});
