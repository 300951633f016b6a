// The people of the open folder as round avatars at the top of the details panel: a click chooses one person,
// Shift, Command or Control adds or removes one, a right click opens the people menu.
import { Users } from "lucide-react";
import { faceUrl } from "../api/images";
import type { PersonSummary } from "../api/types";
import { rotationStyle } from "../grid/format";
import { InlineNameEditor } from "../grid/InlineNameEditor";
import { useTranslation } from "../i18n/useTranslation";
import { PanelSection } from "../browser/PanelSection";
import { personName } from "./usePeople";
import "./people.css";

// What a dragged person carries: only another person takes it.
const PERSON_TYPE = "application/x-corvane-person";

/** The people the one in `other` can be merged with, to choose one of: each with its face and name. */
export function MergeChoice(props: {
  persons: PersonSummary[];
  other: string;
  keep: string | null;
  onChoose: (id: string) => void;
  rotationOf: (assetId: string) => number;
}) {
  const { t } = useTranslation();
  return (
    <div className="cv-people__choice" role="radiogroup" aria-label={t("people.title")}>
      {props.persons
        .filter((p) => p.id !== props.other)
        .map((p) => {
          const turn = props.rotationOf(p.cover.asset_id);
          const name = personName(props.persons, p.id, t);
          return (
            <button
              key={p.id}
              type="button"
              role="radio"
              aria-checked={props.keep === p.id}
              className={`cv-people__choice-item${props.keep === p.id ? " is-chosen" : ""}`}
              onClick={() => props.onChoose(p.id)}
            >
              <span className="cv-people__choice-face">
                <img src={faceUrl(p.cover.id)} alt="" style={turn ? rotationStyle(turn, { square: true }) : undefined} />
              </span>
              <span className="cv-people__choice-name">{name}</span>
              <span className="cv-people__choice-count">{t("people.photos", { count: p.photo_count })}</span>
            </button>
          );
        })}
    </div>
  );
}

export function PeoplePanel(props: {
  persons: PersonSummary[];
  chosen: readonly string[];
  editingId: string | null;
  onEditEnd: () => void;
  onSelect: (id: string) => void;
  onToggle: (id: string) => void;
  onShowAll: () => void;
  onRename: (id: string, label: string) => void;
  onMenu: (person: PersonSummary, e: React.MouseEvent) => void;
  /** A person was dragged onto another: `other` would go into `keep`. */
  onDropOn: (other: string, keep: string) => void;
  rotationOf: (assetId: string) => number;
}) {
  const { t } = useTranslation();
  const actions =
    props.chosen.length > 0 ? (
      <button type="button" className="cv-people__show-all" onClick={props.onShowAll}>
        {t("people.showAll")}
      </button>
    ) : undefined;
  return (
    <div className="cv-people">
      <PanelSection id="people" title={t("people.title")} icon={<Users size={14} />} actions={actions}>
        <div className="cv-people__row">
          {props.persons.map((p) => {
            const name = personName(props.persons, p.id, t);
            if (props.editingId === p.id)
              return (
                <span key={p.id} className="cv-people__editor">
                  <InlineNameEditor
                    initial={p.label ?? ""}
                    label={t("people.renameLabel")}
                    onCommit={(label) => {
                      props.onEditEnd();
                      props.onRename(p.id, label);
                    }}
                    onCancel={props.onEditEnd}
                  />
                </span>
              );
            const chosen = props.chosen.includes(p.id);
            const turn = props.rotationOf(p.cover.asset_id);
            return (
              <button
                key={p.id}
                type="button"
                className={`cv-people__avatar${chosen ? " is-chosen" : ""}`}
                aria-pressed={chosen}
                aria-label={name}
                title={`${name} · ${t("people.photos", { count: p.photo_count })}`}
                onClick={(e) => (e.shiftKey || e.metaKey || e.ctrlKey ? props.onToggle(p.id) : props.onSelect(p.id))}
                onContextMenu={(e) => {
                  e.preventDefault();
                  props.onMenu(p, e);
                }}
                draggable
                onDragStart={(e) => {
                  e.dataTransfer.setData(PERSON_TYPE, p.id);
                  e.dataTransfer.effectAllowed = "move";
                }}
                onDragOver={(e) => {
                  if (!e.dataTransfer.types.includes(PERSON_TYPE)) return;
                  e.preventDefault();
                  e.dataTransfer.dropEffect = "move";
                }}
                onDrop={(e) => {
                  const other = e.dataTransfer.getData(PERSON_TYPE);
                  if (!other) return;
                  e.preventDefault();
                  props.onDropOn(other, p.id);
                }}
              >
                <img src={faceUrl(p.cover.id)} alt="" style={turn ? rotationStyle(turn, { square: true }) : undefined} />
              </button>
            );
          })}
        </div>
      </PanelSection>
    </div>
  );
}
