import { Folder, FolderOpen, X } from "lucide-react";
import { useState } from "react";
import { Button } from "../components/kit";
import { formatDate } from "../grid/format";
import { useTranslation } from "../i18n/useTranslation";
import { folderName, pathFromDrop, type RecentFolder } from "./recent";

export function HomeView(props: {
  recent: RecentFolder[];
  reopen: boolean;
  onOpen: (path: string) => void;
  onPick: () => void;
  onForget: (path: string) => void;
  onReopen: (v: boolean) => void;
  onDropNoPath: () => void;
}) {
  const { t, language } = useTranslation();
  const [over, setOver] = useState(false);
  return (
    <div className="cv-home">
      <h1 className="cv-home__title">{t("home.title")}</h1>
      <div
        className={`cv-home__drop${over ? " is-over" : ""}`}
        onDragOver={(e) => {
          e.preventDefault();
          e.dataTransfer.dropEffect = "copy";
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => {
          e.preventDefault();
          setOver(false);
          const path = pathFromDrop(e.dataTransfer.getData("text/uri-list"), e.dataTransfer.getData("text/plain"));
          if (path) props.onOpen(path);
          else if (e.dataTransfer.files.length > 0) props.onDropNoPath();
        }}
      >
        <FolderOpen size={36} className="cv-home__drop-icon" />
        <p className="cv-home__drop-text">{over ? t("home.dropActive") : t("home.dropHint")}</p>
        <Button variant="primary" onClick={props.onPick}>
          {t("home.pick")}
        </Button>
      </div>
      <section className="cv-home__recent">
        <h2 className="cv-home__subtitle">{t("home.recent")}</h2>
        {props.recent.length === 0 ? (
          <p className="cv-home__empty">{t("home.empty")}</p>
        ) : (
          <ul className="cv-home__list">
            {props.recent.map((r) => {
              const name = folderName(r.path);
              return (
                <li key={r.path} className="cv-home__row">
                  <button type="button" className="cv-home__open" title={r.path} onClick={() => props.onOpen(r.path)}>
                    <Folder size={18} className="cv-home__folder-icon" />
                    <span className="cv-home__names">
                      <span className="cv-home__name">{name}</span>
                      <span className="cv-home__path">{r.path}</span>
                    </span>
                    <span className="cv-home__meta">
                      {typeof r.files === "number" && r.files > 0 && <span>{t("common.files", { count: r.files })}</span>}
                      <span>{t("home.openedAt", { date: formatDate(r.openedAt, language) })}</span>
                    </span>
                  </button>
                  <button
                    type="button"
                    className="cv-home__forget"
                    title={t("home.forget")}
                    aria-label={`${t("home.forget")}: ${name}`}
                    onClick={() => props.onForget(r.path)}
                  >
                    <X size={14} />
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </section>
      <label className="cv-home__reopen">
        <input type="checkbox" checked={props.reopen} onChange={(e) => props.onReopen(e.target.checked)} />
        {t("home.reopen")}
      </label>
    </div>
  );
}
