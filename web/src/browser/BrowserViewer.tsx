// The photo viewer over the browser: the listed photos and videos in the grid's order, the viewed photo's decision
// bar, marks, film strip and details. Open while the selection's viewed item is listed; it runs the cull actions on
// the viewed photo, and plays a video, which the system's player can also be handed.
import { useMemo } from "react";
import type { AssetDetails } from "../api/types";
import { libraryApi } from "../api/apis";
import { fullUrl, previewUrl, thumbnailUrl, videoUrl } from "../api/images";
import type { BrowserEntry } from "../grid/entries";
import { codecName, pendingRotation } from "../grid/format";
import { ColorDot } from "../grid/marks";
import { DecisionBar } from "../review/DecisionBar";
import { useCullActions, type CullDeps } from "../review/useCullActions";
import { Filmstrip } from "../viewer/Filmstrip";
import { PhotoViewer } from "../viewer/PhotoViewer";
import { ViewerInfo } from "../viewer/ViewerInfo";
import type { useBrowserPrefs } from "./useBrowserPrefs";
import { isViewable, type BrowserSelection } from "./useBrowserSelection";

/** The photos and videos the viewer steps through and the viewed one's place among them, -1 while it is closed. */
export function useViewerPhotos(entries: readonly BrowserEntry[], viewed: string | null) {
  const photoEntries = useMemo(() => entries.filter(isViewable), [entries]);
  const index = viewed ? photoEntries.findIndex((e) => e.key === viewed) : -1;
  return { photoEntries, index };
}

type Props = {
  photos: ReturnType<typeof useViewerPhotos>;
  selection: Pick<BrowserSelection, "closeViewer">;
  prefs: Pick<ReturnType<typeof useBrowserPrefs>, "showRight" | "setShowRight">;
  details: AssetDetails | null;
  nameOf: (assetId: string) => string | undefined;
  cull: Omit<CullDeps, "selection">;
};

export function BrowserViewer({ photos, selection, prefs, details, nameOf, cull }: Props) {
  const { photoEntries, index } = photos;
  const viewed = photoEntries[index].key;
  const sidebar = prefs.showRight;
  // Built only while the viewer is open: a search or filter rebuilds the entries at every key press.
  const viewerPhotos = useMemo(
    () =>
      photoEntries.map((e) =>
        e.file.kind === "video"
          ? { id: e.key, filename: e.name, src: thumbnailUrl(e.file.asset_id, e.file.preview_version), rotation: 0, video: videoUrl(e.file.asset_id) }
          : {
              id: e.key,
              filename: e.name,
              src: thumbnailUrl(e.file.asset_id, e.file.preview_version),
              previewSrc: previewUrl(e.file.asset_id, e.file.preview_version),
              fullSrc: fullUrl(e.file.asset_id, e.file.preview_version),
              rotation: e.review ? pendingRotation(e.review.rotation_intent, e.review.rotation_applied) : 0,
            },
      ),
    [photoEntries],
  );
  const targets = useMemo(() => [viewed], [viewed]);
  const actions = useCullActions({ ...cull, selection: { current: viewed, targets, count: 0 } });
  const review = photoEntries[index]?.review;
  const shown = photoEntries[index].file;
  const isVideo = shown.kind === "video";
  return (
    <PhotoViewer
      isOpen
      photos={viewerPhotos}
      currentIndex={index}
      className={sidebar ? "has-sidebar" : undefined}
      isSidebarOpen={sidebar}
      marks={review && review.color_label !== "none" ? <ColorDot color={review.color_label} /> : undefined}
      onToggleSidebar={() => prefs.setShowRight(!sidebar)}
      onOpenOutside={isVideo ? () => libraryApi.openDefault(shown.path) : undefined}
      videoFormat={isVideo && details?.asset_id === shown.asset_id ? (details.codec ? codecName(details.codec) : undefined) : undefined}
      controls={
        isVideo ? undefined : (
        <DecisionBar
          entries={actions.photos}
          decide={(d) => void actions.decide(d)}
          rate={(n) => void actions.rate(n)}
          star={(n) => void actions.star(n)}
          color={(c) => void actions.color(c)}
          rotate={(d) => void actions.rotate(d)}
        />
        )
      }
      filmstrip={<Filmstrip entries={photoEntries} currentKey={viewed} onSelect={cull.focus} />}
      info={<ViewerInfo entry={photoEntries[index]} details={details} nameOf={nameOf} />}
      onIndexChange={(i) => photoEntries[i] && cull.focus(photoEntries[i].key)}
      onClose={selection.closeViewer}
    />
  );
}
