import { Check, Circle, RotateCcw, RotateCw, Star, X } from "lucide-react";
import type { ColorLabel, Decision, ReviewItem } from "../api/types";
import { cx, SegmentedControl } from "../components/kit";
import type { BrowserEntry } from "../grid/entries";
import { useTranslation } from "../i18n/useTranslation";

type FileEntry = Extract<BrowserEntry, { kind: "file" }>;

const COLORS: { id: Exclude<ColorLabel, "none">; key: string }[] = [
  { id: "red", key: "library.colorRed" },
  { id: "yellow", key: "library.colorYellow" },
  { id: "green", key: "library.colorGreen" },
  { id: "blue", key: "library.colorBlue" },
  { id: "purple", key: "library.colorPurple" },
];

/** The value every entry shares, a photo without review data counting as unreviewed, unrated and unlabelled. */
export function commonValue<T>(entries: readonly FileEntry[], of: (r: ReviewItem | undefined) => T): T | null {
  if (entries.length === 0) return null;
  const first = of(entries[0].review);
  return entries.every((e) => of(e.review) === first) ? first : null;
}

export function DecisionBar(props: {
  entries: readonly FileEntry[];
  decide: (d: Decision) => void;
  rate: (n: number) => void;
  /** A star's click; without it the bar sends 0 for the star of the common rating, else its number. */
  star?: (n: number) => void;
  color: (c: ColorLabel) => void;
  rotate: (degrees: number) => void;
  className?: string;
}) {
  const { t } = useTranslation();
  const off = props.entries.length === 0;
  const decision = commonValue(props.entries, (r) => r?.decision ?? "unreviewed");
  const rating = commonValue(props.entries, (r) => r?.rating ?? 0);
  const color = commonValue(props.entries, (r) => r?.color_label ?? "none");
  return (
    <section className={cx("cv-cull", "cv-cull--bar", off && "is-off", props.className)} aria-label={t("library.cullControls")}>
      <SegmentedControl
        size="sm"
        className="cv-cull__decision"
        ariaLabel={t("library.cullControls")}
        value={decision ?? ""}
        onChange={(id) => props.decide(id as Decision)}
        segments={[
          { id: "kept", label: t("library.actionPick"), title: t("library.actionPick"), icon: <Check size={13} />, disabled: off },
          { id: "rejected", label: t("library.actionReject"), title: t("library.actionReject"), icon: <X size={13} />, disabled: off },
          { id: "unreviewed", label: t("library.actionUnreviewed"), title: t("library.actionUnreviewed"), icon: <Circle size={11} />, disabled: off },
        ]}
      />
      <div className="cv-cull__stars" role="group" aria-label={t("library.actionStars")}>
        {[1, 2, 3, 4, 5].map((n) => (
          <button
            key={n}
            type="button"
            className={cx("cv-cull__star", rating !== null && rating >= n && "is-lit")}
            aria-label={t("library.ratingStars", { count: n })}
            title={t("library.ratingStars", { count: n })}
            aria-pressed={rating === n}
            disabled={off}
            onClick={() => (props.star ? props.star(n) : props.rate(rating === n ? 0 : n))}
          >
            <Star size={13} fill={rating !== null && rating >= n ? "currentColor" : "none"} />
          </button>
        ))}
      </div>
      <div className="cv-cull__colors" role="group" aria-label={t("library.actionColor")}>
        {COLORS.map((c) => (
          <button
            key={c.id}
            type="button"
            className={cx("cv-cull__color", `cv-dot--${c.id}`, color === c.id && "is-on")}
            title={t(c.key)}
            aria-label={t(c.key)}
            aria-pressed={color === c.id}
            disabled={off}
            onClick={() => props.color(c.id)}
          />
        ))}
      </div>
      <div className="cv-cull__turns">
        <button type="button" className="cv-cull__turn" title={t("library.actionTurnLeft")} aria-label={t("library.actionTurnLeft")} disabled={off} onClick={() => props.rotate(270)}>
          <RotateCcw size={14} />
        </button>
        <button type="button" className="cv-cull__turn" title={t("library.actionTurnRight")} aria-label={t("library.actionTurnRight")} disabled={off} onClick={() => props.rotate(90)}>
          <RotateCw size={14} />
        </button>
      </div>
    </section>
  );
}
