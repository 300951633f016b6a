// The finish sheet's sums: what Apply counts, what the browser's menu counts, what is sent as rename settings,
// the toast after a run, why photos failed and what an undo took back, in both languages.
import { describe, expect, it } from "vitest";
import {
  appliedToast,
  applyCount,
  changeCount,
  failureLines,
  keptText,
  refusedLines,
  renameConfig,
  resultCount,
  sample,
  sectionName,
  sectionsAfterUndo,
  undoLines,
  type Choices,
  type FinishPlan,
  type FinishResult,
  type SectionUndo,
} from "../src/finish/finishTypes";
import { translate } from "../src/i18n/translate";

const photo = (id: string) => ({ asset_id: id, filename: `${id}.jpg` });
const plan: FinishPlan = {
  rotate: [{ ...photo("a"), clockwise: 90, reason: null }, { ...photo("b"), clockwise: 180, reason: null }],
  reject: [photo("c")],
  restore: [photo("d")],
  rename: [{ asset_id: "a", from: "a.jpg", to: "Trip_0001.jpg" }, { asset_id: "e", from: "e.jpg", to: "Trip_0002.jpg" }],
  missing: [],
  rotate_refused: [],
  marks: [photo("a"), photo("f"), photo("g")],
  marks_refused: [],
  marks_skipped: [],
  marks_unchanged: 0,
  unreviewed: 0,
  last_run: null,
};
const all: Choices = { rotate: true, move: true, rename: true, marks: false, template: "name", name: "Trip" };

describe("change count follows the choices", () => {
  it.each<[Partial<Choices>, number]>([
    [{}, 6],
    [{ rotate: false }, 4],
    [{ move: false }, 4],
    [{ rename: false }, 4],
    [{ rotate: false, move: false, rename: false }, 0],
    [{ rotate: false, move: false, rename: false, marks: true }, 3],
  ])("%j gives %d", (patch, count) => expect(changeCount(plan, { ...all, ...patch })).toBe(count));
  it("is 0 without a plan", () => expect(changeCount(null, all)).toBe(0));
});

describe("the browser's apply count counts each photo once", () => {
  it("a photo turned and restored counts once", () =>
    expect(applyCount({ ...plan, restore: [photo("a")] })).toBe(3));
});

describe("rename settings", () => {
  it.each<[Partial<Choices>, unknown]>([
    [{ rename: false }, null],
    [{ name: "  Wedding " }, { template: { type: "SessionNumber" }, session_name: "Wedding", start_number: 1 }],
    [{ name: "   " }, { template: { type: "SessionNumber" }, session_name: "Shoot", start_number: 1 }],
    [{ template: "date" }, { template: { type: "DateNumber" }, session_name: "Trip", start_number: 1 }],
  ])("%j sends %j", (patch, sent) => expect(renameConfig({ ...all, ...patch }, "Shoot")).toEqual(sent));
});

describe("samples of file names", () => {
  it.each<[string[], string]>([
    [[], ""],
    [["a", "b", "c"], "a, b, c"],
    [["a", "b", "c", "d"], "a, b, c, …"],
  ])("%j shows %s", (names, shown) => expect(sample(names)).toBe(shown));
});

describe("the toast after a run", () => {
  const result: FinishResult = {
    run_id: "r",
    cancelled: false,
    sections: [
      { section: "rotate", operation_id: "1", done: 2, failed: 0, not_reached: 0, skipped: 0 },
      { section: "reject", operation_id: "2", done: 0, failed: 1, not_reached: 0, skipped: 0 },
      { section: "rename", operation_id: "3", done: 5, failed: 0, not_reached: 0, skipped: 0 },
    ],
  };
  it("lists the sections that did something, in the run's order", () => {
    const en = (key: string, params?: Record<string, string | number>) => translate("en", key, params);
    expect(appliedToast(result, en)).toBe("Applied: 2 turned, 5 renamed");
    const uk = (key: string, params?: Record<string, string | number>) => translate("uk", key, params);
    expect(appliedToast(result, uk)).toBe("Застосовано: повернуто 2, перейменовано 5");
  });
  it("says nothing when no section did anything", () =>
    expect(appliedToast({ ...result, sections: [{ section: "reject", operation_id: null, done: 0, failed: 2, not_reached: 0, skipped: 0 }] }, (k) => k)).toBeNull());
});

