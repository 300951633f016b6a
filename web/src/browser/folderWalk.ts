// The folders the move and copy dialog offers: every available root walked depth first, at most 400 folders.
import type { FolderEntry, RootView } from "../api/types";

export type WalkedFolder = { path: string; name: string; depth: number };

export const WALK_CAP = 400;

export async function walkFolders(
  roots: readonly RootView[],
  listSubfolders: (path: string) => Promise<FolderEntry[]>,
  alive: () => boolean,
  cap = WALK_CAP,
): Promise<WalkedFolder[]> {
  const out: WalkedFolder[] = [];
  const visit = async (path: string, name: string, depth: number) => {
    if (!alive() || out.length >= cap) return;
    out.push({ path, name, depth });
    // A folder whose subfolders cannot be listed is shown without children.
    const children = await listSubfolders(path).catch(() => [] as FolderEntry[]);
    for (const child of children) await visit(child.path, child.name, depth + 1);
  };
  for (const r of roots) if (r.available) await visit(r.root.path, r.root.name, 0);
  return out;
}
