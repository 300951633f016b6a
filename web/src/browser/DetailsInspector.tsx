import { Check, Copy, Folder } from "lucide-react";
import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import { faceUrl, thumbnailUrl } from "../api/images";
import type { AssetDetails, FaceBox, FileEntry } from "../api/types";
import { Button, cx } from "../components/kit";
import type { BrowserEntry } from "../grid/entries";
import {
  formatBytes,
  formatCodec,
  formatDate,
  formatDateSpan,
  formatDateTime,
  formatDuration,
  formatAperture,
  formatFocalLength,
  formatFrameRate,
  formatShutter,
  megapixels,
  shownSize,
  pendingRotation,
  rotationStyle,
} from "../grid/format";
import { VideoPoster } from "../grid/marks";
import { useTranslation } from "../i18n/useTranslation";
import type { FolderSummary } from "./folderSummary";
import { PanelSection } from "./PanelSection";

type Row = { id: string; label: string; value: string };

/** Rows of names whose lines break only at their blanks, never inside a word such as a camera's "X-T4". */
const WORD_ROWS = new Set(["camera", "lens"]);

/**
 * The asset's file names, each kept whole on its line where the panel is wide enough for it and broken only when a
 * single name is wider than the panel; the row gives them the panel's width under its label.
 */
function FileNames({ value }: { value: string }) {
  const names = value.split(", ");
  return names.map((name, i) => (
    <Fragment key={i}>
      {i > 0 && " "}
      <span className="cv-inspector__name">{i < names.length - 1 ? `${name},` : name}</span>
    </Fragment>
  ));
}

function CopyRows({ rows }: { rows: Row[] }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const copy = async (row: Row) => {
    try {
      await navigator.clipboard.writeText(row.value);
    } catch {
      return;
    }
    setCopied(row.id);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(null), 1400);
  };
  return (
    <div className="cv-inspector__rows">
      {rows.map((r) => (
        <button
          key={r.id}
          type="button"
          className={cx("cv-inspector__row", r.id === "files" && "cv-inspector__row--wide")}
          title={`${t("library.copy")}: ${r.value}`}
          onClick={() => copy(r)}
        >
          <span className="cv-inspector__label">{r.label}</span>
          <span className="cv-inspector__value">
            {r.id === "files" ? (
              <FileNames value={r.value} />
            ) : WORD_ROWS.has(r.id)
              ? r.value.split(" ").map((word, i) => (
                  <Fragment key={i}>
                    {i > 0 && " "}
                    <span className="cv-inspector__word">{word}</span>
                  </Fragment>
                ))
              : r.value}
          </span>
          <span className="cv-inspector__copy">{copied === r.id ? <Check size={12} /> : <Copy size={12} />}</span>
        </button>
      ))}
      {copied && <div className="cv-inspector__copied">{t("library.copied")}</div>}
    </div>
  );
}

const gridClass = (n: number) => `cv-inspector__faces cv-inspector__faces--${n}`;

function Preview(props: { entry: Extract<BrowserEntry, { kind: "file" }>; faces: FaceBox[]; onOpenPhoto?: () => void }) {
  const { t } = useTranslation();
  const f = props.entry.file;
  if (f.kind === "video") {
    return (
      <div className="cv-inspector__preview">
        <VideoPoster file={f} />
      </div>
    );
  }
  const r = props.entry.review;
  const rot = rotationStyle(r ? pendingRotation(r.rotation_intent, r.rotation_applied) : 0);
  const faces = props.faces
    .filter((x) => x.id && x.asset_id === f.asset_id)
    .sort((a, b) => a.x + a.width / 2 - (b.x + b.width / 2));
  const tiles = faces.slice(0, 9);
  const Box = props.onOpenPhoto ? "button" : "div";
  return (
    <Box
      type={props.onOpenPhoto ? "button" : undefined}
      className="cv-inspector__preview"
      title={props.onOpenPhoto ? t("library.openPreview") : undefined}
      onClick={props.onOpenPhoto}
    >
      {tiles.length > 0 ? (
        <span className={gridClass(tiles.length)}>
          {tiles.map((face, i) => (
            <span key={face.id} className="cv-inspector__face">
              <img src={faceUrl(face.id, faces.length === 1 ? 640 : 400)} alt="" style={rot} />
              {i === 8 && faces.length > 9 && <span className="cv-inspector__more">+{faces.length - 8}</span>}
            </span>
          ))}
          {/* Said on the picture, so that the faces cut from the photo are not taken for the photo itself. */}
          <span className="cv-inspector__faces-label">{t("library.previewFaces", { count: faces.length })}</span>
        </span>
      ) : (
        <img key={`${f.asset_id}:${f.preview_version}`} src={thumbnailUrl(f.asset_id, f.preview_version)} alt="" style={rot} />
      )}
    </Box>
  );
}

