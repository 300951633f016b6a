// A failure as the page shows it where there is room for two lines: its words in the page's language, and the
// system's own text beneath in small print, for whoever needs to look it up.
import { cx } from "./kit";
import type { FailureWords } from "../i18n/failures";

export function FailureNote({ words, className }: { words: FailureWords; className?: string }) {
  return (
    <p className={cx("cv-failure", className)} role="alert">
      <span className="cv-failure__text">{words.text}</span>
      {words.detail && <small className="cv-failure__detail">{words.detail}</small>}
    </p>
  );
}
