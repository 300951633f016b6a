import { useVirtualizer } from "@tanstack/react-virtual";
import { Folder } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { thumbnailUrl } from "../api/images";
import { cx } from "../components/kit";
import { useTranslation } from "../i18n/useTranslation";
import { folderDropTarget, type DropHandler } from "./dnd";
import type { BrowserEntry } from "./entries";
import { formatBytes, formatDate, formatDuration, pendingRotation, rotationStyle } from "./format";
import { InlineNameEditor } from "./InlineNameEditor";
import { gridLayout } from "./layout";
import { ColorDot, DecisionMark, HintBadges, StarsBadge, VideoPoster } from "./marks";
import { SettledImage } from "./SettledImage";

export type Modifiers = { meta: boolean; shift: boolean };
type FileItem = Extract<BrowserEntry, { kind: "file" }>;
type FolderItem = Extract<BrowserEntry, { kind: "folder" }>;

export type ViewProps = {
  entries: BrowserEntry[];
  focusedKey: string | null;
  selectedKeys: ReadonlySet<string>;
  onPick: (entry: BrowserEntry, mods: Modifiers) => void;
  onOpen: (entry: BrowserEntry) => void;
  onMenu: (entry: BrowserEntry, x: number, y: number) => void;
  renamingKey?: string | null;
  onRename?: (entry: BrowserEntry, name: string) => void;
  onCancelRename?: () => void;
  creatingFolder?: boolean;
  onCreateFolder?: (name: string) => void;
  onCancelCreate?: () => void;
  /** A drag starts on an entry; the browser fills in its data (or refuses it). */
  onDragAssets?: (entry: BrowserEntry, e: React.DragEvent) => void;
  onDropOnFolder?: DropHandler;
};

const noDrop: DropHandler = () => undefined;

export const modsOf = (e: React.MouseEvent): Modifiers => ({ meta: e.metaKey || e.ctrlKey, shift: e.shiftKey });

/**
 * What gives an entry the focus: a plain press at once, the click as well (with its modifiers). The window's engine
 * hands the page a mouse-up, and so the click, only once the page has answered the press, while keys travel on their
 * own: on a busy page (a folder's first answers still arriving) a key pressed right after the click reached it
 * before the click did and found no entry focused. A press on an entry of a wider selection leaves the selection as
 * it is, for a drag of all of it; its click then settles it.
 */
export function pickHandlers(entry: BrowserEntry, inSelection: boolean, onPick: ViewProps["onPick"]) {
  return {
    onMouseDown: (e: React.MouseEvent) => {
      if (e.button !== 0 || e.shiftKey || e.metaKey || e.ctrlKey || inSelection) return;
      onPick(entry, { meta: false, shift: false });
    },
    onClick: (e: React.MouseEvent) => onPick(entry, modsOf(e)),
  };
}

