import { useEffect, useState } from "react";
import { libraryApi } from "../api/apis";
import type { AssetDetails } from "../api/types";

/**
 * The focused photo's details; none while they are asked for, and an answer for a photo left since is dropped. They are
 * asked again when `decided` changes (the photo's stars, label or pick), since they say where those came from.
 */
export function useAssetDetails(assetId: string | null, decided = ""): AssetDetails | null {
  const [held, setHeld] = useState<{ assetId: string; details: AssetDetails } | null>(null);
  useEffect(() => {
    if (!assetId) return;
    let live = true;
    libraryApi.assetDetails(assetId).then(
      (details) => live && setHeld({ assetId, details }),
      (e) => console.error("Details failed:", e),
    );
    return () => {
      live = false;
    };
  }, [assetId, decided]);
  return held && held.assetId === assetId ? held.details : null;
}
