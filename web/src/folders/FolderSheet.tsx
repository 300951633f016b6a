// The page's folder chooser in a browser: a field with the folder's path (the home folder to begin with, "~" for
// it), the typed folder's subfolders to click through, and Enter or "Open" to take it. What is wrong with a typed
// folder is said in the page's words before the sheet closes on it.
import { ArrowUp, Folder } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { dialogApi } from "../api/apis";
import type { BrowsedFolder, FolderRefusal } from "../api/types";
import { Button } from "../components/kit";
import { failureWords } from "../i18n/failures";
import { useTranslation } from "../i18n/useTranslation";
import { useLatestAnswer } from "../util/useLatestAnswer";
import { isTypedPath, useFolderChooser, type FolderAsk } from "./folderChooser";
import "./choose.css";

const REFUSAL_KEYS: Record<FolderRefusal, string> = {
  missing: "folderSheet.missing",
  not_folder: "folderSheet.notFolder",
  unreadable: "folderSheet.unreadable",
  system: "folderSheet.system",
};

export function FolderSheet() {
  const ask = useFolderChooser((s) => s.ask);
  // Each question starts afresh: its own field, list and error.
  return ask ? <FolderSheetBody key={ask.id} ask={ask} /> : null;
}

type Looked = { text: string; folder: BrowsedFolder };

function FolderSheetBody({ ask }: { ask: FolderAsk }) {
  const { t } = useTranslation();
  const [text, setText] = useState(ask.start?.path ?? "~");
  const [looked, setLooked] = useState<Looked | null>(ask.start ? { text: ask.start.path, folder: ask.start } : null);
  const [error, setError] = useState<string | null>(null);
  // The system's own text of a failure the error says, in small print under it.
  const [detail, setDetail] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const typed = text.trim();
  const { answer } = ask;

  const query = useMemo(() => (isTypedPath(typed) && typed !== looked?.text ? typed : null), [typed, looked?.text]);
  useLatestAnswer(query, (path) => dialogApi.browseFolder(path), {
    answer: (folder, path) => setLooked({ text: path, folder }),
    logAs: "Browsing folders",
    delayMs: 150,
  });

  useEffect(() => {
    const input = field.current;
    if (!input) return;
    input.focus();
    input.setSelectionRange(input.value.length, input.value.length);
  }, []);

  useEffect(() => {
    // Caught before anything else, so that Escape closes only the sheet.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      answer(null);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [answer]);

  const go = (path: string) => {
    setText(path);
    setError(null);
    setDetail(null);
    field.current?.focus();
  };

  const open = async () => {
    if (!isTypedPath(typed)) {
      setError(t("folderSheet.notAbsolute"));
      return;
    }
    setOpening(true);
    let folder: BrowsedFolder;
    try {
      folder = await dialogApi.browseFolder(typed);
    } catch (e) {
      setOpening(false);
      const words = failureWords(e);
      setError(words.text);
      setDetail(words.detail ?? null);
      return;
    }
    setOpening(false);
    setLooked({ text: typed, folder });
    if (folder.refusal) {
      setError(t(REFUSAL_KEYS[folder.refusal]));
      return;
    }
    answer(folder.path);
  };

  // The list of the folder last looked at stays while the next one is asked for; a refused one shows why.
  const shown = looked?.folder ?? null;
  const refusal = shown?.refusal && looked?.text === typed ? t(REFUSAL_KEYS[shown.refusal]) : null;
  return (
    <div className="cv-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && answer(null)}>
      <div className="cv-dialog cv-choose" role="dialog" aria-modal="true" aria-labelledby="cv-choose-title">
        <h2 id="cv-choose-title" className="cv-dialog__title">
          {t("folderSheet.title")}
        </h2>
        <p className="cv-dialog__message cv-choose__prompt">{ask.note ?? ask.prompt}</p>
        <form
          className="cv-choose__form"
          onSubmit={(e) => {
            e.preventDefault();
            void open();
          }}
        >
          <label className="cv-choose__label" htmlFor="cv-choose-path">
            {t("folderSheet.path")}
          </label>
          <input
            id="cv-choose-path"
            ref={field}
            className="cv-choose__path"
            type="text"
            spellCheck={false}
            autoComplete="off"
            value={text}
            aria-invalid={error ? true : undefined}
            aria-describedby="cv-choose-hint"
            onChange={(e) => {
              setText(e.target.value);
              setError(null);
            }}
          />
          <p id="cv-choose-hint" className={error ? "cv-choose__error" : "cv-choose__hint"} role={error ? "alert" : undefined}>
            {error ?? t("folderSheet.hint")}
            {error && detail && <small className="cv-failure__detail cv-choose__detail">{detail}</small>}
          </p>
          <ul className="cv-choose__list" aria-label={t("folderSheet.subfolders")}>
            {shown?.parent && !shown.refusal && (
              <li>
                <button type="button" className="cv-choose__item" title={shown.parent} onClick={() => go(shown.parent!)}>
                  <ArrowUp size={14} aria-hidden="true" />
                  <span>{t("folderSheet.up")}</span>
                </button>
              </li>
            )}
            {shown &&
              !shown.refusal &&
              shown.folders.map((f) => (
                <li key={f.path}>
                  <button type="button" className="cv-choose__item" title={f.path} onClick={() => go(f.path)}>
                    <Folder size={14} aria-hidden="true" />
                    <span>{f.name}</span>
                  </button>
                </li>
              ))}
            {shown && !shown.refusal && shown.folders.length === 0 && <li className="cv-choose__none">{t("folderSheet.none")}</li>}
            {refusal && !error && <li className="cv-choose__none">{refusal}</li>}
          </ul>
          <div className="cv-dialog__actions">
            <Button type="button" onClick={() => answer(null)}>
              {t("dialogs.cancel")}
            </Button>
            <Button variant="primary" type="submit" disabled={opening}>
              {t("folderSheet.open")}
            </Button>
          </div>
        </form>
      </div>
    </div>
  );
}
