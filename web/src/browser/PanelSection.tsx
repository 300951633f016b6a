import { ChevronDown } from "lucide-react";
import type { ReactNode } from "react";
import { usePersistentValue } from "../prefs/persistentValue";

export function PanelSection(props: { id: string; title: string; icon?: ReactNode; actions?: ReactNode; children: ReactNode }) {
  const [open, setOpen] = usePersistentValue(`corvane-panel-${props.id}`, true);
  return (
    <section className={`cv-panel-section${open ? "" : " is-folded"}`}>
      <div className="cv-panel-section__head">
        <button type="button" className="cv-panel-section__toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          <ChevronDown size={14} className="cv-panel-section__chevron" />
          {props.icon}
          <span>{props.title}</span>
        </button>
        {props.actions && <span className="cv-panel-section__actions">{props.actions}</span>}
      </div>
      {open && <div className="cv-panel-section__body">{props.children}</div>}
    </section>
  );
}
