import { useEffect } from "react";
import { LibraryBrowser } from "../browser/LibraryBrowser";
import { FolderSheet } from "../folders/FolderSheet";
import { PermissionsDialog } from "../permissions/PermissionsDialog";
import { settingsStore } from "../prefs/settingsStore";
import { UpdateNotice } from "../updates/UpdateNotice";

export function AppRoot() {
  useEffect(() => {
    settingsStore
      .getState()
      .initSettings()
      .catch((e) => console.error("Failed to initialize settings:", e));
  }, []);
  return (
    <>
      <LibraryBrowser />
      <UpdateNotice />
      <PermissionsDialog />
      <FolderSheet />
    </>
  );
}
