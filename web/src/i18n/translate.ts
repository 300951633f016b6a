import { en } from "./en";
import { uk } from "./uk";
import { LOCALES, type Language, type Params, type PluralEntry, type TextTable, type TextValue } from "./types";

export const TABLES: Record<Language, TextTable> = { en, uk };

const pluralRules = new Map<string, Intl.PluralRules>();
const numberFormats = new Map<string, Intl.NumberFormat>();

function rulesFor(locale: string): Intl.PluralRules {
  let r = pluralRules.get(locale);
  if (!r) pluralRules.set(locale, (r = new Intl.PluralRules(locale)));
  return r;
}

function numberFormat(locale: string): Intl.NumberFormat {
  let f = numberFormats.get(locale);
  if (!f) numberFormats.set(locale, (f = new Intl.NumberFormat(locale)));
  return f;
}

function walk(table: TextTable | undefined, key: string): TextValue | undefined {
  let node: unknown = table;
  for (const part of key.split(".")) {
    if (node === null || typeof node !== "object" || !Object.prototype.hasOwnProperty.call(node, part)) return undefined;
    node = (node as Record<string, unknown>)[part];
  }
  if (typeof node === "string") return node;
  if (node && typeof node === "object" && typeof (node as PluralEntry).other === "string") return node as PluralEntry;
  return undefined;
}

function fill(text: string, params: Params | undefined, locale: string): string {
  if (!params) return text;
  let out = text;
  for (const [name, value] of Object.entries(params)) {
    const shown = typeof value === "number" ? numberFormat(locale).format(value) : String(value);
    out = out.split(`{${name}}`).join(shown);
  }
  return out;
}

/** The text for `key` in `language`, falling back to English and then to the key itself. */
export function translate(language: Language, key: string, params?: Params): string {
  const lang: Language = TABLES[language] ? language : "en";
  let value = walk(TABLES[lang], key);
  if (value === undefined && lang !== "en") value = walk(TABLES.en, key);
  if (value === undefined) return key;
  const locale = LOCALES[lang];
  if (typeof value === "string") return fill(value, params, locale);
  const count = typeof params?.count === "number" ? params.count : 0;
  const category = rulesFor(locale).select(count) as keyof PluralEntry;
  const form = (value[category] ?? value.other).split("{count}").join(numberFormat(locale).format(count));
  const rest = params ? { ...params } : undefined;
  if (rest) delete rest.count;
  return fill(form, rest, locale);
}

/** The language the system suggests: Ukrainian for Ukrainian, Russian or "ua" locales, else English. */
export function detectLanguage(nav: { languages?: readonly string[]; language?: string } | undefined = globalThis.navigator): Language {
  const candidates: string[] = [];
  if (nav?.languages) candidates.push(...nav.languages);
  if (nav?.language) candidates.push(nav.language);
  try {
    candidates.push(new Intl.DateTimeFormat().resolvedOptions().locale);
  } catch {
    // No default formatter: the other candidates decide.
  }
  for (const c of candidates) {
    const v = String(c).trim().toLowerCase();
    if (v.startsWith("uk") || v.startsWith("ru") || v.startsWith("ua")) return "uk";
  }
  return "en";
}
