import { Filter } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { cx } from "../components/kit";
import { useTranslation } from "../i18n/useTranslation";
import { FILTER_GROUPS, filtersActive, type FilterGroup, type FilterOptions, type SearchFilters } from "./filters";
import { filterLabel, GROUP_TITLES } from "./filterLabels";
import { useTaxonomy } from "./taxonomyStore";

/** Adds or removes one value of a group, keeping the order in which values were chosen. */
export function toggleFilter(filters: SearchFilters, group: FilterGroup, value: string): SearchFilters {
  const list = filters[group];
  return { ...filters, [group]: list.includes(value) ? list.filter((v) => v !== value) : [...list, value] };
}

/** The toolbar's filter button and its menu: a checkbox with its count for every value the folder offers. */
export function FilterMenu(props: { filters: SearchFilters; options: FilterOptions; onChange: (f: SearchFilters) => void; onRunCullAgain?: () => void }) {
  const { t, language } = useTranslation();
  const tags = useTaxonomy((s) => s.tags);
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
  const { filters, options } = props;
  return (
    <div className="cv-filter" ref={ref}>
      <button type="button" className={cx("cv-toolbtn", (open || filtersActive(filters)) && "is-active")} aria-expanded={open} onClick={() => setOpen(!open)}>
        <Filter size={14} />
        <span>{t("library.filter")}</span>
      </button>
      {open && (
        <div className="cv-filter__menu" role="dialog" aria-label={t("library.filter")}>
          {FILTER_GROUPS.filter((g) => (options[g]?.length ?? 0) > 0).map((g) => (
            <fieldset key={g} className="cv-filter__group">
              <legend className="cv-filter__title">{t(GROUP_TITLES[g])}</legend>
              {options[g]!.map((o) => (
                <label key={o.value} className="cv-filter__option">
                  <input type="checkbox" checked={filters[g].includes(o.value)} onChange={() => props.onChange(toggleFilter(filters, g, o.value))} />
                  <span className="cv-filter__label">{filterLabel(g, o.value, t, language, tags)}</span>
                  <span className="cv-filter__count">{o.count}</span>
                </label>
              ))}
              {g === "cull" && props.onRunCullAgain && (
                <button
                  type="button"
                  className="cv-filter__again"
                  onClick={() => {
                    setOpen(false);
                    props.onRunCullAgain?.();
                  }}
                >
                  {t("autoCull.runAgain")}
                </button>
              )}
            </fieldset>
          ))}
        </div>
      )}
    </div>
  );
}
