// What the page says of a failed command. The backend's messages are English and written for the log; a failure
// the page knows by its error code (for the folder dialog by its command, for BUSY by both) is said in the page's
// own words and language, any other keeps the backend's message.
import { errorMessage, isCommandError } from "../api/client";
import { isHostStopped } from "../api/hostLink";
import { settingsStore } from "../prefs/settingsStore";
import { translate } from "./translate";
import type { Language } from "./types";

// The codes that mean one thing whatever the message; the others' messages tell apart what the code does not.
const BY_CODE: Record<string, string> = {
  DATABASE_ERROR: "errors.database",
  DISK_FULL: "errors.diskFull",
  PERMISSION_DENIED: "errors.permissionDenied",
};

// BUSY says that another request holds what this one would change; what that is depends on the command refused.
const BUSY_BY_COMMAND: Record<string, string> = {
  finish_run: "errors.shootBusy",
  finish_undo: "errors.shootBusy",
  library_undo_operation: "errors.undoBusy",
};

/** The key of the page's own text for a failure it knows, else null. */
export function knownFailureKey(e: unknown): string | null {
  // A request the stopped program never answered: the band across the top says the rest.
  if (isHostStopped(e)) return "host.stopped";
  if (!isCommandError(e)) return null;
  // Whatever the reason given, a folder dialog that did not open leaves one way: dropping the folder.
  if (e.command === "pick_folder") return "errors.noFolderDialog";
  if (e.code === "BUSY") return (e.command ? BUSY_BY_COMMAND[e.command] : undefined) ?? null;
  return BY_CODE[e.code] ?? null;
}

/** The text to show for a failure: the page's own for a known one, else the backend's message (or nothing). */
export function failureText(e: unknown, language: Language = settingsStore.getState().language): string | undefined {
  const key = knownFailureKey(e);
  return key ? translate(language, key) : errorMessage(e);
}
