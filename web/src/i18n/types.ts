export type Language = "en" | "uk";

/** A plural entry: English uses one/other, Ukrainian one/few/many/other. */
export type PluralEntry = { one: string; other: string; few?: string; many?: string; two?: string; zero?: string };
export type TextValue = string | PluralEntry;
export type TextTable = Record<string, Record<string, TextValue>>;
export type Params = Record<string, string | number>;

export const LOCALES: Record<Language, string> = { en: "en-US", uk: "uk-UA" };
