// Numbers and units in the page's language, and the recent list read back from storage someone else wrote.
import { describe, expect, it } from "vitest";
import { exposureParts } from "../src/browser/DetailsInspector";
import {
  formatAperture,
  formatBytes,
  formatDate,
  formatFocalLength,
  formatFrameRate,
  formatShutter,
  megapixels,
  nameParts,
} from "../src/grid/format";
import { parseRecent } from "../src/home/recent";
import type { Language } from "../src/i18n/types";

describe("numbers and units follow the language", () => {
  it.each<[number, Language, string]>([
    [999, "en", "999 B"],
    [999, "uk", "999 Б"],
    [1000, "uk", "1 КБ"],
    [999_999, "en", "1000 KB"],
    [999_999, "uk", "1000 КБ"],
    [7_910_000, "en", "7.91 MB"],
    [7_910_000, "uk", "7,91 МБ"],
    [12_345_678, "uk", "12,3 МБ"],
    [9_996_000, "en", "10 MB"],
    [1_500_000_000, "uk", "1,5 ГБ"],
    [2e18, "en", "2000 PB"],
  ])("formatBytes(%d, %s) is %s", (n, language, text) => expect(formatBytes(n, language)).toBe(text));

  it.each<[string, Language, string]>([
    ["22 mm", "uk", "22 мм"],
    ["22 mm", "en", "22 mm"],
    ["17.5 mm", "uk", "17,5 мм"],
    ["odd text", "uk", "odd text"],
  ])("focal length %j in %s reads %j", (text, language, shown) => expect(formatFocalLength(text, language)).toBe(shown));

  it("writes aperture, shutter, megapixels and frame rate with the locale's decimal sign", () => {
    expect(formatAperture("f/2.8", "uk")).toBe("f/2,8");
    expect(formatAperture("f/2.8", "en")).toBe("f/2.8");
    expect(formatShutter("0.5", "uk")).toBe("0,5");
    expect(formatShutter("1/250", "uk")).toBe("1/250");
    expect(megapixels(6000, 4000, "uk")).toBe("24");
    expect(megapixels(3000, 2100, "uk")).toBe("6,3");
    expect(formatFrameRate(29.97, "uk")).toBe("29,97 кадр/с");
    expect(formatFrameRate(25, "en")).toBe("25 fps");
    expect(exposureParts({ aperture: "f/1.8", shutter_speed: "1/250", iso: 400, focal_length: "50 mm" } as never, "uk")).toEqual([
      "f/1,8",
      "1/250",
      "ISO 400",
      "50 мм",
    ]);
  });

  it("writes a time no date can show as nothing instead of throwing", () => {
    expect(formatDate(1e300, "en")).toBe("");
    expect(formatDate(Number.NaN, "uk")).toBe("");
    expect(formatDate(Date.UTC(2026, 5, 14, 12), "en")).toBe("Jun 14, 2026");
  });
});

describe("stored recent folders", () => {
  it.each([
    ["a date far out of range", '[{"path":"/a","openedAt":1e300,"files":1},{"path":"/b","openedAt":5,"files":2}]', [{ path: "/b", openedAt: 5, files: 2 }]],
    ["a date that is not a number", '[{"path":"/a","openedAt":"x"},{"path":"/b","openedAt":-1e16}]', []],
    ["an empty path", '[{"path":"","openedAt":3}]', []],
    ["a broken file count", '[{"path":"/c","openedAt":3,"files":-2},{"path":"/d","openedAt":4,"files":1.5}]', [
      { path: "/c", openedAt: 3, files: null },
      { path: "/d", openedAt: 4, files: null },
    ]],
    ["entries that are not objects", '[null, 7, "x", {"path":"/e","openedAt":0}]', [{ path: "/e", openedAt: 0, files: null }]],
  ])("drops or mends %s", (_what, raw, expected) => expect(parseRecent(raw, null, 1)).toEqual(expected));

  it("keeps what it keeps showable", () => {
    for (const e of parseRecent('[{"path":"/a","openedAt":1e300},{"path":"/b","openedAt":8.64e15}]', null, 1))
      expect(() => new Intl.DateTimeFormat("en-US").format(new Date(e.openedAt))).not.toThrow();
  });
});

describe("nameParts", () => {
  it.each([
    ["ORIENTATION_LONG_0001.JPG", "ORIENTATION_LONG_", "0001.JPG"],
    ["IMG_0001.jpeg", "IMG_", "0001.jpeg"],
    ["scan.tiff", "", "scan.tiff"],
    ["ab.c", "", "ab.c"],
    ["README", "RE", "ADME"],
    [".hidden_file_name", ".hidden_file_", "name"],
    ["archive.backup.2024", "archive.ba", "ckup.2024"],
    ["notes.markdown", "notes.mark", "down"],
    ["", "", ""],
  ])("%s gives way at %j and keeps %j", (name, head, tail) => {
    expect(nameParts(name)).toEqual({ head, tail });
  });
});