describe("why photos failed and what an undo took back", () => {
  const en = (key: string, params?: Record<string, string | number>) => translate("en", key, params);
  const uk = (key: string, params?: Record<string, string | number>) => translate("uk", key, params);
  const noTag = { filename: "IMG_5.JPG", message: "File has no EXIF orientation tag to update" };

  it.each<[number, string[]]>([
    [0, []],
    [1, ["IMG_5.JPG: File has no EXIF orientation tag to update"]],
    [5, [...Array<string>(3).fill("IMG_5.JPG: File has no EXIF orientation tag to update"), "and 2 more"]],
  ])("%d failures give their reasons", (n, lines) => expect(failureLines(Array<typeof noTag>(n).fill(noTag), en)).toEqual(lines));

  it("an undo says per section what it put back, and what it could not with the reason", () => {
    const undone: SectionUndo[] = [
      { section: "rename", reverted: 6, failed: 0, errors: [] },
      { section: "rotate", reverted: 1, failed: 1, errors: ["/s/IMG_2.JPG: Orientation was changed after the fix; left as is"] },
      { section: "reject", reverted: 0, failed: 0, errors: [] },
    ];
    expect(undoLines(undone, en)).toEqual([
      "Rename: 6 files put back",
      "Rotate: 1 file put back",
      "1 file could not be put back",
      "/s/IMG_2.JPG: Orientation was changed after the fix; left as is",
      "To Rejected/: nothing was left to put back",
    ]);
    expect(undoLines(undone.slice(0, 1), uk)).toEqual(["Перейменування: відновлено 6 файлів"]);
  });

  // The stars' photos without a file editors read are counted apart, in the section's own words.
  it.each<["en" | "uk", string, string]>([
    ["en", "Stars and labels for editors", "12 · skipped: 3"],
    ["uk", "Зірки й мітки для редакторів", "12 · пропущено: 3"],
  ])("%s: the stars' section is named %s and reads %s", (lang, name, text) => {
    const tr = (key: string, params?: Record<string, string | number>) => translate(lang, key, params);
    expect(sectionName("marks", null, tr)).toBe(name);
    expect(resultCount({ section: "marks", operation_id: "1", done: 12, failed: 0, not_reached: 0, skipped: 3 }, tr)).toBe(text);
  });

  // A crash's cut-off photos are not counted failed: a photographer reads "failed" as "look at it".
  it.each<["en" | "uk", number, number, string]>([
    ["en", 0, 0, "41"],
    ["en", 1, 0, "41 · failed: 1"],
    ["en", 0, 102, "41 · not reached: 102"],
    ["en", 2, 102, "41 · failed: 2 · not reached: 102"],
    ["uk", 2, 102, "41 · не вдалося: 2 · не дійшла черга: 102"],
  ])("%s: a section with %d failed and %d not reached reads %s", (lang, failed, notReached, text) => {
    const section = { section: "rotate" as const, operation_id: "1", done: 41, failed, not_reached: notReached, skipped: 0, failures: Array<typeof noTag>(failed).fill(noTag) };
    expect(resultCount(section, (key, params) => translate(lang, key, params))).toBe(text);
  });

  const shared = (name: string, other: string) => ({ asset_id: name, filename: name, message: `This file is also photo ${other} of this shoot: turning one would turn both` });
  it.each<["en" | "uk", FinishPlan["rotate_refused"], string[]]>([
    ["en", [], []],
    ["en", [shared("IMG_1.JPG", "IMG_2.JPG")], ["1 photo will not be turned:", "IMG_1.JPG: This file is also photo IMG_2.JPG of this shoot: turning one would turn both"]],
    [
      "uk",
      [shared("IMG_1.JPG", "IMG_2.JPG"), shared("IMG_2.JPG", "IMG_1.JPG")],
      [
        "2 фото не буде повернуто:",
        "IMG_1.JPG: This file is also photo IMG_2.JPG of this shoot: turning one would turn both",
        "IMG_2.JPG: This file is also photo IMG_1.JPG of this shoot: turning one would turn both",
      ],
    ],
  ])("%s: turns the finish refuses are said with their reasons", (lang, refused, lines) =>
    expect(refusedLines(refused, (key, params) => translate(lang, key, params))).toEqual(lines));

  const result: FinishResult = {
    run_id: "r",
    cancelled: false,
    sections: [
      { section: "rotate", operation_id: "1", done: 2, failed: 1, not_reached: 0, skipped: 0, failures: [noTag] },
      { section: "reject", operation_id: "2", done: 1, failed: 0, not_reached: 0, skipped: 0, failures: [] },
      { section: "rename", operation_id: "3", done: 5, failed: 0, not_reached: 0, skipped: 0, failures: [] },
    ],
  };
  const names = (sections: FinishResult["sections"]) => sections.map((s) => s.section);
  it.each<[string, "rotate" | "reject" | "rename" | null, SectionUndo[], string[]]>([
    ["one section undone whole goes", "rotate", [{ section: "rotate", reverted: 2, failed: 0 }], ["reject", "rename"]],
    ["a section that failed to undo a file stays", "rotate", [{ section: "rotate", reverted: 1, failed: 1 }], ["rotate", "reject", "rename"]],
    [
      "all undone, a section with nothing to take back included, leaves nothing",
      null,
      [
        { section: "rename", reverted: 5, failed: 0 },
        { section: "reject", reverted: 1, failed: 0 },
        { section: "rotate", reverted: 0, failed: 0 },
      ],
      [],
    ],
    ["all undone but one file leaves its section", null, [{ section: "rename", reverted: 4, failed: 1 }], ["rename"]],
  ])("%s", (_, section, undone, left) => expect(names(sectionsAfterUndo(result, section, undone))).toEqual(left));
});

