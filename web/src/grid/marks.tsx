import { Check, Eye, Layers, Play, RotateCw, Star, Waves, X } from "lucide-react";
import { useState } from "react";
import { thumbnailUrl } from "../api/images";
import { SettledImage } from "./SettledImage";
import type { FileEntry, ReviewItem } from "../api/types";
import { useTranslation } from "../i18n/useTranslation";
import { formatLabel } from "./format";

export function DecisionMark({ item }: { item?: ReviewItem }) {
  const { t } = useTranslation();
  if (!item || item.decision === "unreviewed") return null;
  const kept = item.decision === "kept";
  const label = t(kept ? "library.decisionKept" : "library.decisionRejected");
  return (
    <span className={`cv-mark cv-mark--${kept ? "kept" : "rejected"}`} role="img" aria-label={label} title={label}>
      {kept ? <Check size={12} strokeWidth={3} /> : <X size={12} strokeWidth={3} />}
    </span>
  );
}

export function HintBadges({ item }: { item?: ReviewItem }) {
  const { t } = useTranslation();
  const h = item?.hints;
  if (!item || !h) return null;
  const pills: { key: string; icon: React.ReactNode; label: string; text?: string }[] = [];
  if (h.blur) pills.push({ key: "blur", icon: <Waves size={11} />, label: t("library.hintBlurry") });
  if (h.eyes_closed) pills.push({ key: "eyes", icon: <Eye size={11} />, label: t("library.hintEyes") });
  if (typeof h.suggested_rotation === "number" && h.suggested_rotation !== item.rotation_intent)
    pills.push({ key: "rot", icon: <RotateCw size={11} />, label: t("library.hintRotation") });
  if (h.stack && h.stack.size > 1)
    pills.push({
      key: "series",
      icon: <Layers size={11} />,
      label: t("library.hintSeries", { count: h.stack.size }),
      text: String(h.stack.size),
    });
  if (pills.length === 0) return null;
  return (
    <span className="cv-hints">
      {pills.map((p) => (
        <span key={p.key} className="cv-hint" aria-label={p.label} title={p.label}>
          {p.icon}
          {p.text}
        </span>
      ))}
    </span>
  );
}

export function StarsBadge({ rating }: { rating?: number }) {
  const { t } = useTranslation();
  if (!rating || rating <= 0) return null;
  return (
    <span className="cv-stars" aria-label={t("library.ratingStars", { count: rating })}>
      <Star size={10} fill="currentColor" />
      {rating}
    </span>
  );
}

const COLOR_KEYS: Record<string, string> = {
  red: "library.colorRed",
  yellow: "library.colorYellow",
  green: "library.colorGreen",
  blue: "library.colorBlue",
  purple: "library.colorPurple",
};

export function ColorDot({ color }: { color?: string }) {
  const { t } = useTranslation();
  if (!color || !COLOR_KEYS[color]) return null;
  const label = t(COLOR_KEYS[color]);
  return <span className={`cv-dot cv-dot--${color}`} role="img" aria-label={label} title={label} />;
}

export function FormatBadge({ formats }: { formats: string[] }) {
  return <span className="cv-format">{formatLabel(formats)}</span>;
}

export function VideoPoster({
  file,
  small = false,
  badge = true,
  inView = true,
}: {
  file: FileEntry;
  small?: boolean;
  badge?: boolean;
  /** In a scrolled view: whether its card is in view (the poster is asked for once the card rests there). */
  inView?: boolean;
}) {
  const [failed, setFailed] = useState(false);
  const braw = file.formats.some((f) => f.toUpperCase() === "BRAW");
  if (braw || failed) {
    return (
      <span className="cv-poster cv-poster--glyph">
        <Play size={small ? 14 : 34} />
      </span>
    );
  }
  return (
    <span className="cv-poster">
      <SettledImage
        key={`${file.asset_id}:${file.preview_version}`}
        src={thumbnailUrl(file.asset_id, file.preview_version)}
        inView={inView}
        alt=""
        decoding="async"
        draggable={false}
        onFail={() => setFailed(true)}
      />
      {badge && (
        <span className="cv-poster__badge">
          <Play size={10} fill="currentColor" />
        </span>
      )}
    </span>
  );
}
