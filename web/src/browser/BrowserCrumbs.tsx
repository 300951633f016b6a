import { ChevronRight } from "lucide-react";
import type { ReactNode } from "react";
import type { Crumb } from "../api/types";
import { useTranslation } from "../i18n/useTranslation";
import { DecisionBar } from "../review/DecisionBar";
import type { CullActions } from "../review/useCullActions";

/** The strip above the open folder: its path as links to each folder above it, and the decision bar. */
export function BrowserCrumbs(props: { crumbs: Crumb[]; loading: boolean; onOpen: (path: string) => void; cull: CullActions; filter?: ReactNode }) {
  const { t } = useTranslation();
  const { crumbs, cull } = props;
  return (
    <div className="cv-browser__crumbs">
      <nav className="cv-crumb" aria-label={t("library.folders")}>
        {crumbs.map((c, i) => (
          <span key={c.path} className="cv-crumb__item">
            {i > 0 && <ChevronRight size={12} className="cv-crumb__sep" />}
            {i < crumbs.length - 1 ? (
              <button type="button" className="cv-crumb__link" onClick={() => props.onOpen(c.path)}>
                {c.name}
              </button>
            ) : (
              <span className="cv-crumb__current" aria-current="page">
                {c.name}
              </span>
            )}
          </span>
        ))}
      </nav>
      {props.loading && <span className="cv-browser__spinner" aria-hidden="true" />}
      <DecisionBar
        className="cv-browser__cull"
        entries={cull.photos}
        decide={(d) => void cull.decide(d)}
        rate={(n) => void cull.rate(n)}
        star={(n) => void cull.star(n)}
        color={(c) => void cull.color(c)}
        rotate={(d) => void cull.rotate(d)}
      />
      {props.filter}
    </div>
  );
}
