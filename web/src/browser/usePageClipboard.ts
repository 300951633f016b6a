import { useCallback, useState } from "react";
import type { BrowserEntry } from "../grid/entries";
import type { Params } from "../i18n/types";
import { followPath } from "../state/paths";
import { pastePlan, type PageClipboard, type TransferPlan } from "./clipboard";
import type { DropAsk } from "./useBrowserDialogs";

type FileItem = Extract<BrowserEntry, { kind: "file" }>;

/** The library operations a paste or a drop runs. */
export type TransferOps = {
  copyAssets: (ids: string[], target: string) => Promise<unknown>;
  moveAssets: (ids: string[], target: string) => Promise<unknown>;
  moveFolder: (path: string, target: string) => Promise<unknown>;
};

type Deps = {
  note: (text: string) => void;
  t: (key: string, params?: Params) => string;
  ops: TransferOps;
  /** A large move asks first. */
  askDrop: (ask: DropAsk) => void;
};

export const assetIdsOf = (list: readonly BrowserEntry[]) => list.filter((e): e is FileItem => e.kind === "file").map((e) => e.file.asset_id);

/** The page clipboard of photos and folders, with what copying into it, pasting it and dropping on a folder do. */
export function usePageClipboard({ note, t, ops, askDrop }: Deps) {
  const [clip, setClip] = useState<PageClipboard | null>(null);
  const { copyAssets, moveAssets, moveFolder } = ops;
  const copyToClip = useCallback(
    (targets: readonly BrowserEntry[]): boolean => {
      const assets = assetIdsOf(targets);
      const folders = targets.filter((e) => e.kind === "folder").map((e) => (e as Extract<BrowserEntry, { kind: "folder" }>).folder.path);
      if (assets.length === 0 && folders.length === 0) return false;
      setClip({ assets, folders });
      note(t("library.clipCopied", { count: assets.length + folders.length }));
      return true;
    },
    [note, t],
  );
  const runPlan = useCallback(
    async (plan: TransferPlan, target: string, confirmed = false) => {
      // A move that asks first does all of its steps, the emptying of the clipboard too, only once confirmed:
      // cancelling the question leaves everything as it was.
      if (plan.move && plan.confirm && !confirmed) {
        askDrop({ ids: plan.move, target, plan });
        return;
      }
      if (plan.note) note(t(plan.note));
      if (plan.clear) setClip(null);
      if (plan.copy) await copyAssets(plan.copy, target);
      if (plan.move) await moveAssets(plan.move, target);
      for (const folder of plan.folders) await moveFolder(folder, target);
    },
    [note, t, askDrop, copyAssets, moveAssets, moveFolder],
  );
  const paste = useCallback(
    (target: string, how: "paste" | "move") => {
      if (!clip) return;
      void runPlan(pastePlan(clip, how), target);
    },
    [clip, runPlan],
  );
  // Folders on the page clipboard go where they were renamed or moved to, so that a later paste finds them.
  const followMove = useCallback(
    (from: string, to: string) =>
      setClip((c) => (c && c.folders.length > 0 ? { ...c, folders: c.folders.map((f) => followPath(f, from, to) ?? f) } : c)),
    [],
  );
  return { clip, copyToClip, runPlan, paste, followMove };
}