/** Observes an element's content width; the first value stands until it is measured, and 0 is ignored. */
export function useWidth(ref: React.RefObject<HTMLElement | null>, initial: number): number {
  const [width, setWidth] = useState(initial);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    // The first layout already knows the width: no frame is drawn with the guessed one.
    const now = el.getBoundingClientRect().width;
    if (now > 0) setWidth(now);
    const ro = new ResizeObserver((items) => {
      const w = items[0]?.contentRect.width ?? 0;
      if (w > 0) setWidth(w);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return width;
}

const Card = memo(function Card(props: {
  entry: FileItem;
  width: number;
  thumbHeight: number;
  onScreen: boolean;
  focused: boolean;
  selected: boolean;
  onPick: ViewProps["onPick"];
  onOpen: ViewProps["onOpen"];
  onMenu: ViewProps["onMenu"];
  onDragAssets: ViewProps["onDragAssets"];
}) {
  const { language } = useTranslation();
  const { entry, thumbHeight } = props;
  const f = entry.file;
  const r = entry.review;
  const rotation = r ? pendingRotation(r.rotation_intent, r.rotation_applied) : 0;
  const title = `${f.name} · ${formatBytes(f.size_bytes, language)} · ${formatDate(f.capture_time ?? f.modified_at, language)}`;
  return (
    <div
      className={cx("cv-card", props.selected && "is-selected", props.focused && "is-focused")}
      style={{ width: props.width }}
      title={title}
      data-key={entry.key}
      draggable
      onDragStart={(e) => props.onDragAssets?.(entry, e)}
      {...pickHandlers(entry, props.selected, props.onPick)}
      onDoubleClick={() => props.onOpen(entry)}
      onContextMenu={(e) => {
        e.preventDefault();
        props.onMenu(entry, e.clientX, e.clientY);
      }}
    >
      <div className={cx("cv-card__thumb", r?.decision === "rejected" && "is-rejected")} style={{ height: thumbHeight }}>
        {f.kind === "video" ? (
          <VideoPoster file={f} inView={props.onScreen} />
        ) : (
          // Only the cards on screen ask, once they rest there; the rows the grid keeps ready above and below are
          // asked for when they come into view.
          <SettledImage
            key={`${f.asset_id}:${f.preview_version}`}
            src={thumbnailUrl(f.asset_id, f.preview_version)}
            inView={props.onScreen}
            alt=""
            decoding="async"
            draggable={false}
            style={rotationStyle(rotation)}
          />
        )}
        {r && (
          <>
            <span className="cv-card__corner cv-card__top--left">
              <DecisionMark item={r} />
            </span>
            <span className="cv-card__corner cv-card__top--right">
              <HintBadges item={r} />
            </span>
            <span className="cv-card__corner cv-card__bottom--left">
              <StarsBadge rating={r.rating} />
            </span>
          </>
        )}
        <span className="cv-card__corner cv-card__bottom--right">
          {r && <ColorDot color={r.color_label} />}
          {f.kind === "video" && f.duration_ms != null && <span className="cv-duration">{formatDuration(f.duration_ms)}</span>}
        </span>
      </div>
      <div className="cv-card__name">{f.name}</div>
    </div>
  );
});

function FolderChips(props: ViewProps & { folders: FolderItem[] }) {
  const { t } = useTranslation();
  if (props.folders.length === 0 && !props.creatingFolder) return null;
  return (
    <div className="cv-folders">
      {props.folders.map((e) => (
        <div
          key={e.key}
          className={cx("cv-folder", props.focusedKey === e.key && "is-focused", props.selectedKeys.has(e.key) && "is-selected")}
          title={e.folder.path}
          data-key={e.key}
          draggable={props.renamingKey !== e.key}
          onDragStart={(ev) => props.onDragAssets?.(e, ev)}
          {...folderDropTarget(e.folder.path, props.onDropOnFolder ?? noDrop)}
          onClick={(ev) => props.onPick(e, modsOf(ev))}
          onDoubleClick={() => props.onOpen(e)}
          onContextMenu={(ev) => {
            ev.preventDefault();
            props.onMenu(e, ev.clientX, ev.clientY);
          }}
        >
          <Folder size={16} className="cv-folder__icon" />
          {props.renamingKey === e.key ? (
            <InlineNameEditor
              initial={e.name}
              label={t("library.folderNameLabel")}
              onCommit={(name) => props.onRename?.(e, name)}
              onCancel={() => props.onCancelRename?.()}
            />
          ) : (
            <span className="cv-folder__name">{e.name}</span>
          )}
        </div>
      ))}
      {props.creatingFolder && (
        <div className="cv-folder is-new">
          <Folder size={16} className="cv-folder__icon" />
          <InlineNameEditor
            initial={t("library.newFolderName")}
            label={t("library.folderNameLabel")}
            onCommit={(name) => props.onCreateFolder?.(name)}
            onCancel={() => props.onCancelCreate?.()}
          />
        </div>
      )}
    </div>
  );
}

export function PhotoGrid(props: ViewProps & { minCardWidth: number; onColumns?: (n: number) => void }) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const innerRef = useRef<HTMLDivElement>(null);
  const width = useWidth(innerRef, 1000);
  const { columns, cardWidth, thumbHeight, rowHeight } = gridLayout(width, props.minCardWidth);
  const folders = useMemo(() => props.entries.filter((e): e is FolderItem => e.kind === "folder"), [props.entries]);
  const files = useMemo(() => props.entries.filter((e): e is FileItem => e.kind === "file"), [props.entries]);
  const rows = Math.ceil(files.length / columns);
  const hasHead = folders.length > 0 || !!props.creatingFolder;

  const { onColumns } = props;
  useEffect(() => onColumns?.(columns), [columns, onColumns]);

  const virtualizer = useVirtualizer({
    count: rows + (hasHead ? 1 : 0),
    getScrollElement: () => scrollRef.current,
    estimateSize: (i) => (hasHead && i === 0 ? 60 : rowHeight),
    // Measured sizes are kept by key: the chips' block and the photo rows never share one, so a row that took the
    // place of the chips (a folder without subfolders) is not given their height.
    getItemKey: (i) => (hasHead && i === 0 ? "head" : `row:${i - (hasHead ? 1 : 0)}`),
    overscan: 3,
  });

  // A new row height or chips that come or go lay the rows out anew.
  useLayoutEffect(() => {
    virtualizer.measure();
  }, [rowHeight, hasHead, virtualizer]);

  const focusIndex = files.findIndex((f) => f.key === props.focusedKey);
  const lastFocus = useRef<string | null>(null);
  useEffect(() => {
    if (props.focusedKey === lastFocus.current) return;
    lastFocus.current = props.focusedKey;
    if (focusIndex >= 0) virtualizer.scrollToIndex(Math.floor(focusIndex / columns) + (hasHead ? 1 : 0), { align: "auto" });
  }, [props.focusedKey, focusIndex, columns, hasHead, virtualizer]);

  const items = virtualizer.getVirtualItems();
  // The rows in view, without the overscan; read after the items, which bring it up to date.
  const inView = virtualizer.range;
  const onScreen = (index: number) => !!inView && index >= inView.startIndex && index <= inView.endIndex;

  return (
    <div className="cv-grid" ref={scrollRef}>
      <div ref={innerRef} className="cv-grid__inner" style={{ height: virtualizer.getTotalSize() }}>
        {items.map((v) => {
          if (hasHead && v.index === 0) {
            return (
              <div
                key="folders"
                data-index={v.index}
                ref={virtualizer.measureElement}
                className="cv-grid__row cv-grid__head"
                style={{ transform: `translateY(${v.start}px)` }}
              >
                <FolderChips {...props} folders={folders} />
              </div>
            );
          }
          const row = v.index - (hasHead ? 1 : 0);
          const slice = files.slice(row * columns, row * columns + columns);
          return (
            <div
              key={v.key}
              data-index={v.index}
              className="cv-grid__row"
              style={{ transform: `translateY(${v.start}px)`, height: rowHeight }}
            >
              {slice.map((e) => (
                <Card
                  key={e.key}
                  entry={e}
                  width={cardWidth}
                  thumbHeight={thumbHeight}
                  onScreen={onScreen(v.index)}
                  focused={props.focusedKey === e.key}
                  selected={props.selectedKeys.has(e.key)}
                  onPick={props.onPick}
                  onOpen={props.onOpen}
                  onMenu={props.onMenu}
                  onDragAssets={props.onDragAssets}
                />
              ))}
            </div>
          );
        })}
      </div>
    </div>
  );
}
