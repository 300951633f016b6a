import { useEffect } from "react";
import { useHostLink } from "../api/hostLink";
import { LibraryBrowser } from "../browser/LibraryBrowser";
import { FolderSheet } from "../folders/FolderSheet";
import { useTranslation } from "../i18n/useTranslation";
import { PermissionsDialog } from "../permissions/PermissionsDialog";
import { settingsStore } from "../prefs/settingsStore";
import { UpdateNotice } from "../updates/UpdateNotice";

/** Says that the program behind the page has stopped; nothing when it answers. */
function HostBand() {
  const { t } = useTranslation();
  const state = useHostLink((s) => s.state);
  if (state === "up") return null;
  return (
    <div className="cv-host-band" role="alert">
      {t(state === "refused" ? "host.refused" : "host.stopped")}
    </div>
  );
}

export function AppRoot() {
  useEffect(() => {
    settingsStore
      .getState()
      .initSettings()
      .catch((e) => console.error("Failed to initialize settings:", e));
  }, []);
  // While no host answers, every control that would send it a command is disabled (a disabled fieldset disables
  // each button and field inside it) and the rest takes no clicks or keys, so nothing is asked that cannot be done.
  const away = useHostLink((s) => s.state !== "up");
  return (
    <div className="cv-app">
      <HostBand />
      <fieldset className="cv-app__gate" disabled={away} inert={away}>
        <LibraryBrowser />
        <UpdateNotice />
        <PermissionsDialog />
        <FolderSheet />
      </fieldset>
    </div>
  );
}
