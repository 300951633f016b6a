// What the page says of a failed command, in its own words and language. The backend's messages and the
// system's texts are English and written for the log: the page words a failure by what it is (its command,
// its error code and, where the code alone does not tell, the kind the backend gives), and the system's own
// text goes with it only as a detail in small print.
import { isCommandError } from "../api/client";
import { isHostStopped } from "../api/hostLink";
import { settingsStore } from "../prefs/settingsStore";
import { translate } from "./translate";
import type { Language } from "./types";

/** A failure as the page shows it: its words, and the system's own text for the small print. */
export type FailureWords = { text: string; detail?: string };

// The kinds the backend gives where one code covers failures the photographer would act on differently.
export const BY_KIND: Record<string, string> = {
  no_application: "errors.noApplication",
  not_found: "errors.notFound",
  permission_denied: "errors.permissionDenied",
  disk_full: "errors.diskFull",
  open_failed: "errors.openFailed",
};

// Every code of the backend's errors.
export const BY_CODE: Record<string, string> = {
  DATABASE_ERROR: "errors.database",
  IO_ERROR: "errors.io",
  NOT_FOUND: "errors.notFound",
  INVALID_INPUT: "errors.invalidInput",
  DISK_FULL: "errors.diskFull",
  PERMISSION_DENIED: "errors.permissionDenied",
  PROTOCOL_ERROR: "errors.protocol",
  INTERNAL_ERROR: "errors.internal",
  BUSY: "errors.busy",
};

// BUSY says that another request holds what this one would change; what that is depends on the command refused.
const BUSY_BY_COMMAND: Record<string, string> = {
  finish_run: "errors.shootBusy",
  finish_undo: "errors.shootBusy",
  library_undo_operation: "errors.undoBusy",
};

/** The key of the page's own text for a failure. */
export function failureKey(e: unknown): string {
  // A request the stopped program never answered: the band across the top says the rest.
  if (isHostStopped(e)) return "host.stopped";
  if (!isCommandError(e)) return "errors.generic";
  // Whatever the reason given, a folder dialog that did not open leaves one way: dropping the folder.
  if (e.command === "pick_folder") return "errors.noFolderDialog";
  if (e.code === "BUSY" && e.command && BUSY_BY_COMMAND[e.command]) return BUSY_BY_COMMAND[e.command];
  if (e.kind && BY_KIND[e.kind]) return BY_KIND[e.kind];
  return BY_CODE[e.code] ?? "errors.generic";
}

/** The system's own text of a failure, for the small print: its details, else its message. */
export function failureDetail(e: unknown): string | undefined {
  // The program never answered: there is no text of the system's to show.
  if (isHostStopped(e)) return undefined;
  if (typeof e === "string") return e || undefined;
  if (!isCommandError(e)) return e instanceof Error ? e.message || undefined : undefined;
  const detail = typeof e.details === "string" && e.details ? e.details : e.message;
  return typeof detail === "string" && detail ? detail : undefined;
}

/** A failure in the page's language, with the system's text apart. */
export function failureWords(e: unknown, language: Language = settingsStore.getState().language): FailureWords {
  const detail = failureDetail(e);
  return { text: translate(language, failureKey(e)), ...(detail ? { detail } : {}) };
}

/** The page's words for a failure, where only one line is shown. */
export function failureText(e: unknown, language: Language = settingsStore.getState().language): string {
  return failureWords(e, language).text;
}
