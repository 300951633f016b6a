import { useEffect } from "react";
import { Toast } from "../components/kit";
import { useTranslation } from "../i18n/useTranslation";
import { CHECK_EVERY_MS, FIRST_CHECK_MS, noticeFor, updateStore } from "./updateStore";

/** The timers of the background checks; tests give shorter ones. */
export type CheckClock = { firstMs: number; everyMs: number };

/** A shortened clock for browser tests, set by the page's address: ?updateClock=FIRST,EVERY (milliseconds). */
function clockFromAddress(): CheckClock | null {
  const m = /^(\d+),(\d+)$/.exec(new URLSearchParams(window.location.search).get("updateClock") ?? "");
  return m ? { firstMs: Number(m[1]), everyMs: Number(m[2]) } : null;
}

export function UpdateNotice(props: { store?: typeof updateStore; clock?: CheckClock }) {
  const store = props.store ?? updateStore;
  const { t } = useTranslation();
  const state = store();
  const clock = props.clock ?? clockFromAddress() ?? { firstMs: FIRST_CHECK_MS, everyMs: CHECK_EVERY_MS };
  const { firstMs, everyMs } = clock;
  useEffect(() => {
    let every: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void store.getState().check(true);
      every = setInterval(() => void store.getState().check(true), everyMs);
    }, firstMs);
    return () => {
      clearTimeout(first);
      if (every !== undefined) clearInterval(every);
    };
  }, [store, firstMs, everyMs]);
  const notice = noticeFor(state);
  if (!notice) return null;
  const close = notice.key === "updates.installing" ? () => {} : () => store.getState().dismiss();
  const actions =
    notice.key === "updates.available" ? [{ label: t("updates.install"), onClick: () => void store.getState().install() }] : [];
  return (
    <Toast
      message={t(notice.key, notice.version ? { version: notice.version } : undefined)}
      actions={actions}
      duration={0}
      onDismiss={close}
      className="cv-toast--corner"
    />
  );
}
