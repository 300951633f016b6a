import { describe, expect, it } from "vitest";
import type { FileEntry, FolderListing } from "../src/api/types";
import { photoEntry } from "./entries";
import { afterListing, moveToFront, parseRecent, pathFromDrop } from "../src/home/recent";
import { buildEntries, sortEntries } from "../src/grid/entries";
import { formatBytes, formatDuration, formatLabel, pendingRotation } from "../src/grid/format";
import { gridLayout } from "../src/grid/layout";
import { rangeKeys } from "../src/grid/useSelection";
import { arrowTarget } from "../src/grid/arrows";
import { folderSummary } from "../src/browser/folderSummary";
import type { BrowserEntry } from "../src/grid/entries";
import { pickHandlers } from "../src/grid/PhotoGrid";

describe("formats", () => {
  it.each([
    [999, "999 B"],
    [1000, "1 KB"],
    [1500, "2 KB"],
    [999_999, "1000 KB"],
    [1_000_000, "1 MB"],
    [1_234_567, "1.23 MB"],
    [12_345_678, "12.3 MB"],
    [1_500_000_000, "1.5 GB"],
  ])("formatBytes(%d) is %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [0, "0:00"],
    [61_400, "1:01"],
    [3_725_000, "1:02:05"],
    [-5, "0:00"],
  ])("formatDuration(%d) is %s", (ms, text) => expect(formatDuration(ms)).toBe(text));

  it("labels a RAW with its JPEG once per word", () => expect(formatLabel(["CR3", "JPEG", "jpg"])).toBe("RAW+JPG"));
  it("turns by what is still pending", () => expect(pendingRotation(90, 180)).toBe(270));
});

describe("grid layout", () => {
  it.each([
    [1000, 240, { columns: 4, cardWidth: 247, thumbHeight: 165, rowHeight: 197 }],
    [1000, 120, { columns: 8 }],
    [100, 240, { columns: 1, cardWidth: 100 }],
  ])("%dpx wide with cards of at least %dpx", (w, min, expected) => expect(gridLayout(w, min)).toMatchObject(expected));
});

const file = (id: string, name: string, extra: Partial<FileEntry> = {}): FileEntry =>
  photoEntry({ asset_id: id, name, path: `/p/${name}`, size_bytes: 10, ...extra });
const listing = (files: FileEntry[], folders: string[] = []): FolderListing => ({
  root_id: "r",
  path: "/p",
  crumbs: [],
  folders: folders.map((n) => ({ name: n, path: `/p/${n}`, has_subfolders: false })),
  files,
  volume: null,
});
const names = (l: FolderListing, key: "name" | "size" | "capture", dir: "asc" | "desc" = "asc") =>
  sortEntries(buildEntries(l), { key, dir }).map((e) => e.name);

describe("sorting", () => {
  it("orders digit runs by value and ignores case", () => {
    expect(names(listing([file("a", "img10"), file("b", "IMG9"), file("c", "img2")]), "name")).toEqual(["img2", "IMG9", "img10"]);
  });
  it("keeps folders first in name order and equal files in listing order", () => {
    const l = listing([file("a", "a", { size_bytes: 5 }), file("b", "b", { size_bytes: 9 }), file("c", "c", { size_bytes: 5 })], ["zeta", "alpha"]);
    expect(names(l, "size", "desc")).toEqual(["alpha", "zeta", "b", "a", "c"]);
  });
  it("sorts a file without capture time by its modification time", () => {
    const l = listing([file("a", "a", { capture_time: 50 }), file("b", "b", { modified_at: 20 })]);
    expect(names(l, "capture")).toEqual(["b", "a"]);
  });
});

describe("selection range", () => {
  it("takes only selectable keys between a folder anchor and a file", () => {
    const keys = ["d:/x", "d:/y", "f:1", "f:2", "f:3"];
    expect(rangeKeys(keys, new Set(["f:1", "f:2", "f:3"]), "d:/x", "f:2")).toEqual(["f:1", "f:2"]);
  });
});

describe("recent folders", () => {
  const e = (path: string, files: number | null = null, openedAt = 1) => ({ path, files, openedAt });
  it("moves an opened folder to the front without duplicating it and keeps at most 8", () => {
    const list = Array.from({ length: 8 }, (_, i) => e(`/r${i}`));
    const next = moveToFront(list, "/r5", 99);
    expect(next.map((x) => x.path)).toEqual(["/r5", "/r0", "/r1", "/r2", "/r3", "/r4", "/r6", "/r7"]);
    expect(moveToFront(list, "/new", 99).map((x) => x.path)).not.toContain("/r7");
  });
  it("updates a listed folder's count in place and leaves subfolders out", () => {
    const list = [e("/a", 3, 5), e("/b", 2, 6)];
    expect(afterListing(list, "/b", false, 4, 99)).toEqual([e("/a", 3, 5), e("/b", 4, 6)]);
    expect(afterListing(list, "/b/sub", false, 4, 99)).toBeNull();
    expect(afterListing(list, "/b", true, 2, 99)?.[0]).toEqual(e("/b", 2, 99));
  });
  it("reads broken storage as an empty list, or the last path", () => {
    expect(parseRecent("{", null, 1)).toEqual([]);
    expect(parseRecent('[{"path":3,"openedAt":1},{"path":"/x","openedAt":2}]', null, 1)).toEqual([e("/x", null, 2)]);
    expect(parseRecent("[]", "/last", 7)).toEqual([e("/last", null, 7)]);
  });
  it.each([
    ["file:///home/ann/My%20Shoot/\r\n", "", "/home/ann/My Shoot"],
    ["", "hello\nfile:///srv/a", "/srv/a"],
    ["", "just text", null],
  ])("finds the dropped path in %j / %j", (uris, plain, path) => expect(pathFromDrop(uris, plain)).toBe(path));
});