/** Aperture, shutter speed, ISO and focal length, those known, written in the page's language. */
export function exposureParts(d: AssetDetails | null, language: "en" | "uk"): string[] {
  return [
    d?.aperture ? formatAperture(d.aperture, language) : null,
    d?.shutter_speed ? formatShutter(d.shutter_speed, language) : null,
    d?.iso != null ? `ISO ${d.iso}` : null,
    d?.focal_length ? formatFocalLength(d.focal_length, language) : null,
  ].filter((x): x is string => !!x);
}

const SOURCE_TEXTS = { files: "library.fromFiles", corvane: "library.fromCorvane", auto_cull: "library.fromAutoCull" } as const;

/** Where a value came from, said to the photographer: an editor's stars arrive from the files. */
function sourceText(source: AssetDetails["rating_source"], t: (k: string) => string): string | null {
  return source ? t(SOURCE_TEXTS[source]) : null;
}

function fileRows(f: FileEntry, d: AssetDetails | null, t: (k: string, p?: Record<string, string | number>) => string, language: "en" | "uk"): Row[] {
  const rows: Row[] = [];
  const add = (id: string, label: string, value: string | null | undefined) => {
    if (value) rows.push({ id, label: t(label), value });
  };
  add("size", "library.fileSize", formatBytes(f.size_bytes, language));
  add("type", "library.fileType", f.formats.join(" + "));
  if (f.kind === "photo") {
    if (d?.width && d?.height) {
      const [w, h] = shownSize(d.width, d.height, d.orientation);
      add("dims", "library.dimensions", `${w} × ${h} · ${t("library.megapixels", { mp: megapixels(w, h, language) })}`);
    }
    add(
      "captured",
      "library.capturedAt",
      d?.capture_time != null ? formatDateTime(d.capture_time, language) : f.capture_time != null ? formatDate(f.capture_time, language) : null,
    );
    add("camera", "library.camera", d?.camera ?? f.camera);
    add("lens", "library.lens", d?.lens ?? f.lens);
    const exposure = exposureParts(d, language);
    add("exposure", "library.exposure", exposure.join(" · "));
  } else {
    const dur = d?.duration_ms ?? f.duration_ms;
    add("duration", "library.duration", dur != null ? formatDuration(dur) : null);
    add("resolution", "library.resolution", d?.width && d?.height ? `${d.width} × ${d.height}` : null);
    add("rate", "library.frameRate", d?.frame_rate ? formatFrameRate(d.frame_rate, language) : null);
    add("codec", "library.codec", d?.codec ? formatCodec(d.codec) : null);
    add("captured", "library.capturedAt", d?.capture_time != null ? formatDateTime(d.capture_time, language) : null);
  }
  add("files", "library.files", d?.files.map((x) => x.name).join(", "));
  if (f.kind === "photo") {
    add("starsFrom", "library.starsFrom", sourceText(d?.rating_source, t));
    add("labelFrom", "library.labelFrom", sourceText(d?.label_source, t));
    add("pickFrom", "library.pickFrom", sourceText(d?.decision_source, t));
  }
  return rows;
}

