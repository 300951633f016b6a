import { describe, expect, it } from "vitest";
import type { PersonSummary } from "../src/api/types";
import type { BrowserEntry } from "../src/grid/entries";
import { filterByPeople, mergeTarget } from "../src/people/useBrowserPeople";
import { panelVisible, personName } from "../src/people/usePeople";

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
