// The dialog of the automatic cull: strictness, the marks written for each category, a live preview of what would
// change, and the run, after analysing the photos that still need it.
import { useEffect, useEffectEvent, useMemo, useState } from "react";
import { reviewApi } from "../api/apis";
import type { ColorLabel, DecisionChange, ReviewItem } from "../api/types";
import { Button, cx, SegmentedControl } from "../components/kit";
import { failureText } from "../i18n/failures";
import { useTranslation } from "../i18n/useTranslation";
import { useLatestAnswer } from "../util/useLatestAnswer";
import { useAnalysisProgress } from "../review/useFolderDecisions";
import {
  CATEGORIES,
  COLORS,
  DEFAULT_MAPPING,
  KEEP_GROUP,
  loadSettings,
  nothingToDo,
  previewFacts,
  REVIEW_GROUP,
  storeSettings,
  STRICTNESS,
  type CullCategory,
  type CullMark,
  type CullSettings,
  type CullSummary,
} from "./cullSettings";

export type AnalysisState = { running: boolean; processed: number; total: number };

type Props = {
  sessionId: string;
  /** Photos not analysed, not unreadable, not missing and not rejected. */
  toAnalyze: number;
  /** The folder's analysis; by default the one the page runs. */
  analysis?: AnalysisState;
  /** Runs the folder's analysis; resolves when it has ended, at once when one already runs. */
  analyze: () => Promise<void>;
  /** The review items: a new map is a new version of the data, and the preview is asked for again. */
  items: ReadonlyMap<string, ReviewItem>;
  onClose: () => void;
  onDone: (summary: CullSummary, change: DecisionChange) => void;
};

/** How long the preview waits for further changes before it asks the backend. */
export const PREVIEW_DELAY_MS = 150;

const COLOR_KEYS: Record<ColorLabel, string> = {
  none: "autoCull.noColor",
  red: "library.colorRed",
  yellow: "library.colorYellow",
  green: "library.colorGreen",
  blue: "library.colorBlue",
  purple: "library.colorPurple",
};

const stars = (n: number) => "★".repeat(n);

function Disc({ color }: { color: ColorLabel }) {
  return <span className={cx("cv-autocull__disc", color === "none" ? "cv-autocull__disc--none" : `cv-dot cv-dot--${color}`)} aria-hidden="true" />;
}

