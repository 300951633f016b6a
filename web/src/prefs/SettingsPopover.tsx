import { Settings, ShieldCheck, X } from "lucide-react";
import { useEffect, useEffectEvent, useRef } from "react";
import { Button, cx, SegmentedControl } from "../components/kit";
import { useTranslation } from "../i18n/useTranslation";
import type { Language } from "../i18n/types";
import { updateStore } from "../updates/updateStore";
import { permissionStore } from "../permissions/permissionStore";
import { settingsStore, type Theme } from "./settingsStore";

/** The running application's version; the page is built with the application and carries the same one. */
export const appVersion = (): string => (typeof __CORVANE_VERSION__ === "string" ? __CORVANE_VERSION__ : "");

/** A home folder written as "~" so that the end of a long path stays readable. */
export function shortenHome(path: string): string {
  return path.replace(/^\/(?:home|Users)\/[^/]+(?=\/|$)/, "~");
}

export function SettingsPopover(props: { open: boolean; close: () => void; anchor: React.RefObject<HTMLElement | null> }) {
  const { t, language, setLanguage } = useTranslation();
  const theme = settingsStore((s) => s.theme);
  const setTheme = settingsStore((s) => s.setTheme);
  const folder = settingsStore((s) => s.defaultBackupFolder);
  const choose = settingsStore((s) => s.chooseDefaultBackupFolder);
  const ref = useRef<HTMLDivElement>(null);
  // The listeners stay while the popover is open and always close through the newest callback.
  const close = useEffectEvent(() => props.close());
  useEffect(() => {
    if (!props.open) return;
    const down = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!ref.current?.contains(target) && !props.anchor.current?.contains(target)) close();
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && close();
    window.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key);
    };
  }, [props.open, props.anchor]);
  if (!props.open) return null;
  return (
    <div className="cv-settings-popover" ref={ref} role="dialog" aria-label={t("settings.title")}>
      <div className="cv-settings-popover__head">
        <h2>{t("settings.title")}</h2>
        <button type="button" className="cv-icon-btn" aria-label={t("common.close")} onClick={props.close}>
          <X size={14} />
        </button>
      </div>
      <section className="cv-settings-popover__section">
        <h3>{t("settings.appearance")}</h3>
        <SegmentedControl
          size="sm"
          value={theme}
          onChange={(id) => setTheme(id as Theme)}
          segments={[
            { id: "system", label: t("settings.themeSystem") },
            { id: "light", label: t("settings.themeLight") },
            { id: "dark", label: t("settings.themeDark") },
          ]}
        />
      </section>
      <section className="cv-settings-popover__section">
        <h3>{t("settings.language")}</h3>
        <SegmentedControl
          size="sm"
          value={language}
          onChange={(id) => setLanguage(id as Language)}
          segments={[
            { id: "en", label: t("settings.langEn") },
            { id: "uk", label: t("settings.langUk") },
          ]}
        />
      </section>
      <section className="cv-settings-popover__section">
        <h3>{t("settings.defaultBackupFolder")}</h3>
        <div className="cv-settings-popover__folder">
          <span className="cv-settings-popover__path" title={folder}>
            <bdi>{shortenHome(folder)}</bdi>
          </span>
          <Button size="sm" onClick={() => void choose()}>
            {t("settings.changeFolder")}
          </Button>
        </div>
      </section>
      <UpdatesSection />
    </div>
  );
}

export function ShellButtons() {
  const { t } = useTranslation();
  const open = settingsStore((s) => s.isSettingsOpen);
  const toggle = settingsStore((s) => s.toggleSettings);
  const closeSettings = settingsStore((s) => s.closeSettings);
  const anchor = useRef<HTMLButtonElement>(null);
  return (
    <div className="cv-shell">
      <button
        type="button"
        className="cv-shell__theme-btn"
        title={t("nav.permissionsTitle")}
        aria-label={t("nav.permissionsTitle")}
        onClick={() => permissionStore.getState().openModal()}
      >
        <ShieldCheck size={15} />
      </button>
      <button
        ref={anchor}
        type="button"
        className={cx("cv-shell__theme-btn", open && "cv-shell__theme-btn--active")}
        title={t("nav.settingsTitle")}
        aria-label={t("nav.settingsTitle")}
        aria-expanded={open}
        onClick={toggle}
      >
        <Settings size={15} />
      </button>
      <SettingsPopover open={open} close={closeSettings} anchor={anchor} />
    </div>
  );
}

/** The running version, what the last check or installation came to, and the buttons that start them. */
function UpdatesSection() {
  const { t } = useTranslation();
  const { status, info, installFailed, check, install } = updateStore();
  const busy = status === "checking" || status === "installing";
  let line: string | null = null;
  if (status === "available" && info) line = t("updates.available", { version: info.version });
  else if (status === "none") line = t("updates.upToDate");
  else if (status === "error") line = t(installFailed ? "updates.installFailed" : "updates.checkFailed");
  const label = status === "checking" ? t("updates.checking") : status === "installing" ? t("updates.installing") : t("updates.check");
  return (
    <section className="cv-settings-popover__section">
      <h3>{t("updates.title")}</h3>
      {appVersion() && <p className="cv-settings-popover__version">{t("updates.version", { version: appVersion() })}</p>}
      {line && <p className="cv-settings-popover__update">{line}</p>}
      {status === "available" && info && (
        <Button variant="primary" className="cv-settings-popover__wide" onClick={() => void install()}>
          {t("updates.install")}
        </Button>
      )}
      <Button variant="secondary" className="cv-settings-popover__wide" disabled={busy} onClick={() => void check(false)}>
        {label}
      </Button>
    </section>
  );
}
