import { ArrowDown, ArrowUp, LayoutGrid, List } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { cx, SegmentedControl } from "../components/kit";
import { useTranslation } from "../i18n/useTranslation";
import { CARD_MAX, CARD_MIN, type Sort, type SortKey } from "../prefs/viewPrefs";

const SORT_KEYS: [SortKey, string][] = [
  ["name", "library.sortName"],
  ["capture", "library.sortCapture"],
  ["modified", "library.sortModified"],
  ["size", "library.sortSize"],
  ["type", "library.sortType"],
];

export function DisplayMenu(props: {
  mode: "grid" | "list";
  card: number;
  sort: Sort;
  onMode: (m: "grid" | "list") => void;
  onCard: (n: number) => void;
  onSort: (s: Sort) => void;
  autoAdvance?: boolean;
  onAutoAdvance?: (v: boolean) => void;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    window.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key);
    };
  }, [open]);
  const dirLabel = t(props.sort.dir === "asc" ? "library.sortAsc" : "library.sortDesc");
  return (
    <div className="cv-display" ref={ref}>
      <button
        type="button"
        className={cx("cv-toolbtn", open && "is-active")}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {props.mode === "grid" ? <LayoutGrid size={15} /> : <List size={15} />}
        <span>{t("library.display")}</span>
      </button>
      {open && (
        <div className="cv-display__panel" role="dialog" aria-label={t("library.display")}>
          <SegmentedControl
            size="sm"
            value={props.mode}
            onChange={(id) => props.onMode(id as "grid" | "list")}
            segments={[
              { id: "grid", label: t("library.displayGrid"), icon: <LayoutGrid size={12} /> },
              { id: "list", label: t("library.displayList"), icon: <List size={12} /> },
            ]}
          />
          <label className={cx("cv-display__field", props.mode === "list" && "is-off")}>
            <span>{t("library.cardSize")}</span>
            <input
              type="range"
              min={CARD_MIN}
              max={CARD_MAX}
              step={10}
              value={props.card}
              disabled={props.mode === "list"}
              onChange={(e) => props.onCard(Number(e.target.value))}
            />
          </label>
          {props.onAutoAdvance && (
            <label className="cv-display__check">
              <input type="checkbox" checked={!!props.autoAdvance} onChange={(e) => props.onAutoAdvance?.(e.target.checked)} />
              <span>{t("library.autoAdvance")}</span>
            </label>
          )}
          <label className="cv-display__field">
            <span>{t("library.sort")}</span>
            <span className="cv-display__sort">
              <select value={props.sort.key} onChange={(e) => props.onSort({ key: e.target.value as SortKey, dir: props.sort.dir })}>
                {SORT_KEYS.map(([k, label]) => (
                  <option key={k} value={k}>
                    {t(label)}
                  </option>
                ))}
              </select>
              <button
                type="button"
                className="cv-icon-btn"
                title={dirLabel}
                aria-label={dirLabel}
                onClick={() => props.onSort({ key: props.sort.key, dir: props.sort.dir === "asc" ? "desc" : "asc" })}
              >
                {props.sort.dir === "asc" ? <ArrowUp size={14} /> : <ArrowDown size={14} />}
              </button>
            </span>
          </label>
        </div>
      )}
    </div>
  );
}