export function AutoCullSheet(props: Props) {
  const { sessionId, items, toAnalyze } = props;
  const progressOfPage = useAnalysisProgress();
  const analysis = props.analysis ?? progressOfPage;
  const { t, language } = useTranslation();
  const [settings, setSettings] = useState<CullSettings>(loadSettings);
  const [preview, setPreview] = useState<CullSummary | null>(null);
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const failedText = (e: unknown) => {
    const m = failureText(e);
    return m ? t("autoCull.failed", { message: m }) : t("errors.generic");
  };

  const change = (next: CullSettings) => {
    storeSettings(next);
    setSettings(next);
  };
  const setMark = (c: CullCategory, patch: Partial<CullMark>) => change({ ...settings, mapping: { ...settings.mapping, [c]: { ...settings.mapping[c], ...patch } } });

  // One preview for every burst of changes. The items are a version of the data, and the language one of the
  // failure text: a change of either asks again.
  const previewAsk = useMemo(() => ({ sessionId, settings, items, language }), [sessionId, settings, items, language]);
  useLatestAnswer(previewAsk, (q) => reviewApi.autoCullPreview(q.sessionId, q.settings), {
    answer: (summary) => setPreview(summary as CullSummary),
    failed: (e) => setMessage(failedText(e)),
    logAs: "Auto-cull preview",
    delayMs: PREVIEW_DELAY_MS,
  });

  const start = async () => {
    setRunning(true);
    setMessage(null);
    try {
      // A failed analysis does not stop the cull: the photos it could not analyse stay not sorted.
      if (toAnalyze > 0) await props.analyze();
      const [summary, done] = (await reviewApi.autoCullRun(sessionId, settings)) as [CullSummary, DecisionChange];
      props.onDone(summary, done);
    } catch (e) {
      console.error("Auto-cull failed:", e);
      setMessage(failedText(e));
      setRunning(false);
    }
  };

  // Escape is taken before the browser's keys see it; it closes the sheet unless a run is under way.
  const onEscape = useEffectEvent(() => {
    if (!running) props.onClose();
  });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      onEscape();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const nothing = nothingToDo(preview, toAnalyze);
  const name = (c: string) => t(`autoCull.${c}`);
  const row = (c: CullCategory) => {
    const mark = settings.mapping[c];
    return (
      <li key={c} className="cv-autocull__row" data-category={c}>
        <Disc color={mark.color} />
        <span className="cv-autocull__name">{name(c)}</span>
        <span className="cv-autocull__stars" aria-label={t("autoCull.stars")}>
          {stars(mark.rating)}
        </span>
        <span className="cv-autocull__count">{preview ? (preview.counts[c] ?? 0) : "…"}</span>
      </li>
    );
  };

  return (
    <div className="cv-apply-backdrop">
      <div className="cv-apply cv-autocull" role="dialog" aria-modal="true" aria-label={t("autoCull.title")}>
        <div className="cv-apply__body">
          <h2 className="cv-apply__title">{t("autoCull.title")}</h2>
          <p className="cv-apply__subtitle">{t("autoCull.subtitle")}</p>
          {message && (
            <p className="cv-apply__message" role="alert">
              {message}
            </p>
          )}

          <h3 className="cv-autocull__heading">{t("autoCull.strictness")}</h3>
          <SegmentedControl
            ariaLabel={t("autoCull.strictness")}
            value={settings.strictness}
            onChange={(id) => change({ ...settings, strictness: id as CullSettings["strictness"] })}
            segments={STRICTNESS.map((s) => ({ id: s, label: t(`autoCull.${s}`) }))}
          />
          <p className="cv-apply__desc">{t(`autoCull.${settings.strictness}Hint`)}</p>

          <div className="cv-autocull__groups">
            <section className="cv-autocull__group" aria-label={t("autoCull.keepGroup")}>
              <h3 className="cv-autocull__heading">{t("autoCull.keepGroup")}</h3>
              <ul>{KEEP_GROUP.map(row)}</ul>
            </section>
            <section className="cv-autocull__group" aria-label={t("autoCull.reviewGroup")}>
              <h3 className="cv-autocull__heading">{t("autoCull.reviewGroup")}</h3>
              <ul>{REVIEW_GROUP.map(row)}</ul>
            </section>
          </div>

          {preview && (
            <div className="cv-autocull__facts">
              {previewFacts(preview, toAnalyze, settings.keep_own).map((f) =>
                f.strong ? (
                  <p key={f.key}>
                    <strong>{t(f.key, { count: f.count })}</strong>
                  </p>
                ) : (
                  <p key={f.key}>{t(f.key, { count: f.count })}</p>
                ),
              )}
            </div>
          )}

          <label className="cv-apply__part">
            <input type="checkbox" checked={settings.keep_own} onChange={(e) => change({ ...settings, keep_own: e.target.checked })} />
            <span className="cv-apply__part-body">
              <span className="cv-apply__part-title">{t("autoCull.keepOwn")}</span>
              <span className="cv-apply__desc">{t("autoCull.keepOwnHint")}</span>
            </span>
          </label>

          <details className="cv-autocull__customize">
            <summary>{t("autoCull.customize")}</summary>
            <ul className="cv-autocull__marks">
              {CATEGORIES.map((c) => {
                const mark = settings.mapping[c];
                return (
                  <li key={c} className="cv-autocull__mark" data-category={c}>
                    <span className="cv-autocull__name">{name(c)}</span>
                    <select aria-label={`${name(c)}: ${t("autoCull.stars")}`} value={mark.rating} onChange={(e) => setMark(c, { rating: Number(e.target.value) })}>
                      {[0, 1, 2, 3, 4, 5].map((n) => (
                        <option key={n} value={n}>
                          {n === 0 ? t("autoCull.noStars") : stars(n)}
                        </option>
                      ))}
                    </select>
                    <span role="radiogroup" className="cv-autocull__colors" aria-label={`${name(c)}: ${t("autoCull.color")}`}>
                      {COLORS.map((color) => (
                        <button
                          key={color}
                          type="button"
                          role="radio"
                          aria-checked={mark.color === color}
                          className={cx("cv-autocull__color", mark.color === color && "is-chosen")}
                          title={t(COLOR_KEYS[color])}
                          aria-label={t(COLOR_KEYS[color])}
                          onClick={() => setMark(c, { color })}
                        >
                          <Disc color={color} />
                        </button>
                      ))}
                    </span>
                  </li>
                );
              })}
            </ul>
            <Button size="sm" variant="tertiary" onClick={() => change({ ...settings, mapping: { ...DEFAULT_MAPPING } })}>
              {t("autoCull.defaults")}
            </Button>
          </details>
        </div>
        <div className="cv-apply__footer">
          {running && (
            <span className="cv-autocull__status" role="status">
              {analysis.running && analysis.total > 0 ? t("autoCull.analyzing", { processed: analysis.processed, total: analysis.total }) : t("autoCull.running")}
            </span>
          )}
          <Button disabled={running} onClick={props.onClose}>
            {t("common.cancel")}
          </Button>
          <Button variant="primary" disabled={running || !preview || nothing} onClick={() => void start()}>
            {t(toAnalyze > 0 ? "autoCull.analyzeAndStart" : "autoCull.start")}
          </Button>
        </div>
      </div>
    </div>
  );
}
