import type { CSSProperties } from "react";
// How formats, sizes, dates, durations and video facts are written everywhere in the page.
import { LOCALES, type Language } from "../i18n/types";

const RAW_WORDS = new Set(["RAW", "CR2", "CR3", "NEF", "ARW", "RAF", "DNG", "RW2", "ORF", "PEF"]);

export function formatWord(format: string): string {
  const up = format.toUpperCase();
  if (RAW_WORDS.has(up)) return "RAW";
  if (up === "JPEG") return "JPG";
  return up;
}

export function formatLabel(formats: readonly string[]): string {
  const words: string[] = [];
  for (const f of formats) {
    const w = formatWord(f);
    if (!words.includes(w)) words.push(w);
  }
  return words.join("+");
}

// Units in the page's language; the number is written by its locale (a decimal comma in Ukrainian).
const UNITS: Record<Language, { byte: string; larger: readonly string[] }> = {
  en: { byte: "B", larger: ["KB", "MB", "GB", "TB", "PB"] },
  uk: { byte: "Б", larger: ["КБ", "МБ", "ГБ", "ТБ", "ПБ"] },
};

const numberFormats = new Map<string, Intl.NumberFormat>();
/** A number in the language's locale with at most `digits` decimals, trailing zeros dropped, no grouping. */
export function formatNumber(value: number, language: Language = "en", digits = 0): string {
  const id = `${language}:${digits}`;
  let f = numberFormats.get(id);
  if (!f) {
    f = new Intl.NumberFormat(LOCALES[language] ?? "en-US", { maximumFractionDigits: digits, useGrouping: false });
    numberFormats.set(id, f);
  }
  return f.format(value);
}

export function formatBytes(bytes: number, language: Language = "en"): string {
  const units = UNITS[language] ?? UNITS.en;
  if (!Number.isFinite(bytes) || bytes < 1000) return `${formatNumber(Math.max(0, Math.round(bytes || 0)), language)} ${units.byte}`;
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < units.larger.length - 1) {
    value /= 1000;
    unit++;
  }
  // Rounded first, as the text shows it, so that 9.996 reads "10" and not "10.00" trimmed by hand.
  const digits = unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${formatNumber(Number(value.toFixed(digits)), language, digits)} ${units.larger[unit]}`;
}

const dateFormats = new Map<string, Intl.DateTimeFormat>();
function dateFormat(language: Language, withTime: boolean): Intl.DateTimeFormat {
  const id = `${language}:${withTime}`;
  let f = dateFormats.get(id);
  if (!f) {
    f = new Intl.DateTimeFormat(LOCALES[language] ?? "en-US", {
      year: "numeric",
      month: "short",
      day: "numeric",
      ...(withTime ? { hour: "2-digit", minute: "2-digit" } : {}),
    });
    dateFormats.set(id, f);
  }
  return f;
}

// A time no date can show gives no text rather than a thrown RangeError that would take the screen down.
const validTime = (ms: number) => Number.isFinite(ms) && Math.abs(ms) <= 8.64e15;
export const formatDate = (ms: number, language: Language) => (validTime(ms) ? dateFormat(language, false).format(new Date(ms)) : "");
export const formatDateTime = (ms: number, language: Language) => (validTime(ms) ? dateFormat(language, true).format(new Date(ms)) : "");

export function formatDateSpan(from: number, to: number, language: Language): string {
  const a = formatDate(from, language);
  const b = formatDate(to, language);
  return a === b ? a : `${a} – ${b}`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.round((ms || 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** Width and height as the photo is shown: EXIF orientations 5 to 8 turn the stored pixels a quarter. */
export function shownSize(width: number, height: number, orientation: number | null | undefined): [number, number] {
  return orientation != null && orientation >= 5 && orientation <= 8 ? [height, width] : [width, height];
}

/**
 * A file name cut in two for a line that may be too short for it: the tail (the last digits or letters of the stem
 * and the extension) always stays, the head gives way. A shoot's names share their start and differ at the end, so
 * the end is what tells one frame from the next.
 */
export function nameParts(name: string): { head: string; tail: string } {
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 && name.length - dot <= 6 ? dot : name.length;
  const from = Math.max(0, ext - 4);
  return { head: name.slice(0, from), tail: name.slice(from) };
}

export function megapixels(width: number, height: number, language: Language = "en"): string {
  return formatNumber(Number(((width * height) / 1_000_000).toFixed(1)), language, 1);
}

const MM: Record<Language, string> = { en: "mm", uk: "мм" };
/** The backend's "50 mm" in the page's language ("50 мм"); a text of another shape stays as it came. */
export function formatFocalLength(text: string, language: Language = "en"): string {
  const m = /^\s*(\d+(?:\.\d+)?)\s*mm\s*$/i.exec(text);
  return m ? `${formatNumber(Number(m[1]), language, 1)} ${MM[language] ?? MM.en}` : text;
}

/** The backend's "f/2.8" with the locale's decimal sign ("f/2,8"). */
export function formatAperture(text: string, language: Language = "en"): string {
  const m = /^\s*f\/(\d+(?:\.\d+)?)\s*$/i.exec(text);
  return m ? `f/${formatNumber(Number(m[1]), language, 1)}` : text;
}

/** A shutter speed: "1/250" stays, a decimal of seconds ("0.5") takes the locale's decimal sign. */
export function formatShutter(text: string, language: Language = "en"): string {
  return /^\s*\d+(?:\.\d+)?\s*$/.test(text) ? formatNumber(Number(text), language, 6) : text;
}

const CODECS: Record<string, string> = {
  avc1: "H.264",
  hvc1: "HEVC",
  hev1: "HEVC",
  mp4v: "MPEG-4",
  apch: "ProRes 422 HQ",
  apcn: "ProRes 422",
  apcs: "ProRes 422 LT",
  apco: "ProRes 422 Proxy",
  ap4h: "ProRes 4444",
};

/** A codec as a photographer knows it ("HEVC" for hev1), or its code where it has no better-known name. */
export function codecName(code: string): string {
  const c = code.trim();
  return CODECS[c] ?? c;
}

export function formatCodec(code: string): string {
  const c = code.trim();
  return CODECS[c] ? `${CODECS[c]} (${c})` : c;
}

const FPS: Record<Language, string> = { en: "fps", uk: "кадр/с" };
export function formatFrameRate(rate: number, language: Language = "en"): string {
  return `${formatNumber(Number(rate.toFixed(2)), language, 2)} ${FPS[language] ?? FPS.en}`;
}

/** Degrees still to turn on screen: what the user asked for less what the files already carry. */
export function pendingRotation(intent: number, applied: number): number {
  return (((intent - applied + 360) % 360) + 360) % 360;
}

/**
 * The style that draws a picture turned by `deg` (a multiple of 90) as large as its box allows. A quarter turn lays
 * the picture out in the box with its sides swapped (the box is a size container: `100cqh` is its height) and turns
 * it about the box's centre, so it fits exactly as an unturned one does. A square box (`square`) needs no swap, and
 * need not be a size container.
 */
export function rotationStyle(deg: number, { square = false } = {}): CSSProperties {
  if (!deg) return {};
  if ((deg !== 90 && deg !== 270) || square) return { transform: `rotate(${deg}deg)` };
  return {
    position: "absolute",
    left: "50%",
    top: "50%",
    width: "100cqh",
    height: "100cqw",
    transform: `translate(-50%, -50%) rotate(${deg}deg)`,
  };
}
