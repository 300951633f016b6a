// The search box's own grammar: face counts, closed eyes, blur and scenes in English and Ukrainian, read from the
// typed text before the rest is matched as words. Everything is compared in one normalised form, so "Й" and "й",
// "ї" and "і", "’" and "'", and Cyrillic letters and their Latin look-alikes ("Т" and "T") read alike.
import type { ReviewItem } from "../api/types";

type Hints = NonNullable<ReviewItem["hints"]>;

/** A test on a photo's analysis: a face count between bounds, closed eyes, or a blur hint. */
export type Predicate = { kind: "faces"; min: number; max: number | null } | { kind: "eyes" } | { kind: "blur" };

/**
 * A test on what the photo shows: one of the scene labels or taxonomy tags, or, for a phrase, its words in the
 * photo's recognised text. `anyText` also holds for any photo with recognised text (documents and screenshots).
 */
export type Scene = { labels: readonly string[]; tags: readonly string[]; words: string | null; anyText: boolean };

export type Query = { predicates: Predicate[]; scenes: Scene[]; tokens: string[] };

const APOSTROPHES = /[\u2019\u02bc`]/g;
const MARKS = /[\u0300-\u036f]/g;

// The Cyrillic letters whose shape Latin capitals share, as those Latin letters: the text reader may read a word of
// them in either alphabet ("ТАХІ" for "TAXI"), and the word index folds them so (`words::fold`).
const LOOK_ALIKES: Record<string, string> = { а: "a", в: "b", е: "e", к: "k", м: "m", н: "h", о: "o", р: "p", с: "c", т: "t", х: "x", і: "i", у: "y" };
const LOOK_ALIKE = /[авекмнорстхіу]/g;

export function normalize(text: string): string {
  return text
    .normalize("NFD")
    .replace(MARKS, "")
    .replace(APOSTROPHES, "'")
    .toLowerCase()
    .replace(LOOK_ALIKE, (c) => LOOK_ALIKES[c]);
}

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
/** Alternatives of a word list, normalised, the longer tried first, blanks inside a phrase as any run of blanks. */
function alternatives(words: readonly string[]): string {
  const norm = [...new Set(words.map(normalize))].sort((a, b) => b.length - a.length);
  return norm.map((w) => w.split(" ").map(escape).join("\\s+")).join("|");
}
const BEFORE = "(?<![\\p{L}\\p{N}])";
const AFTER = "(?![\\p{L}\\p{N}])";

const PEOPLE_WORDS = ["людина", "людини", "людей", "людям", "особа", "особи", "осіб", "обличчя", "облич", "person", "persons", "people", "face", "faces"];
const NUMBER_WORDS: Record<string, number> = {};
const numbers: [number, string[]][] = [
  [1, ["один", "одна", "одне", "одну", "one", "a single"]],
  [2, ["два", "дві", "двоє", "двох", "two"]],
  [3, ["три", "трьох", "троє", "three"]],
  [4, ["чотири", "чотирьох", "four"]],
  [5, ["п’ять", "п'ять", "пʼять", "пять", "five"]],
  [6, ["шість", "six"]],
  [7, ["сім", "seven"]],
  [8, ["вісім", "eight"]],
  [9, ["дев’ять", "дев'ять", "девʼять", "девять", "nine"]],
  [10, ["десять", "ten"]],
];
for (const [n, words] of numbers) for (const w of words) NUMBER_WORDS[normalize(w)] = n;

const NUMBER = `\\d+|${alternatives(Object.keys(NUMBER_WORDS))}`;
const PEOPLE = alternatives(PEOPLE_WORDS);

function numberOf(word: string): number | null {
  if (/^\d+$/.test(word)) return Number(word);
  return NUMBER_WORDS[normalize(word).replace(/\s+/g, " ")] ?? null;
}

type Pattern = { re: RegExp; build: (m: RegExpExecArray) => Predicate | Scene | null; scene: boolean; probe?: string };

const words = (list: readonly string[], build: () => Predicate): Pattern => ({
  re: new RegExp(`${BEFORE}(?:${alternatives(list)})${AFTER}`, "u"),
  build,
  scene: false,
});

const exactly = (n: number): Predicate => ({ kind: "faces", min: n, max: n });
const atLeast = (n: number): Predicate => ({ kind: "faces", min: n, max: null });

const HINT_PATTERNS: Pattern[] = [
  {
    re: new RegExp(`${BEFORE}(?:${alternatives(["більше", "понад", "more than", "over", "at least", "щонайменше"])})\\s+(${NUMBER})(?:\\s+(?:${PEOPLE}))?${AFTER}`, "u"),
    build: (m) => {
      const n = numberOf(m[1]);
      // "at least" is read as "more than" too, as the other words of this pattern are.
      return n === null ? null : atLeast(n + 1);
    },
    scene: false,
  },
  {
    re: new RegExp(`${BEFORE}(${NUMBER})\\s*(\\+)?\\s*(?:${PEOPLE})${AFTER}`, "u"),
    build: (m) => {
      const n = numberOf(m[1]);
      if (n === null) return null;
      return m[2] ? atLeast(n) : exactly(n);
    },
    scene: false,
  },
  words(["без людей", "без облич", "no people", "no faces", "пейзаж", "landscape"], () => ({ kind: "faces", min: 0, max: 0 })),
  words(["заплющені очі", "закриті очі", "closed eyes", "eyes closed"], () => ({ kind: "eyes" })),
  words(["розмите", "розмиті", "нерізке", "нерізкі", "blurry", "blur"], () => ({ kind: "blur" })),
  words(["групове", "групова", "груповий", "групові", "група", "group", "groups"], () => atLeast(3)),
  words(["портрет", "портрети", "portrait", "portraits", "solo", "alone"], () => exactly(1)),
  words(["пара", "парне", "couple"], () => exactly(2)),
  words(["люди", "people", "with people"], () => atLeast(1)),
];

// Each group names the classifier's scene labels and, because no scene classifier runs on every system, the
// taxonomy tags that say the same thing, so the words find tagged photos too.
const SCENE_GROUPS: [string[], string[], string[], boolean?][] = [
  [["на вулиці", "надворі", "вулиця", "outdoor", "outdoors", "outside"], ["outdoor"], ["beach", "sea", "lake_river", "mountains", "forest", "park", "garden", "field", "street", "countryside", "desert", "playground"]],
  [["в приміщенні", "у приміщенні", "приміщення", "indoor", "indoors", "inside"], ["interior_room", "living_room", "kitchen_room", "bedroom", "restaurant", "interior_shop", "nightclub"], ["home_interior", "kitchen", "restaurant", "office", "shop", "classroom"]],
  [["небо", "sky"], ["sky"], ["sunset", "blue_hour", "aerial"]],
  [["трава", "газон", "grass"], ["grass"], ["field", "park"]],
  [["дерева", "дерево", "tree", "trees"], ["tree"], ["forest", "park", "christmas_tree"]],
  [["ліс", "forest"], ["forest"], ["forest"]],
  [["вода", "water"], ["water", "water_body"], ["sea", "lake_river", "pool"]],
  [["пляж", "beach"], ["beach"], ["beach"]],
  [["сніг", "snow"], ["snow"], ["snow"]],
  [["гори", "mountain", "mountains"], ["mountain"], ["mountains"]],
  [["квіти", "квітка", "flower", "flowers"], ["flower", "flower_arrangement"], ["flowers", "bouquet", "spring_bloom"]],
  [["їжа", "food"], ["food"], ["food", "fruit", "cake", "dinner"]],
  [["торт", "cake"], ["cake", "wedding_cake", "birthday_cake"], ["cake"]],
  [["авто", "машина", "автомобіль", "car"], ["car", "vehicle"], ["car"]],
  [["будівля", "будинок", "building"], ["building"], ["architecture", "church"]],
  [["місто", "city"], ["cityscape"], ["street"]],
  [["вулиця міста", "street"], ["street"], ["street"]],
  [["собака", "dog"], ["dog"], ["dog"]],
  [["кіт", "кішка", "cat"], ["cat", "adult_cat"], ["cat"]],
  [["тварина", "тварини", "animal", "animals"], ["animal"], ["cat", "dog", "horse", "bird"]],
  [["дитина", "діти", "child", "children", "kids"], ["child", "baby"], ["child", "baby"]],
  [["весілля", "wedding"], ["wedding", "wedding_dress"], ["wedding", "wedding_dress"]],
  [["концерт", "concert"], ["concert"], ["concert"]],
  [["спорт", "sport", "sports"], ["sport", "sports_equipment"], ["sports", "sportswear", "stadium"]],
  [["окуляри", "glasses", "eyeglasses", "sunglasses"], ["eyeglasses", "sunglasses"], ["glasses", "sunglasses"]],
  [["текст", "документ", "text", "document"], ["document", "screenshot"], [], true],
];

const SCENE_PATTERNS: Pattern[] = SCENE_GROUPS.map(([list, labels, tags, anyText]) => ({
  re: new RegExp(`${BEFORE}(?:${alternatives(list)})${AFTER}`, "u"),
  build: () => ({ labels, tags, words: null, anyText: anyText ?? false }),
  scene: true,
}));

const STOP_WORDS = new Set(
  ["в", "у", "на", "з", "із", "зі", "та", "і", "й", "а", "біля", "під", "над", "по", "до", "для", "in", "on", "at", "with", "and", "the", "a", "an", "of", "near", "under"].map(normalize),
);

// ---- The synonym phrases, compiled once from the tag taxonomy ----

/** A tag of the taxonomy as `ai_taxonomy` lists it. */
export type TaxonomyTag = { id: string; en: readonly string[]; uk: readonly string[] };
export type Taxonomy = { version?: number; groups?: { id: string; tags: TaxonomyTag[] }[] };

/** The synonym phrases, tried in their order; each names the tags and labels that gave it. */
export type Vocabulary = { phrases: { re: RegExp; probe: string; tags: string[] }[] };

const UK_DROP = new Set([..."аяоеєиіуюь"].map(normalize));
const BEFORE_PHRASE = "(?<![\\p{L}\\p{N}'])";
const AFTER_PHRASE = "(?![\\p{L}\\p{N}'])";

/** The part of a word that every inflected form keeps. */
function stemOf(word: string, language: "en" | "uk"): string {
  const letters = [...word];
  if (language === "en" || letters.length < 5) return word;
  return UK_DROP.has(letters[letters.length - 1]) ? letters.slice(0, -1).join("") : word;
}

function wordPattern(word: string, language: "en" | "uk"): string {
  if (language === "en") return `${escape(word)}(?:s|es)?`;
  if ([...word].length < 5) return `${escape(word)}\\p{L}?`;
  // A longer Ukrainian word loses its ending and may take another of up to three letters: кішка, кішки, кішкою.
  return `${escape(stemOf(word, language))}\\p{L}{0,3}`;
}

export function compileVocabulary(taxonomy: Taxonomy | null | undefined): Vocabulary {
  const byPhrase = new Map<string, { words: string[]; language: "en" | "uk"; tags: Set<string> }>();
  const add = (phrase: string, language: "en" | "uk", tag: string) => {
    const words = normalize(phrase).replace(/[_-]/g, " ").trim().split(/\s+/).filter(Boolean);
    if (words.length === 0) return;
    const key = `${language}:${words.join(" ")}`;
    const held = byPhrase.get(key) ?? { words, language, tags: new Set<string>() };
    held.tags.add(tag);
    byPhrase.set(key, held);
  };
  for (const group of taxonomy?.groups ?? [])
    for (const tag of group.tags ?? []) {
      add(tag.id, "en", tag.id);
      for (const name of tag.en ?? []) add(name, "en", tag.id);
      for (const name of tag.uk ?? []) add(name, "uk", tag.id);
    }
  const phrases = [...byPhrase.values()]
    .sort((a, b) => b.words.length - a.words.length || b.words.join(" ").length - a.words.join(" ").length)
    .map((p) => ({
      re: new RegExp(`${BEFORE_PHRASE}${p.words.map((w) => wordPattern(w, p.language)).join("\\s+")}${AFTER_PHRASE}`, "u"),
      // Text every match must hold: the first word as far as its ending may change. A few hundred phrases are
      // tried at every key press, and most of them are ruled out by this before any expression runs.
      probe: stemOf(p.words[0], p.language),
      tags: [...p.tags],
    }));
  return { phrases };
}

let current: Vocabulary = { phrases: [] };
/** The vocabulary the page parses with; set once the taxonomy has come. */
export function setVocabulary(v: Vocabulary) {
  current = v;
}

// The same text is parsed several times for one render (matching, the hints): the last answer is kept.
let last: { text: string; vocabulary: Vocabulary; query: Query } | null = null;

export function parseQuery(text: string, vocabulary: Vocabulary = current): Query {
  if (last && last.text === text && last.vocabulary === vocabulary) return last.query;
  const query = parseFresh(text, vocabulary);
  last = { text, vocabulary, query };
  return query;
}

function parseFresh(text: string, vocabulary: Vocabulary): Query {
  let rest = ` ${normalize(text)} `;
  const predicates: Predicate[] = [];
  const scenes: Scene[] = [];
  const run = (patterns: Pattern[]) => {
    for (const p of patterns)
      for (;;) {
        if (p.probe !== undefined && !rest.includes(p.probe)) break;
        const m = p.re.exec(rest);
        if (!m) break;
        const test = p.build(m);
        if (!test) break;
        if (p.scene) scenes.push(test as Scene);
        else predicates.push(test as Predicate);
        rest = `${rest.slice(0, m.index)} ${rest.slice(m.index + m[0].length)}`;
      }
  };
  run(HINT_PATTERNS);
  run(SCENE_PATTERNS);
  run(
    vocabulary.phrases.map((p) => ({
      re: p.re,
      probe: p.probe,
      build: (m) => ({ labels: p.tags, tags: p.tags, words: m[0].trim().replace(/\s+/g, " "), anyText: false }),
      scene: true,
    })),
  );
  let tokens = rest.split(/\s+/).filter(Boolean);
  if (predicates.length > 0 || scenes.length > 0) tokens = tokens.filter((t) => !STOP_WORDS.has(t));
  return { predicates, scenes, tokens };
}

/** Whether the query asks about people or what photos show, which only analysed photos can answer. */
export const namesPeopleOrScenes = (q: Query) => q.predicates.length > 0 || q.scenes.length > 0;

export function testPredicate(p: Predicate, item: ReviewItem | undefined): boolean {
  const h: Hints | undefined = item?.hints;
  if (!h) return false;
  switch (p.kind) {
    case "faces": {
      if (!h.analyzed || h.unreadable) return false;
      const n = h.face_count ?? 0;
      return n >= p.min && (p.max === null || n <= p.max);
    }
    case "eyes":
      return h.eyes_closed === true;
    case "blur":
      return h.blur != null;
  }
}

export function testScene(s: Scene, item: ReviewItem | undefined): boolean {
  const h = item?.hints;
  if (!h) return false;
  if (h.labels?.some((l) => s.labels.includes(l))) return true;
  if (h.tags?.some((t) => s.tags.includes(t))) return true;
  // Read text breaks lines where the photo did; the phrase's words are compared with single blanks between them.
  const text = h.text ? normalize(h.text).replace(/\s+/g, " ") : "";
  if (s.anyText && text.trim() !== "") return true;
  return s.words !== null && text.includes(s.words);
}
