import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import type { FileEntry, ReviewItem } from "../src/api/types";
import { photoEntry } from "./entries";
import type { BrowserEntry } from "../src/grid/entries";
import { emptyFilters, filterOptions, localDay, passesFilters, type SearchFilters } from "../src/search/filters";
import { matchSearch, orderByRanked } from "../src/search/match";
import { packHint, type PackStatus } from "../src/search/modelPackStore";
import { compileVocabulary, normalize, parseQuery, testPredicate, testScene, type Predicate, type Taxonomy } from "../src/search/query";

// The taxonomy the backend bundles, read as the page receives it from ai_taxonomy.
const taxonomy = JSON.parse(readFileSync(resolve(__dirname, "../../libs/ai/data/taxonomy.json"), "utf8")) as Taxonomy;
const vocabulary = compileVocabulary(taxonomy);
const parse = (text: string) => parseQuery(text, vocabulary);

const file = (id: string, over: Partial<FileEntry> = {}): FileEntry =>
  photoEntry({ asset_id: id, name: `${id}.jpg`, path: `/shoot/${id}.jpg`, size_bytes: 1000, ...over });
const review = (id: string, over: Partial<ReviewItem> = {}, hints: ReviewItem["hints"] = { analyzed: true, face_count: 0 }): ReviewItem => ({
  asset_id: id,
  filename: `${id}.jpg`,
  decision: "unreviewed",
  rating: 0,
  color_label: "none",
  rotation_intent: 0,
  rotation_applied: 0,
  hints,
  ...over,
});
const fileEntry = (f: FileEntry, r?: ReviewItem): BrowserEntry => ({ key: `f:${f.asset_id}`, kind: "file", name: f.name, file: f, review: r });
const folderEntry = (name: string): BrowserEntry => ({ key: `d:/shoot/${name}`, kind: "folder", name, folder: { name, path: `/shoot/${name}`, has_subfolders: false } });

describe("normalize", () => {
  it.each([
    ["Café", "cafe"],
    ["Йосип", "иocип"],
    ["Її", "ii"],
    ["ТАХІ", "taxi"],
    ["KABA КАВА", "kaba kaba"],
    ["Готель HOTEL", "гoteль hotel"],
    ["п’ять", "п'яtь"],
    ["пʼять", "п'яtь"],
    ["п`ять", "п'яtь"],
    ["ÉCOLE", "ecole"],
  ])("%s reads as %s", (text, want) => expect(normalize(text)).toBe(want));
});

// The index's own table: the page narrows by these words before the backend answers, so they must be the words the
// index finds the same photo by (its C++ tests read the same file).
const shared = JSON.parse(readFileSync(resolve(__dirname, "../../libs/core/tests/data/search_words.json"), "utf8")) as {
  cases: { text: string; words: string[] }[];
};

describe("normalize, as the word index reads", () => {
  it.each(shared.cases.map((c) => [c.text, c.words] as const))("%s gives %j", (text, words) =>
    expect(normalize(text).split(/\s+/).filter(Boolean)).toEqual(words),
  );
});

const faces = (min: number, max: number | null): Predicate => ({ kind: "faces", min, max });

describe("parseQuery: face counts and hints", () => {
  it.each<[string, Predicate[], string[]]>([
    ["3 людей", [faces(3, 3)], []],
    ["три людини", [faces(3, 3)], []],
    ["3 faces", [faces(3, 3)], []],
    ["3 особи", [faces(3, 3)], []],
    ["3faces", [faces(3, 3)], []],
    ["3+ faces", [faces(3, null)], []],
    ["3 + людей", [faces(3, null)], []],
    ["більше 3", [faces(4, null)], []],
    ["більше 3 людей", [faces(4, null)], []],
    ["at least 3", [faces(4, null)], []],
    ["щонайменше три особи", [faces(4, null)], []],
    ["more than a single face", [faces(2, null)], []],
    ["3 люди", [faces(1, null)], ["3"]],
    ["п’ять облич", [faces(5, 5)], []],
    ["девʼять людей", [faces(9, 9)], []],
    ["пейзаж", [faces(0, 0)], []],
    ["no people", [faces(0, 0)], []],
    ["closed eyes", [{ kind: "eyes" }], []],
    ["заплющені очі", [{ kind: "eyes" }], []],
    ["розмиті", [{ kind: "blur" }], []],
    ["blurry", [{ kind: "blur" }], []],
    ["групове", [faces(3, null)], []],
    ["портрет", [faces(1, 1)], []],
    ["couple", [faces(2, 2)], []],
    ["with people", [faces(1, null)], []],
    ["blurry portraits", [{ kind: "blur" }, faces(1, 1)], []],
  ])("%s", (text, predicates, tokens) => {
    const q = parse(text);
    expect(q.predicates).toEqual(predicates);
    expect(q.tokens).toEqual(tokens);
  });

  it("needs the word to stand alone: letters or digits around it are part of another word", () => {
    expect(parse("blurryness").predicates).toEqual([]);
    expect(parse("13 faces").predicates).toEqual([faces(13, 13)]);
    expect(parse("portrait2").predicates).toEqual([]);
  });
});

