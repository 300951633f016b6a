import type { AssetDetails } from "../api/types";
import { exposureParts } from "../browser/DetailsInspector";
import { useTranslation } from "../i18n/useTranslation";
import type { BrowserEntry } from "../grid/entries";
import { hasHints } from "../autocull/hints";
import { HintsList } from "../autocull/HintsList";

type FileEntry = Extract<BrowserEntry, { kind: "file" }>;

export function ViewerInfo(props: { entry: FileEntry; details: AssetDetails | null; nameOf: (assetId: string) => string | undefined }) {
  // Details fetched for another photo say nothing about this one.
  const d = props.details && props.details.asset_id === props.entry.file.asset_id ? props.details : null;
  const camera = d?.camera ?? props.entry.file.camera;
  const { language } = useTranslation();
  const exposure = exposureParts(d, language).join(" · ");
  return (
    <div className="cv-viewer-info__body">
      <strong>{props.entry.name}</strong>
      {camera && <div>{camera}</div>}
      {exposure && <div className="cv-viewer-info__exposure">{exposure}</div>}
      {props.entry.review && hasHints(props.entry.review) && <HintsList item={props.entry.review} nameOf={props.nameOf} />}
    </div>
  );
}