export function DetailsInspector(props: {
  focused: BrowserEntry | null;
  selectedFiles: Extract<BrowserEntry, { kind: "file" }>[] | null;
  details: AssetDetails | null;
  summary: FolderSummary;
  faces: FaceBox[];
  /** The people panel, placed near the top of every view; none while the folder shows no people. */
  people?: ReactNode;
  onOpen: (path: string) => void;
  onOpenPhoto?: (key: string) => void;
}) {
  const { t, language } = useTranslation();
  const { focused, selectedFiles, summary } = props;

  if (selectedFiles && selectedFiles.length > 1) {
    const cameras = new Set(selectedFiles.map((e) => e.file.camera ?? ""));
    const rows: Row[] = [{ id: "size", label: t("library.summarySize"), value: formatBytes(selectedFiles.reduce((s, e) => s + e.file.size_bytes, 0), language) }];
    const [cam] = [...cameras];
    if (cameras.size === 1 && cam) rows.push({ id: "camera", label: t("library.cameraDetails"), value: cam });
    const stack = selectedFiles.filter((e) => e.file.kind === "photo").slice(0, 3);
    return (
      <aside className="cv-inspector">
        <div className="cv-inspector__stack">
          {stack.map((e, i) => (
            <img
              key={e.key}
              src={thumbnailUrl(e.file.asset_id, e.file.preview_version)}
              alt=""
              style={{ left: i * 14, top: i * 10, zIndex: 3 - i }}
            />
          ))}
        </div>
        <h2 className="cv-inspector__title">{t("library.selected", { count: selectedFiles.length })}</h2>
        {props.people}
        <CopyRows rows={rows} />
      </aside>
    );
  }

  if (!focused) {
    const rows: Row[] = [];
    const parts = [
      summary.photos > 0 ? t("library.summaryPhotos", { count: summary.photos }) : null,
      summary.videos > 0 ? t("library.summaryVideos", { count: summary.videos }) : null,
    ].filter(Boolean);
    if (parts.length) rows.push({ id: "contents", label: t("library.summaryContents"), value: parts.join(" · ") });
    if (summary.bytes > 0) rows.push({ id: "size", label: t("library.summarySize"), value: formatBytes(summary.bytes, language) });
    if (summary.from !== null && summary.to !== null)
      rows.push({ id: "captured", label: t("library.capturedAt"), value: formatDateSpan(summary.from, summary.to, language) });
    if (summary.cameras.length) rows.push({ id: "cameras", label: t("library.summaryCameras"), value: summary.cameras.join(", ") });
    return (
      <aside className={cx("cv-inspector", rows.length === 0 && !props.people && "cv-inspector--centred")}>
        {props.people}
        {rows.length > 0 ? (
          <PanelSection id="folder" title={t("library.folder")}>
            <CopyRows rows={rows} />
          </PanelSection>
        ) : (
          <p className="cv-inspector__hint">{t("library.selectHint")}</p>
        )}
      </aside>
    );
  }

  if (focused.kind === "folder") {
    return (
      <aside className="cv-inspector">
        <div className="cv-inspector__glyph">
          <Folder size={56} />
        </div>
        <h2 className="cv-inspector__title">{focused.name}</h2>
        {props.people}
        <CopyRows rows={[{ id: "path", label: t("library.folder"), value: focused.folder.path }]} />
        <Button onClick={() => props.onOpen(focused.folder.path)}>{t("library.openFolder")}</Button>
      </aside>
    );
  }

  const details = props.details && props.details.asset_id === focused.file.asset_id ? props.details : null;
  return (
    <aside className="cv-inspector">
      <Preview entry={focused} faces={props.faces} onOpenPhoto={props.onOpenPhoto ? () => props.onOpenPhoto!(focused.key) : undefined} />
      <h2 className="cv-inspector__title" title={focused.name}>
        {focused.name}
      </h2>
      {props.people}
      <PanelSection id="details" title={t("library.itemDetails")}>
        <CopyRows rows={fileRows(focused.file, details, t, language)} />
      </PanelSection>
    </aside>
  );
}
