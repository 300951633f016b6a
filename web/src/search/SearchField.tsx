import { Search, X } from "lucide-react";
import { useTranslation } from "../i18n/useTranslation";

/** The header's search box: typing sets the query, taking the focus warms search by meaning up. */
export function SearchField(props: { value: string; onChange: (text: string) => void; onFocus: () => void; disabled?: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="cv-browser__search">
      <Search size={14} className="cv-browser__search-icon" aria-hidden="true" />
      <input
        type="search"
        value={props.value}
        placeholder={t("library.search")}
        aria-label={t("library.search")}
        spellCheck={false}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.value)}
        onFocus={props.onFocus}
      />
      {props.value !== "" && (
        <button type="button" className="cv-browser__search-clear" aria-label={t("common.close")} onClick={() => props.onChange("")}>
          <X size={12} />
        </button>
      )}
    </div>
  );
}
