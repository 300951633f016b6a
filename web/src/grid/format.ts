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

const UNITS = ["KB", "MB", "GB", "TB", "PB"];

function trimZeros(s: string): string {
  return s.includes(".") ? s.replace(/0+$/, "").replace(/\.$/, "") : s;
}

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1000) return `${Math.max(0, Math.round(bytes || 0))} B`;
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  let text: string;
  if (unit === 0 || value >= 100) text = String(Math.round(value));
  else if (value >= 10) text = trimZeros(value.toFixed(1));
  else text = trimZeros(value.toFixed(2));
  return `${text} ${UNITS[unit]}`;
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

export const formatDate = (ms: number, language: Language) => dateFormat(language, false).format(new Date(ms));
export const formatDateTime = (ms: number, language: Language) => dateFormat(language, true).format(new Date(ms));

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

export function megapixels(width: number, height: number): string {
  return ((width * height) / 1_000_000).toFixed(1).replace(/\.0$/, "");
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

export function formatCodec(code: string): string {
  const c = code.trim();
  return CODECS[c] ? `${CODECS[c]} (${c})` : c;
}

export function formatFrameRate(rate: number): string {
  return `${trimZeros(rate.toFixed(2))} fps`;
}

/** Degrees still to turn on screen: what the user asked for less what the files already carry. */
export function pendingRotation(intent: number, applied: number): number {
  return (((intent - applied + 360) % 360) + 360) % 360;
}

export function rotationStyle(deg: number): { transform?: string } {
  if (!deg) return {};
  const scale = deg === 90 || deg === 270 ? " scale(0.667)" : "";
  return { transform: `rotate(${deg}deg)${scale}` };
}