describe("parseQuery: scenes, synonyms and stop words", () => {
  it("reads собака в парку as the dog group and the park tag, leaving no tokens", () => {
    const q = parse("собака в парку");
    expect(q.scenes.map((s) => s.tags)).toEqual([["dog"], ["park"]]);
    expect(q.tokens).toEqual([]);
  });

  it.each([
    ["кішки", "cat"],
    ["zebra", null],
    ["весільна сукня", "wedding_dress"],
    ["birthday", "birthday"],
    ["birthdays", "birthday"],
    ["фотосесії", "photoshoot"],
    ["парасольки", "umbrella"],
    ["golden hour", "golden_hour"],
    ["сім'ї", "family"],
    ["сімʼя", "family"],
  ])("%s names the tag %s", (text, tag) => {
    const tags = parse(text).scenes.flatMap((s) => s.tags);
    if (tag === null) expect(tags).toEqual([]);
    else expect(tags).toContain(tag);
  });

  it("tries phrases of more words first", () => {
    const q = parse("сонцезахисні окуляри");
    // The glasses group would take "окуляри" alone; the two-word synonym is not reached then, so both read as glasses.
    expect(q.scenes.flatMap((s) => s.tags)).toContain("sunglasses");
    expect(q.tokens).toEqual(["сонцезахисні"].map(normalize));
  });

  it("keeps stop words when nothing was recognised, and drops them when something was", () => {
    expect(parse("in the studio").tokens).toEqual([]);
    expect(parse("in the car").tokens).toEqual([]);
    expect(parse("olena in kyiv").tokens).toEqual(["olena", "in", "kyiv"]);
    expect(parse("на пляжі з олею").tokens).toEqual(["oлeю"]);
  });

  it("turns a scene group into labels and tags, and the text group into any recognised text", () => {
    const q = parse("document");
    expect(q.scenes).toHaveLength(1);
    expect(testScene(q.scenes[0], review("a", {}, { analyzed: true, text: "Invoice 42" }))).toBe(true);
    expect(testScene(q.scenes[0], review("a", {}, { analyzed: true, text: "" }))).toBe(false);
  });
});

describe("tests on review items", () => {
  it.each([
    ["an analysed photo", { analyzed: true, face_count: 3 }, true],
    ["a photo not analysed", { analyzed: false, face_count: 3 }, false],
    ["an unreadable photo", { analyzed: true, unreadable: true, face_count: 3 }, false],
  ])("a face count holds only for %s", (_, hints, want) => expect(testPredicate(faces(3, 3), review("a", {}, hints))).toBe(want));

  it("finds landscapes among analysed photos only", () => {
    const q = parse("пейзаж");
    expect(testPredicate(q.predicates[0], review("a", {}, { analyzed: true, face_count: 0 }))).toBe(true);
    expect(testPredicate(q.predicates[0], review("a", {}, { analyzed: false }))).toBe(false);
    expect(testPredicate(q.predicates[0], undefined)).toBe(false);
  });

  it("a phrase also holds when the photo's text has its words", () => {
    const q = parse("golden hour");
    expect(q.scenes).toHaveLength(1);
    expect(testScene(q.scenes[0], review("a", {}, { analyzed: true, text: "GOLDEN\nHOUR cafe" }))).toBe(true);
    expect(testScene(q.scenes[0], review("a", {}, { analyzed: true, text: "Golden cafe, happy hour" }))).toBe(false);
    expect(testScene(q.scenes[0], review("a", {}, { analyzed: true, tags: ["golden_hour"] }))).toBe(true);
    expect(testScene(q.scenes[0], review("a", {}, { analyzed: true, tags: ["sunset"] }))).toBe(false);
  });
});

