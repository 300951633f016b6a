import { describe, expect, it } from "vitest";
import { en } from "../src/i18n/en";
import { detectLanguage, translate } from "../src/i18n/translate";
import { uk } from "../src/i18n/uk";

const flatten = (table: Record<string, Record<string, unknown>>) =>
  Object.entries(table).flatMap(([ns, keys]) => Object.keys(keys).map((k) => `${ns}.${k}`));

describe("text tables", () => {
  it("hold the same keys in both languages", () => {
    expect(flatten(uk).sort()).toEqual(flatten(en).sort());
  });

  // The English page is American throughout, as the status bar's "Analyzing" is: a British form beside it reads as
  // a slip.
  it("spell the English page one way", () => {
    const british = /\b(colours?\b|analys(e|es|ed|ing)\b|catalogues?\b|organis(e|ed|es|ing)\b|favourites?\b|behaviour|centre|cancell(ed|ing)\b|licence\b|grey\b)/i;
    for (const [ns, keys] of Object.entries(en)) {
      for (const [key, value] of Object.entries(keys)) {
        for (const text of typeof value === "string" ? [value] : Object.values(value)) {
          expect(text, `${ns}.${key}`).not.toMatch(british);
        }
      }
    }
  });

  it("give plural entries the forms of each language, each with {count}", () => {
    for (const [ns, keys] of Object.entries(en)) {
      for (const [key, value] of Object.entries(keys)) {
        const ukValue = uk[ns][key];
        expect(typeof ukValue, `${ns}.${key}`).toBe(typeof value);
        if (typeof value === "string") continue;
        expect(Object.keys(value).sort(), `${ns}.${key}`).toEqual(["one", "other"]);
        expect(Object.keys(ukValue as object).sort(), `${ns}.${key}`).toEqual(["few", "many", "one", "other"]);
        for (const form of [...Object.values(value), ...Object.values(ukValue as object)]) expect(form).toContain("{count}");
      }
    }
  });

  // The folder's analysis runs by itself; the hint names the status bar's own line, not a command that is not there.
  it.each(["en", "uk"] as const)("%s: the search's analysis hint names what the page shows", (language) => {
    expect(translate(language, "library.searchNeedsAnalysis")).toContain(translate(language, "library.analyzingNow"));
  });

  it("name no macOS places or keys", () => {
    const all = JSON.stringify([en, uk]);
    for (const word of ["Finder", "This Mac", "⌘", "⌥", "/Users/"]) expect(all).not.toContain(word);
  });
});

describe("translate", () => {
  it.each([
    ["en", 1, "1 item"],
    ["uk", 1, "1 елемент"],
    ["uk", 3, "3 елементи"],
    ["uk", 22, "22 елементи"],
    ["uk", 5, "5 елементів"],
    ["uk", 11, "11 елементів"],
    ["uk", 12, "12 елементів"],
    ["uk", 21, "21 елемент"],
    ["en", 1234, "1,234 items"],
  ] as const)("library.items in %s with %d", (lang, count, text) => {
    expect(translate(lang, "library.items", { count })).toBe(text);
  });

  // The photos counted are those of the whole job: the noun follows its number after "з" ("of").
  it.each([
    ["en", 10, 51, "Stopped after 10 of 51 photos"],
    ["en", 0, 1, "Stopped after 0 of 1 photo"],
    ["uk", 10, 51, "Зупинено після 10 з 51 фотографії"],
    ["uk", 1, 3, "Зупинено після 1 з 3 фотографій"],
    ["uk", 7, 12, "Зупинено після 7 з 12 фотографій"],
    ["uk", 20, 25, "Зупинено після 20 з 25 фотографій"],
    ["uk", 0, 1, "Зупинено після 0 з 1 фотографії"],
  ] as const)("%s: a stop after %d of %d says so", (lang, done, count, text) => {
    expect(translate(lang, "progress.stoppedAfter", { done, count })).toBe(text);
  });

  it("uses 0 for a plural looked up without a numeric count", () => {
    expect(translate("en", "library.items")).toBe("0 items");
    expect(translate("uk", "library.items", { count: "x" })).toBe("0 елементів");
  });

  it("falls back to English, then to the key", () => {
    expect(translate("uk", "no.such")).toBe("no.such");
    expect(translate("xx" as "en", "home.title")).toBe("Projects");
  });

  it("fills named parameters and leaves unknown placeholders visible", () => {
    expect(translate("en", "library.diskFree", { free: "2 GB", total: "5 GB", extra: 1 })).toBe("2 GB free of 5 GB");
    expect(translate("en", "library.diskFree", { free: "2 GB" })).toBe("2 GB free of {total}");
  });
});

describe("detectLanguage", () => {
  it.each([
    [{ languages: ["en-US", "ru-RU"], language: "en-US" }, "uk"],
    [{ languages: [" UK-ua "], language: "en" }, "uk"],
    [{ languages: ["de-DE"], language: "de-DE" }, "en"],
  ])("%j gives %s", (nav, lang) => {
    // The default formatter's locale is the last candidate; jsdom's is English.
    expect(detectLanguage(nav)).toBe(lang);
  });
});
