// A listed photo as the backend sends it, for tests that only care about a few of its fields.
import type { FileEntry } from "../src/api/types";

export const photoEntry = (over: Partial<FileEntry> & Pick<FileEntry, "asset_id" | "name" | "path">): FileEntry => ({
  kind: "photo",
  formats: ["JPG"],
  size_bytes: 1,
  modified_at: 0,
  capture_time: null,
  camera: null,
  lens: null,
  duration_ms: null,
  has_raw: false,
  is_pair: false,
  preview_version: 1,
  ...over,
});