describe("matchSearch", () => {
  const dog = fileEntry(file("dog"), review("dog", {}, { analyzed: true, face_count: 0, tags: ["dog"] }));
  const trio = fileEntry(file("trio", { camera: "Canon EOS R5" }), review("trio", {}, { analyzed: true, face_count: 3 }));
  const unanalysed = fileEntry(file("parkrun", { name: "parkrun dog.jpg" }));
  const raw = fileEntry(file("raw", { formats: ["CR3"], name: "IMG_1.CR3" }), review("raw", {}, { analyzed: true, face_count: 1, text: "Київ 2024" }));
  const folder = folderEntry("dog days");
  const all = [folder, dog, trio, unanalysed, raw];
  const ids = (es: BrowserEntry[]) => es.map((e) => (e.kind === "file" ? e.file.asset_id : e.name));

  it.each<[string, Set<string> | null, string[]]>([
    ["", null, ["dog days", "dog", "trio", "parkrun", "raw"]],
    // A scene: the tagged photo, and the unanalysed one whose name has every word; never the folder.
    ["dog", null, ["dog", "parkrun"]],
    ["собака", null, ["dog"]],
    ["3 faces", null, ["trio"]],
    ["3 faces canon", null, ["trio"]],
    ["3 faces", new Set(["dog"]), ["trio"]],
    ["canon", null, ["trio"]],
    ["raw", null, ["raw"]],
    ["київ", null, ["raw"]],
    ["dog", new Set(["trio"]), ["dog", "trio", "parkrun"]],
    ["days", null, ["dog days"]],
  ])("%s (found %s) keeps %s", (text, found, want) => expect(ids(matchSearch(all, text, found, vocabulary))).toEqual(want));

  it("never keeps a folder for a face count or a scene", () => {
    expect(ids(matchSearch([folderEntry("3 faces"), folderEntry("dog")], "dog", null, vocabulary))).toEqual([]);
    expect(ids(matchSearch([folderEntry("3 faces")], "3 faces", null, vocabulary))).toEqual([]);
  });

  it("orders by the meaning ranks, folders first and unranked files after in their order", () => {
    const ordered = orderByRanked([dog, folder, trio, unanalysed, raw], ["raw", "dog"]);
    expect(ids(ordered)).toEqual(["dog days", "raw", "dog", "trio", "parkrun"]);
  });
});