describe("where kept photos stay, as the sheet names it", () => {
  const tr = (language: "en" | "uk") => (key: string, params?: Record<string, string | number>) => translate(language, key, params);
  // An import shoot keeps its photos in Photos/; a folder shoot in its folder itself, which has no Photos/.
  it.each<["en" | "uk", string | null, string[]]>([
    ["en", null, ["Rename 6 photos in Photos/", "Move 1 photo no longer rejected back to Photos/", "2 unreviewed photos stay in Photos/ and are renamed as kept", "Back to Photos/"]],
    ["en", "Trip", ["Rename 6 photos in Trip/", "Move 1 photo no longer rejected back to Trip/", "2 unreviewed photos stay in Trip/ and are renamed as kept", "Back to Trip/"]],
    ["uk", "Trip", ["Перейменувати 6 фото в Trip/", "Повернути 1 фото, яке більше не відхилене, до Trip/", "2 непереглянутих фото лишаються в Trip/ і перейменовуються як залишені", "Назад до Trip/"]],
  ])("%s, folder %s", (language, folder, texts) => {
    const t = tr(language);
    expect([
      keptText("renameTitle", folder, t, { count: 6 }),
      keptText("restoreTitle", folder, t, { count: 1 }),
      keptText("unreviewedInfo", folder, t, { count: 2 }),
      sectionName("restore", folder, t),
    ]).toEqual(texts);
  });

  it("an undo of a folder shoot's restore names the folder", () =>
    expect(undoLines([{ section: "restore", reverted: 1, failed: 0, errors: [] }], tr("en"), "Trip")).toEqual(["Back to Trip/: 1 file put back"]));
});
