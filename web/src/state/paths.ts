// Folder paths as the page holds them: named by their last part, and followed when a folder above them moves.

/** The last part of a path, as the texts name folders. */
export const lastPart = (path: string) => {
  const parts = path.split("/").filter(Boolean);
  return parts[parts.length - 1] ?? path;
};

/** Where the open folder goes when `from` becomes `to`: the same place under the new path, or null when outside. */
export function followPath(open: string | null, from: string, to: string): string | null {
  if (!open) return null;
  if (open === from) return to;
  const prefix = from.endsWith("/") ? from : `${from}/`;
  return open.startsWith(prefix) ? `${to.replace(/\/$/, "")}/${open.slice(prefix.length)}` : null;
}
