import type { BrowserEntry } from "./entries";

/**
 * Where an arrow key moves the focus, as an index into the shown entries, or null when it does not move.
 * In the grid, folders sit in a block above the file rows, so Up and Down cross between the two blocks.
 */
export function arrowTarget(
  entries: readonly BrowserEntry[],
  focused: number,
  key: "ArrowLeft" | "ArrowRight" | "ArrowUp" | "ArrowDown",
  mode: "grid" | "list",
  columns: number,
): number | null {
  const n = entries.length;
  if (n === 0) return null;
  const last = n - 1;
  const clamp = (i: number) => Math.max(0, Math.min(last, i));
  const folders = entries.filter((e) => e.kind === "folder").length;
  if (key === "ArrowRight") return focused < 0 ? 0 : clamp(focused + 1);
  if (key === "ArrowLeft") return focused < 0 ? 0 : clamp(focused - 1);
  if (mode === "list") {
    if (key === "ArrowDown") return focused < 0 ? 0 : clamp(focused + 1);
    return focused < 0 ? null : clamp(focused - 1);
  }
  if (key === "ArrowDown") {
    if (focused < 0) return 0;
    if (entries[focused].kind === "folder") return folders < n ? folders : last;
    return clamp(focused + columns);
  }
  if (focused < 0 || entries[focused].kind === "folder") return null;
  const up = focused - columns;
  if (up >= folders) return up;
  return folders > 0 ? folders - 1 : 0;
}
