import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDown, ArrowUp, Folder } from "lucide-react";
import { useEffect, useRef } from "react";
import { thumbnailUrl } from "../api/images";
import { cx } from "../components/kit";
import { useTranslation } from "../i18n/useTranslation";
import type { Sort, SortKey } from "../prefs/viewPrefs";
import { formatBytes, formatDate, formatDuration, pendingRotation, rotationStyle } from "./format";
import { InlineNameEditor } from "./InlineNameEditor";
import { folderDropTarget } from "./dnd";
import { ColorDot, DecisionMark, FormatBadge, HintBadges, StarsBadge, VideoPoster } from "./marks";
import { pickHandlers, useWidth, type ViewProps } from "./PhotoGrid";
import { SettledImage } from "./SettledImage";

const ROW = 36;

type Column = { id: string; label: string; sort?: SortKey; width: number | "rest"; hideBelow?: number };

export function PhotoList(props: ViewProps & { sort: Sort; onSort: (s: Sort) => void; showReview: boolean }) {
  const { t, language } = useTranslation();
  const scrollRef = useRef<HTMLDivElement>(null);
  const width = useWidth(scrollRef, 1000);
  const columns: Column[] = [
    { id: "name", label: t("library.colName"), sort: "name", width: "rest" },
    { id: "format", label: t("library.colFormat"), sort: "type", width: 96, hideBelow: 720 },
    { id: "size", label: t("library.colSize"), sort: "size", width: 80, hideBelow: 720 },
    { id: "length", label: t("library.colDuration"), width: 72, hideBelow: 880 },
    { id: "date", label: t("library.colDate"), sort: "capture", width: 110 },
  ];
  if (props.showReview) {
    columns.push(
      { id: "decision", label: t("library.colDecision"), width: 64 },
      { id: "rating", label: t("library.colRating"), width: 76 },
      { id: "label", label: t("library.colLabel"), width: 52 },
      { id: "hints", label: t("library.colHints"), width: 72, hideBelow: 880 },
    );
  }
  const shown = columns.filter((c) => !(c.hideBelow && width <= c.hideBelow));
  const template = shown.map((c) => (c.width === "rest" ? "minmax(160px, 1fr)" : `${c.width}px`)).join(" ");

  const virtualizer = useVirtualizer({
    count: props.entries.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW,
    overscan: 10,
  });

  const focusIndex = props.entries.findIndex((e) => e.key === props.focusedKey);
  useEffect(() => {
    if (focusIndex >= 0) virtualizer.scrollToIndex(focusIndex, { align: "auto" });
  }, [focusIndex, props.entries, virtualizer]);

  const sortBy = (key: SortKey) =>
    props.onSort(props.sort.key === key ? { key, dir: props.sort.dir === "asc" ? "desc" : "asc" } : { key, dir: "asc" });

  const cell = (id: string, e: ViewProps["entries"][number], inView: boolean) => {
    if (id === "name") {
      const renaming = e.kind === "folder" && props.renamingKey === e.key;
      return (
        <span className="cv-list__name">
          <span className="cv-list__thumb">
            {e.kind === "folder" ? (
              <Folder size={18} className="cv-folder__icon" />
            ) : e.file.kind === "video" ? (
              <VideoPoster file={e.file} small badge={false} inView={inView} />
            ) : (
              <SettledImage
                key={`${e.file.asset_id}:${e.file.preview_version}`}
                src={thumbnailUrl(e.file.asset_id, e.file.preview_version)}
                inView={inView}
                alt=""
                decoding="async"
                draggable={false}
                style={e.review ? rotationStyle(pendingRotation(e.review.rotation_intent, e.review.rotation_applied)) : undefined}
              />
            )}
          </span>
          {renaming ? (
            <InlineNameEditor
              initial={e.name}
              label={t("library.folderNameLabel")}
              onCommit={(name) => props.onRename?.(e, name)}
              onCancel={() => props.onCancelRename?.()}
            />
          ) : (
            <span className="cv-list__text">{e.name}</span>
          )}
        </span>
      );
    }
    if (e.kind === "folder") return id === "format" ? <span className="cv-list__muted">{t("library.folderKind")}</span> : null;
    const f = e.file;
    switch (id) {
      case "format":
        return <FormatBadge formats={f.formats} />;
      case "size":
        return formatBytes(f.size_bytes, language);
      case "length":
        return f.kind === "video" && f.duration_ms != null ? formatDuration(f.duration_ms) : null;
      case "date":
        return formatDate(f.capture_time ?? f.modified_at, language);
      case "decision":
        return <DecisionMark item={e.review} />;
      case "rating":
        return <StarsBadge rating={e.review?.rating} />;
      case "label":
        return <ColorDot color={e.review?.color_label} />;
      case "hints":
        return <HintBadges item={e.review} />;
    }
    return null;
  };

  const items = virtualizer.getVirtualItems();
  // The rows in view, without the overscan; read after the items, which bring it up to date.
  const range = virtualizer.range;

  return (
    <div className={cx("cv-list", props.showReview && "cv-list--review")}>
      <div className="cv-list__header" style={{ gridTemplateColumns: template }} role="row">
        {shown.map((c) =>
          c.sort ? (
            <button
              key={c.id}
              type="button"
              role="columnheader"
              className={cx("cv-list__col", props.sort.key === c.sort && "is-active")}
              aria-sort={props.sort.key === c.sort ? (props.sort.dir === "asc" ? "ascending" : "descending") : "none"}
              onClick={() => sortBy(c.sort!)}
            >
              {c.label}
              {props.sort.key === c.sort && (props.sort.dir === "asc" ? <ArrowUp size={11} /> : <ArrowDown size={11} />)}
            </button>
          ) : (
            <span key={c.id} role="columnheader" className="cv-list__col">
              {c.label}
            </span>
          ),
        )}
      </div>
      {props.creatingFolder && (
        <div className="cv-list__row cv-list__row--new" style={{ gridTemplateColumns: template }}>
          <span className="cv-list__name">
            <span className="cv-list__thumb">
              <Folder size={18} className="cv-folder__icon" />
            </span>
            <InlineNameEditor
              initial={t("library.newFolderName")}
              label={t("library.folderNameLabel")}
              onCommit={(name) => props.onCreateFolder?.(name)}
              onCancel={() => props.onCancelCreate?.()}
            />
          </span>
        </div>
      )}
      <div className="cv-list__body" ref={scrollRef}>
        <div className="cv-list__inner" style={{ height: virtualizer.getTotalSize() }}>
          {items.map((v) => {
            const e = props.entries[v.index];
            const inView = !!range && v.index >= range.startIndex && v.index <= range.endIndex;
            return (
              <div
                key={e.key}
                data-key={e.key}
                className={cx(
                  "cv-list__row",
                  props.focusedKey === e.key && "is-focused",
                  props.selectedKeys.has(e.key) && "is-selected",
                  e.kind === "file" && e.review?.decision === "rejected" && "is-rejected",
                )}
                style={{ transform: `translateY(${v.start}px)`, gridTemplateColumns: template }}
                role="row"
                draggable={props.renamingKey !== e.key}
                onDragStart={(ev) => props.onDragAssets?.(e, ev)}
                {...(e.kind === "folder" && props.onDropOnFolder ? folderDropTarget(e.folder.path, props.onDropOnFolder) : {})}
                {...pickHandlers(e, props.selectedKeys.has(e.key), props.onPick)}
                onDoubleClick={() => props.onOpen(e)}
                onContextMenu={(ev) => {
                  ev.preventDefault();
                  props.onMenu(e, ev.clientX, ev.clientY);
                }}
              >
                {shown.map((c) => (
                  <span key={c.id} className={`cv-list__cell cv-list__cell--${c.id}`}>
                    {cell(c.id, e, inView)}
                  </span>
                ))}
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}
