import type { ReviewItem } from "../api/types";
import { useTranslation } from "../i18n/useTranslation";
import { hintLines } from "./hints";

/** A photo's automatic-cull verdict and review hints as a labelled list; nothing when none applies. */
export function HintsList(props: { item: ReviewItem; nameOf: (assetId: string) => string | undefined }) {
  const { t } = useTranslation();
  const lines = hintLines(props.item, props.nameOf, t);
  if (lines.length === 0) return null;
  return (
    <ul className="cv-autocull__hints" aria-label={t("review.hintsLabel")}>
      {lines.map((line, i) => (
        <li key={i}>{line}</li>
      ))}
    </ul>
  );
}
