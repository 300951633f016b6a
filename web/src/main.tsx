import "./styles/tokens.css";
import "./styles/app.css";
// Creating the settings store applies the stored theme before anything is drawn.
import "./prefs/settingsStore";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./app/AppRoot";
import { CrashBoundary } from "./app/CrashBoundary";
import { installPageLogging } from "./app/logging";

installPageLogging();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <CrashBoundary>
      <AppRoot />
    </CrashBoundary>
  </StrictMode>,
);