describe("filters", () => {
  const pair = file("pair", { formats: ["CR3", "JPG"], has_raw: true, is_pair: true, camera: "Nikon Z6", capture_time: new Date(2024, 5, 1, 23, 30).getTime() });
  const rawOnly = file("raw", { formats: ["CR3"], has_raw: true, camera: "Canon R5" });
  const jpeg = file("jpeg", { formats: ["JPEG"] });
  const video = file("video", { kind: "video", formats: ["MP4"] });
  const with_ = (over: Partial<SearchFilters>): SearchFilters => ({ ...emptyFilters(), ...over });

  it.each<[string, Partial<SearchFilters>, FileEntry, ReviewItem | undefined, boolean]>([
    ["jpeg keeps a pair", { types: ["jpeg"] }, pair, undefined, true],
    ["raw keeps a pair", { types: ["raw"] }, pair, undefined, true],
    ["jpeg drops a RAW alone", { types: ["jpeg"] }, rawOnly, undefined, false],
    ["JPEG spelled long is a jpeg", { types: ["jpeg"] }, jpeg, undefined, true],
    ["video", { types: ["video", "pair"] }, video, undefined, true],
    ["ratings 2 and 4 keep two stars", { ratings: ["4", "2"] }, jpeg, review("jpeg", { rating: 2 }), true],
    ["ratings 2 and 4 drop one star", { ratings: ["2", "4"] }, jpeg, review("jpeg", { rating: 1 }), false],
    ["no review item is unreviewed", { decisions: ["unreviewed"] }, jpeg, undefined, true],
    ["no review item has no colour", { colors: ["red"] }, jpeg, undefined, false],
    ["camera", { cameras: ["Nikon Z6"] }, pair, undefined, true],
    ["no camera fails a camera filter", { cameras: ["Nikon Z6"] }, jpeg, undefined, false],
    ["the local capture day", { days: ["2024-06-01"] }, pair, undefined, true],
    ["no capture time fails a day filter", { days: ["2024-06-01"] }, jpeg, undefined, false],
    ["rotation differs from the intent", { ai: ["rotation"] }, jpeg, review("jpeg", {}, { suggested_rotation: 90 }), true],
    ["rotation already chosen", { ai: ["rotation"] }, jpeg, review("jpeg", { rotation_intent: 90 }, { suggested_rotation: 90 }), false],
    ["similar frames", { ai: ["blurry", "similar"] }, jpeg, review("jpeg", {}, { stack: { size: 3, is_best: false } }), true],
    ["the cull's category", { cull: ["highlight"] }, jpeg, review("jpeg", {}, { cull: { category: "highlight" } }), true],
    ["another category", { cull: ["highlight"] }, jpeg, review("jpeg", {}, { cull: { category: "selected" } }), false],
    ["a tag", { tags: ["dog", "cat"] }, jpeg, review("jpeg", {}, { tags: ["cat"] }), true],
    ["every group must pass", { types: ["jpeg"], ratings: ["3"] }, jpeg, review("jpeg", { rating: 2 }), false],
  ])("%s", (_, over, f, r, want) => expect(passesFilters(f, with_(over), r)).toBe(want));

  it("offers only type, camera, lens and day without review items", () => {
    const opts = filterOptions([pair, rawOnly, jpeg, video], new Map());
    expect(Object.keys(opts).sort()).toEqual(["cameras", "days", "lenses", "types"]);
    expect(opts.types).toEqual([
      { value: "photo", count: 3 },
      { value: "video", count: 1 },
      { value: "raw", count: 2 },
      { value: "jpeg", count: 2 },
      { value: "pair", count: 1 },
    ]);
    expect(opts.cameras).toEqual([
      { value: "Canon R5", count: 1 },
      { value: "Nikon Z6", count: 1 },
    ]);
    expect(opts.days).toEqual([{ value: localDay(pair.capture_time!), count: 1 }]);
    expect(opts.lenses).toEqual([]);
  });

  it("counts ratings as at least n, over photos, and tags by occurrence sorted with numbers as numbers", () => {
    const files = [file("a"), file("b"), file("c"), video];
    const reviews = new Map([
      ["a", review("a", { rating: 3, decision: "kept" }, { tags: ["tag10", "tag2"] })],
      ["b", review("b", { rating: 1, color_label: "red" }, { tags: ["tag2"] })],
    ]);
    const opts = filterOptions(files, reviews);
    expect(opts.ratings).toEqual([
      { value: "1", count: 2 },
      { value: "2", count: 1 },
      { value: "3", count: 1 },
    ]);
    expect(opts.decisions).toEqual([
      { value: "kept", count: 1 },
      { value: "unreviewed", count: 2 },
    ]);
    expect(opts.colors).toEqual([{ value: "red", count: 1 }]);
    expect(opts.tags).toEqual([
      { value: "tag2", count: 2 },
      { value: "tag10", count: 1 },
    ]);
  });
});

describe("the model-pack hint", () => {
  const status = (state: PackStatus["state"]): PackStatus => ({ state }) as PackStatus;
  it.each<[string, "unknown" | "available" | "unavailable", PackStatus | null, string | null]>([
    ["dog", "unavailable", status("not_installed"), "searchModel.hintWaiting"],
    ["dog", "unavailable", null, "searchModel.hintWaiting"],
    ["dog", "unavailable", status("downloading"), "searchModel.hintPreparing"],
    ["dog", "unavailable", status("verifying"), "searchModel.hintVerifying"],
    ["dog", "unavailable", status("unsupported"), null],
    ["dog", "available", status("ready"), null],
    ["dog", "unknown", status("ready"), null],
    ["  ", "unavailable", status("not_installed"), null],
  ])("%s, meaning %s, pack %o: %s", (query, availability, s, want) => expect(packHint(query, availability, s)?.key ?? null).toBe(want));
});
