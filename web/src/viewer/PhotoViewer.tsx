import { ChevronLeft, ChevronRight, PanelRight } from "lucide-react";
import { useEffect, useEffectEvent, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { FailureNote } from "../components/FailureNote";
import { Button, cx } from "../components/kit";
import { nameParts } from "../grid/format";
import { failureWords, type FailureWords } from "../i18n/failures";
import { useTranslation } from "../i18n/useTranslation";
import { latinLetter } from "../review/keys";

/** `video`: the address of a video's own file, which the viewer plays (the pictures are then its poster frame). */
export type ViewerPhoto = { id: string; filename: string; src: string; previewSrc?: string; fullSrc?: string; rotation: number; video?: string };

/** Why a video is not played: a format the web view has no decoder for, or a file it could not read. */
type VideoTrouble = { id: string; why: "unplayable" | "unreadable" };

type Point = { x: number; y: number };

/** The box the image sits in: a quarter turn swaps the stage's sides so the turned photo still fits. */
export function imageBox(rotation: number, stage: { width: number; height: number } | null): React.CSSProperties {
  const quarter = rotation === 90 || rotation === 270;
  const turn = rotation ? { transform: `rotate(${rotation}deg)` } : {};
  if (quarter && stage && stage.width > 0 && stage.height > 0)
    return { ...turn, width: stage.height * 0.85, height: stage.width * 0.85 };
  return { ...turn, width: "85%", height: "85%", maxWidth: 1400, maxHeight: 900 };
}

/** The box's size in pixels, as `imageBox` lays it out in a stage of that size. */
export function boxPixels(rotation: number, stage: { width: number; height: number }): { width: number; height: number } {
  if (rotation === 90 || rotation === 270) return { width: stage.height * 0.85, height: stage.width * 0.85 };
  return { width: Math.min(stage.width * 0.85, 1400), height: Math.min(stage.height * 0.85, 900) };
}

/** The photo scaled to lie whole in the box at its own aspect, as large as the box allows. */
export function fitInside(natural: { width: number; height: number }, box: { width: number; height: number }) {
  if (natural.width <= 0 || natural.height <= 0 || box.width <= 0 || box.height <= 0) return null;
  const scale = Math.min(box.width / natural.width, box.height / natural.height);
  return { width: natural.width * scale, height: natural.height * scale };
}

export function PhotoViewer(props: {
  isOpen: boolean;
  photos: readonly ViewerPhoto[];
  currentIndex: number;
  controls?: ReactNode;
  /** The viewed photo's label, shown in the header where the narrow header leaves out the colour row. */
  marks?: ReactNode;
  filmstrip?: ReactNode;
  info?: ReactNode;
  onToggleSidebar?: () => void;
  isSidebarOpen?: boolean;
  className?: string;
  onIndexChange: (index: number) => void;
  onClose: () => void;
  /** The viewed video's codec as a photographer knows it ("HEVC"), named when the web view cannot play it. */
  videoFormat?: string;
  /** Hands the viewed video to the system's player; a failure is said in the viewer. */
  onOpenOutside?: () => Promise<unknown>;
}) {
  const { t } = useTranslation();
  const photo = props.isOpen ? props.photos[props.currentIndex] : undefined;
  // Zoom belongs to one photo: moving to another (or opening anew) finds it off without waiting for an effect,
  // so no full-size load starts for a photo that was never zoomed.
  const [zoomedFor, setZoomedFor] = useState<string | null>(null);
  const zoomed = photo !== undefined && zoomedFor === photo.id;
  const [origin, setOrigin] = useState<Point | null>(null);
  const [showStrip, setShowStrip] = useState(true);
  const [showInfo, setShowInfo] = useState(false);
  const [stage, setStage] = useState<{ width: number; height: number } | null>(null);
  const [fullLoaded, setFullLoaded] = useState<string | null>(null);
  // The shown image's own size, learnt when it loads: the image is drawn at the size that fits its box, so that
  // its corners and shadow follow the photo rather than the letterbox around it.
  const [natural, setNatural] = useState<{ src: string; width: number; height: number } | null>(null);
  // The grid's picture of the photo, which the web view already holds, and its size: shown at once while the
  // preview is on its way (a busy backend may take seconds for it), so the stage is never empty.
  const [standIn, setStandIn] = useState<{ src: string; width: number; height: number } | null>(null);
  const stageRef = useRef<HTMLDivElement>(null);
  const open = photo !== undefined;
  const isVideo = photo?.video !== undefined;
  const [trouble, setTrouble] = useState<VideoTrouble | null>(null);
  const [outsideFailure, setOutsideFailure] = useState<{ id: string; words: FailureWords } | null>(null);

  // Opening anew shows the filmstrip and hides the panel again; every photo starts unzoomed. Done while
  // rendering, so the first frame of the new photo is already the reset one.
  const [seen, setSeen] = useState({ open: props.isOpen, photo: photo?.id });
  if (seen.open !== props.isOpen || seen.photo !== photo?.id) {
    if (props.isOpen && !seen.open) {
      setShowStrip(true);
      setShowInfo(false);
    }
    setZoomedFor(null);
    setOrigin(null);
    setSeen({ open: props.isOpen, photo: photo?.id });
  }

  useLayoutEffect(() => {
    const el = stageRef.current;
    if (!el) return;
    const ro = new ResizeObserver((items) => {
      const r = items[0]?.contentRect;
      if (r) setStage({ width: r.width, height: r.height });
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [open]);

  // The full-size image loads once, the first time the photo is zoomed; a load the next photo overtakes is dropped.
  const fullSrc = photo?.fullSrc;
  useEffect(() => {
    if (!zoomed || !fullSrc || fullLoaded === fullSrc) return;
    const img = new Image();
    let live = true;
    img.onload = () => live && setFullLoaded(fullSrc);
    img.src = fullSrc;
    return () => {
      live = false;
      img.onload = null;
    };
  }, [zoomed, fullSrc, fullLoaded]);

  const toggleZoom = (at?: Point) => {
    if (!photo || isVideo) return;
    if (zoomed) {
      setZoomedFor(null);
      return;
    }
    setOrigin(at ?? (stage ? { x: stage.width / 2, y: stage.height / 2 } : null));
    setZoomedFor(photo.id);
  };

  // The keys act on the newest photo list and zoom, with one listener for as long as a photo is shown.
  const onKey = useEffectEvent((e: KeyboardEvent) => {
    if (e.metaKey || e.ctrlKey || e.altKey) return;
    const letter = latinLetter(e);
    if (e.key === "Escape" || e.key === " ") props.onClose();
    else if (e.key === "ArrowRight") {
      if (props.currentIndex < props.photos.length - 1) props.onIndexChange(props.currentIndex + 1);
    } else if (e.key === "ArrowLeft") {
      if (props.currentIndex > 0) props.onIndexChange(props.currentIndex - 1);
    } else if (letter === "z") toggleZoom();
    else if (letter === "f") setShowStrip((v) => !v);
    else if (letter === "i") setShowInfo((v) => !v);
    else return;
    e.preventDefault();
    e.stopPropagation();
  });
  useEffect(() => {
    if (!open) return;
    const listener = (e: KeyboardEvent) => onKey(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, [open]);

  if (!photo) return null;
  const openOutside = props.onOpenOutside;
  const openInPlayer = () => {
    if (!openOutside) return;
    setOutsideFailure(null);
    const id = photo.id;
    openOutside().catch((e: unknown) => setOutsideFailure({ id, words: failureWords(e) }));
  };
  const outsideWords = outsideFailure?.id === photo.id ? outsideFailure.words : null;
  const videoTrouble = trouble?.id === photo.id ? trouble.why : null;
  const name = nameParts(photo.filename);
  const shown = photo.video ?? (fullLoaded !== null && fullLoaded === photo.fullSrc ? photo.fullSrc : (photo.previewSrc ?? photo.src));
  const hasPrev = props.currentIndex > 0;
  const hasNext = props.currentIndex < props.photos.length - 1;
  const known = natural !== null && natural.src === shown ? natural : null;
  const fitted = known && stage ? fitInside(known, boxPixels(photo.rotation, stage)) : null;
  const waiting = known === null && photo.src !== shown;
  const standInKnown = waiting && standIn !== null && standIn.src === photo.src ? standIn : null;
  const standInFitted = standInKnown && stage ? fitInside(standInKnown, boxPixels(photo.rotation, stage)) : null;
  const scale = zoomed
    ? { transform: "scale(2.5)", transformOrigin: origin ? `${origin.x}px ${origin.y}px` : "50% 50%" }
    : { transformOrigin: origin ? `${origin.x}px ${origin.y}px` : "50% 50%" };

  return (
    <div className={cx("cv-viewer-overlay", props.className)} role="dialog" aria-modal="true" aria-label={photo.filename}>
      <header className="cv-viewer-header" data-drag-region="">
        <span className="cv-viewer-filename" title={photo.filename}>
          <span className="cv-viewer-filename__head">{name.head}</span>
          <span className="cv-viewer-filename__tail">{name.tail}</span>
        </span>
        <span className="cv-viewer-counter">
          {props.currentIndex + 1} / {props.photos.length}
        </span>
        <div className="cv-viewer-actions">
          {props.marks && <span className="cv-viewer-marks">{props.marks}</span>}
          {props.controls}
          {isVideo ? (
            openOutside && (
              <Button size="sm" variant="secondary" onClick={openInPlayer}>
                {t("viewer.openInPlayer")}
              </Button>
            )
          ) : (
            <Button size="sm" variant="secondary" title={t("viewer.tooltipZoom")} onClick={() => toggleZoom()}>
              {t(zoomed ? "viewer.zoomFit" : "viewer.zoom100")}
            </Button>
          )}
          {props.onToggleSidebar && (
            <Button
              size="sm"
              variant="secondary"
              title={t("library.toggleDetails")}
              aria-label={t("library.toggleDetails")}
              aria-pressed={!!props.isSidebarOpen}
              leftIcon={<PanelRight size={14} />}
              onClick={props.onToggleSidebar}
            />
          )}
          <button type="button" className="cv-viewer-close-btn" title={t("viewer.tooltipClose")} aria-label={t("viewer.tooltipClose")} onClick={props.onClose}>
            ✕
          </button>
        </div>
      </header>
      <div
        ref={stageRef}
        className={cx("cv-viewer-stage", zoomed && "is-zoomed")}
        onClick={(e) => {
          const r = stageRef.current?.getBoundingClientRect();
          toggleZoom(r && stage ? { x: e.clientX - r.left, y: e.clientY - r.top } : undefined);
        }}
      >
        <div className="cv-viewer-content" style={scale}>
          {photo.video !== undefined ? (
            <div key={photo.id} className="cv-viewer-box" style={imageBox(0, stage)}>
              {videoTrouble ? (
                <div className="cv-viewer-unplayable" onClick={(e) => e.stopPropagation()}>
                  <img className="cv-viewer-unplayable__poster" src={photo.src} alt="" draggable={false} />
                  <p className="cv-viewer-unplayable__text" role="alert">
                    {videoTrouble === "unreadable"
                      ? t("viewer.videoUnreadable")
                      : props.videoFormat
                        ? t("viewer.videoUnplayableFormat", { format: props.videoFormat })
                        : t("viewer.videoUnplayable")}
                  </p>
                  {openOutside && (
                    <>
                      <p className="cv-viewer-unplayable__hint">{t("viewer.videoHint")}</p>
                      <Button variant="primary" onClick={openInPlayer}>
                        {t("viewer.openInPlayer")}
                      </Button>
                    </>
                  )}
                </div>
              ) : (
                <video
                  className="cv-viewer-video"
                  src={photo.video}
                  poster={photo.src}
                  controls
                  autoPlay
                  playsInline
                  preload="metadata"
                  aria-label={photo.filename}
                  style={fitted ?? undefined}
                  onClick={(e) => e.stopPropagation()}
                  onLoadedMetadata={(e) => {
                    const v = e.currentTarget;
                    // A container the web view reads whose picture it cannot decode plays its sound over black.
                    if (v.videoWidth === 0 || v.videoHeight === 0) setTrouble({ id: photo.id, why: "unplayable" });
                    else setNatural({ src: shown, width: v.videoWidth, height: v.videoHeight });
                  }}
                  onError={(e) => {
                    const code = e.currentTarget.error?.code;
                    const unplayable = code === MediaError.MEDIA_ERR_SRC_NOT_SUPPORTED || code === MediaError.MEDIA_ERR_DECODE;
                    setTrouble({ id: photo.id, why: unplayable ? "unplayable" : "unreadable" });
                  }}
                />
              )}
            </div>
          ) : (
          <div key={photo.id} className="cv-viewer-box" style={imageBox(photo.rotation, stage)}>
            {waiting && (
              <img
                className="cv-viewer-stand-in"
                src={photo.src}
                alt=""
                draggable={false}
                style={standInFitted ?? { visibility: "hidden" }}
                onLoad={(e) => {
                  const img = e.currentTarget;
                  setStandIn({ src: photo.src, width: img.naturalWidth, height: img.naturalHeight });
                }}
              />
            )}
            <img
              className="cv-viewer-image"
              src={shown}
              alt={photo.filename}
              draggable={false}
              style={fitted ?? (waiting ? { opacity: 0 } : undefined)}
              onLoad={(e) => {
                const img = e.currentTarget;
                setNatural({ src: shown, width: img.naturalWidth, height: img.naturalHeight });
              }}
            />
          </div>
          )}
        </div>
        {outsideWords && <FailureNote className="cv-viewer-failure" words={outsideWords} />}
        {hasPrev && (
          <button
            type="button"
            className="cv-viewer-nav-btn cv-viewer-nav-btn--prev"
            title={t("viewer.tooltipPrev")}
            aria-label={t("viewer.tooltipPrev")}
            onClick={(e) => {
              e.stopPropagation();
              props.onIndexChange(props.currentIndex - 1);
            }}
          >
            <ChevronLeft size={24} />
          </button>
        )}
        {hasNext && (
          <button
            type="button"
            className="cv-viewer-nav-btn cv-viewer-nav-btn--next"
            title={t("viewer.tooltipNext")}
            aria-label={t("viewer.tooltipNext")}
            onClick={(e) => {
              e.stopPropagation();
              props.onIndexChange(props.currentIndex + 1);
            }}
          >
            <ChevronRight size={24} />
          </button>
        )}
        {showInfo && props.info && (
          <div className="cv-viewer-info" onClick={(e) => e.stopPropagation()}>
            {props.info}
          </div>
        )}
      </div>
      {showStrip && props.filmstrip && <div className="cv-viewer-filmstrip">{props.filmstrip}</div>}
      <footer className="cv-viewer-footer">
        <span>
          <kbd>← →</kbd> {t("viewer.navigate")}
        </span>
        {!isVideo && (
          <>
            <span className="cv-viewer-sep">·</span>
            <span>
              <kbd>Z</kbd> {t("viewer.zoom100")}
            </span>
          </>
        )}
        {props.filmstrip && (
          <>
            <span className="cv-viewer-sep">·</span>
            <span>
              <kbd>F</kbd> {t("viewer.filmstrip")}
            </span>
          </>
        )}
        {props.info && (
          <>
            <span className="cv-viewer-sep">·</span>
            <span>
              <kbd>I</kbd> {t("viewer.info")}
            </span>
          </>
        )}
        <span className="cv-viewer-sep">·</span>
        <span>
          <kbd>{t("common.space")}</kbd> <kbd>Esc</kbd> {t("viewer.close")}
        </span>
      </footer>
    </div>
  );
}