describe("folder summary", () => {
  it("counts photos and videos, sums sizes, spans capture times and lists cameras once", () => {
    const s = folderSummary([
      file("a", "a", { capture_time: 30, camera: "Z" }),
      file("b", "b", { kind: "video", capture_time: 10, camera: "A" }),
      file("c", "c", { camera: "Z" }),
    ]);
    expect(s).toEqual({ photos: 2, videos: 1, bytes: 30, from: 10, to: 30, cameras: ["A", "Z"] });
  });
});

describe("arrow keys in the grid", () => {
  // Three columns, two folders and five files: d1 d2 | f1 f2 f3 / f4 f5
  const l = listing([file("1", "f1"), file("2", "f2"), file("3", "f3"), file("4", "f4"), file("5", "f5")], ["d1", "d2"]);
  const entries = sortEntries(buildEntries(l), { key: "name", dir: "asc" });
  const at = (name: string) => entries.findIndex((e) => e.name === name);
  it.each([
    ["d2", "ArrowDown", "f1"],
    ["f1", "ArrowDown", "f4"],
    ["f2", "ArrowUp", "d2"],
    ["f4", "ArrowUp", "f1"],
    ["d1", "ArrowUp", null],
    ["f5", "ArrowRight", "f5"],
    ["f3", "ArrowDown", "f5"],
  ] as const)("from %s, %s goes to %s", (from, key, to) => {
    const next = arrowTarget(entries, at(from), key, "grid", 3);
    expect(next === null ? null : entries[next].name).toBe(to);
  });
  it.each([
    ["d1", "ArrowDown", "d2"],
    ["d2", "ArrowDown", "f1"],
    ["f1", "ArrowUp", "d2"],
    ["f5", "ArrowDown", "f5"],
    ["d1", "ArrowLeft", "d1"],
  ] as const)("in the list, from %s, %s goes to %s", (from, key, to) => {
    const next = arrowTarget(entries, at(from), key, "list", 3);
    expect(next === null ? null : entries[next].name).toBe(to);
  });
  it("goes from a folder to the last entry when there are only folders", () => {
    const only = sortEntries(buildEntries(listing([], ["a", "b", "c"])), { key: "name", dir: "asc" });
    expect(arrowTarget(only, 0, "ArrowDown", "grid", 3)).toBe(2);
    expect(arrowTarget(only, 2, "ArrowUp", "grid", 3)).toBeNull();
  });
  it("starts at the first entry when nothing is focused", () => {
    expect(arrowTarget(entries, -1, "ArrowDown", "grid", 3)).toBe(0);
    expect(arrowTarget(entries, -1, "ArrowUp", "list", 3)).toBeNull();
  });
});

describe("giving an entry the focus", () => {
  const entry = { key: "f:a", kind: "file", name: "a", file: {} } as unknown as BrowserEntry;
  const press = (over: Partial<React.MouseEvent> = {}) => ({ button: 0, shiftKey: false, metaKey: false, ctrlKey: false, ...over }) as React.MouseEvent;
  const picks = (inSelection: boolean, run: (h: ReturnType<typeof pickHandlers>) => void) => {
    const seen: { key: string; meta: boolean; shift: boolean }[] = [];
    run(pickHandlers(entry, inSelection, (e, mods) => seen.push({ key: e.key, ...mods })));
    return seen;
  };

  // A key can reach the page between the press and the click: the press alone must leave the entry focused.
  it("focuses at a plain press, before its click comes", () => {
    expect(picks(false, (h) => h.onMouseDown(press()))).toEqual([{ key: "f:a", meta: false, shift: false }]);
  });

  it.each([
    ["another button", press({ button: 2 }), false],
    ["with Shift, which the click ranges with", press({ shiftKey: true }), false],
    ["with Ctrl, which the click toggles with", press({ ctrlKey: true }), false],
    ["on an entry of a wider selection, which a drag takes whole", press(), true],
  ] as const)("leaves the focus to the click for a press %s", (_, event, inSelection) => {
    expect(picks(inSelection, (h) => h.onMouseDown(event))).toEqual([]);
    expect(picks(inSelection, (h) => h.onClick(event))).toHaveLength(1);
  });
});
