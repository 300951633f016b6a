import { X } from "lucide-react";
import { useTranslation } from "../i18n/useTranslation";
import { FILTER_GROUPS, filtersActive, type SearchFilters } from "./filters";
import { filterLabel } from "./filterLabels";
import { toggleFilter } from "./FilterMenu";
import { useTaxonomy } from "./taxonomyStore";

/** One chip per chosen filter value, how many files are shown of the folder's, and a way to drop them all. */
export function FilterChips(props: { filters: SearchFilters; shown: number; total: number; onChange: (f: SearchFilters) => void; onReset: () => void }) {
  const { t, language } = useTranslation();
  const tags = useTaxonomy((s) => s.tags);
  const { filters } = props;
  if (!filtersActive(filters)) return null;
  return (
    <div className="cv-filters">
      {FILTER_GROUPS.flatMap((g) =>
        filters[g].map((v) => {
          const name = filterLabel(g, v, t, language, tags);
          return (
            <span key={`${g}:${v}`} className="cv-filters__chip">
              <span className="cv-filters__name">{name}</span>
              <button type="button" className="cv-filters__remove" aria-label={t("library.filterRemove", { name })} title={t("library.filterRemove", { name })} onClick={() => props.onChange(toggleFilter(filters, g, v))}>
                <X size={11} />
              </button>
            </span>
          );
        }),
      )}
      <span className="cv-filters__count">{t("library.filterCount", { shown: props.shown, total: props.total })}</span>
      <button type="button" className="cv-filters__reset" onClick={props.onReset}>
        {t("library.filterReset")}
      </button>
    </div>
  );
}
