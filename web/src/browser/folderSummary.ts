import type { FileEntry } from "../api/types";

export type FolderSummary = { photos: number; videos: number; bytes: number; from: number | null; to: number | null; cameras: string[] };

export function folderSummary(files: readonly FileEntry[]): FolderSummary {
  let photos = 0;
  let videos = 0;
  let bytes = 0;
  let from: number | null = null;
  let to: number | null = null;
  const cameras = new Set<string>();
  for (const f of files) {
    if (f.kind === "video") videos++;
    else photos++;
    bytes += f.size_bytes;
    if (typeof f.capture_time === "number") {
      if (from === null || f.capture_time < from) from = f.capture_time;
      if (to === null || f.capture_time > to) to = f.capture_time;
    }
    if (f.camera && f.camera.trim()) cameras.add(f.camera);
  }
  return { photos, videos, bytes, from, to, cameras: [...cameras].sort() };
}
