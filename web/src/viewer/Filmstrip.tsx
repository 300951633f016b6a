import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useRef } from "react";
import { thumbnailUrl } from "../api/images";
import { cx } from "../components/kit";
import type { BrowserEntry } from "../grid/entries";
import { pendingRotation, rotationStyle } from "../grid/format";
import { DecisionMark } from "../grid/marks";
import { SettledImage } from "../grid/SettledImage";

type FileEntry = Extract<BrowserEntry, { kind: "file" }>;

const SLOT = 96;
const GAP = 6;

export function Filmstrip(props: { entries: readonly FileEntry[]; currentKey: string | null; onSelect: (key: string) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({
    horizontal: true,
    count: props.entries.length,
    getScrollElement: () => ref.current,
    estimateSize: () => SLOT + GAP,
    overscan: 8,
  });
  const at = props.entries.findIndex((e) => e.key === props.currentKey);
  useEffect(() => {
    if (at >= 0) v.scrollToIndex(at, { align: "center" });
  }, [at, v]);
  const items = v.getVirtualItems();
  // The slots in view, without the overscan; read after the items, which bring it up to date.
  const range = v.range;
  return (
    <div className="cv-filmstrip" ref={ref} role="listbox" aria-orientation="horizontal">
      <div className="cv-filmstrip__inner" style={{ width: v.getTotalSize() }}>
        {items.map((item) => {
          const e = props.entries[item.index];
          const r = e.review;
          return (
            <button
              key={e.key}
              type="button"
              role="option"
              aria-selected={e.key === props.currentKey}
              aria-label={e.name}
              className={cx("cv-filmstrip__slot", e.key === props.currentKey && "is-current", r?.decision === "rejected" && "is-rejected")}
              style={{ transform: `translateX(${item.start}px)`, width: SLOT }}
              onClick={() => props.onSelect(e.key)}
            >
              <SettledImage
                key={`${e.file.asset_id}:${e.file.preview_version}`}
                src={thumbnailUrl(e.file.asset_id, e.file.preview_version)}
                inView={!!range && item.index >= range.startIndex && item.index <= range.endIndex}
                alt=""
                decoding="async"
                draggable={false}
                style={rotationStyle(r ? pendingRotation(r.rotation_intent, r.rotation_applied) : 0)}
              />
              {r && (
                <span className="cv-filmstrip__mark">
                  <DecisionMark item={r} />
                </span>
              )}
            </button>
          );
        })}
      </div>
    </div>
  );
}
