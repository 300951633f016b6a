// Which entries a search text keeps, and in what order when the backend ranked them by meaning.
import type { BrowserEntry } from "../grid/entries";
import { formatWord } from "../grid/format";
import { normalize, parseQuery, testPredicate, testScene, type Vocabulary } from "./query";

type FileItem = Extract<BrowserEntry, { kind: "file" }>;

// A file's search text is the same for every keystroke while its entry object lives.
const texts = new WeakMap<FileItem, string>();

/** The file's name, camera, lens, formats, format words and recognised text, normalised and joined by blanks. */
export function searchText(e: FileItem): string {
  const held = texts.get(e);
  if (held !== undefined) return held;
  const f = e.file;
  const formatWords = [...new Set(f.formats.map(formatWord))];
  const parts = [f.name, f.camera ?? "", f.lens ?? "", f.formats.join(" "), formatWords.join(" "), e.review?.hints?.text ?? ""];
  const text = normalize(parts.filter((p) => p !== "").join(" "));
  texts.set(e, text);
  return text;
}

/**
 * The entries that the query text keeps; `found` holds the assets the backend's search found, when it has answered.
 *
 * The page matches by itself besides taking the backend's hits: the grid narrows at the first keystroke, before the
 * typing pause and the index's answer; folders are not in the index, so their names are matched only here; and a
 * file's formats and format words and the face-count and scene grammar of `parseQuery` are the page's alone. Its
 * words are `normalize`d by the index's rule (the shared table `libs/core/tests/data/search_words.json` holds the two
 * together); it looks for them anywhere in the text and cuts no endings, and the backend's hits add what that misses.
 */
export function matchSearch<E extends BrowserEntry>(entries: readonly E[], text: string, found?: ReadonlySet<string> | null, vocabulary?: Vocabulary): E[] {
  const q = parseQuery(text, vocabulary);
  const { predicates, scenes, tokens } = q;
  if (tokens.length === 0 && predicates.length === 0 && scenes.length === 0) return [...entries];
  const words = normalize(text).split(/\s+/).filter(Boolean);
  return entries.filter((e) => {
    if (e.kind === "folder") {
      if (predicates.length > 0 || scenes.length > 0) return false;
      const name = normalize(e.name);
      return tokens.every((t) => name.includes(t));
    }
    const review = e.review;
    if (predicates.length > 0 && (!review || !predicates.every((p) => testPredicate(p, review)))) return false;
    const own = searchText(e);
    if (found?.has(e.file.asset_id)) return true;
    if (scenes.length > 0 && words.every((w) => own.includes(w))) return true;
    if (scenes.length > 0 && (!review || !scenes.every((s) => testScene(s, review)))) return false;
    return tokens.every((t) => own.includes(t));
  });
}

/** Folders first, then the files in the order the backend ranked them; files it did not rank keep their order after. */
export function orderByRanked<E extends BrowserEntry>(entries: readonly E[], ranked: readonly string[]): E[] {
  const rank = new Map<string, number>();
  ranked.forEach((id, i) => {
    if (!rank.has(id)) rank.set(id, i);
  });
  const folders = entries.filter((e) => e.kind === "folder");
  const files = entries.filter((e) => e.kind === "file");
  const placed = files.filter((e) => rank.has((e as FileItem).file.asset_id));
  const rest = files.filter((e) => !rank.has((e as FileItem).file.asset_id));
  placed.sort((a, b) => rank.get((a as FileItem).file.asset_id)! - rank.get((b as FileItem).file.asset_id)!);
  return [...folders, ...placed, ...rest];
}
