import { Component, type ErrorInfo, type ReactNode } from "react";
import { diagnosticsApi } from "../api/apis";
import { ErrorState, Button } from "../components/kit";
import { translate } from "../i18n/translate";
import { settingsStore } from "../prefs/settingsStore";

function crashText(key: string): string {
  try {
    return translate(settingsStore.getState().language, `errors.${key}`);
  } catch {
    return translate("en", `errors.${key}`);
  }
}

type State = { error: Error | null; componentStack: string };

export class CrashBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: "" };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    const componentStack = info.componentStack ?? "";
    this.setState({ componentStack });
    diagnosticsApi.logFrontendError("render", error?.message ?? String(error), error?.stack ?? null, componentStack);
  }

  private copyDetails = () => {
    const e = this.state.error;
    if (!e) return;
    const text = `${e.name}: ${e.message}\n${e.stack ?? ""}\n${this.state.componentStack}`.trim();
    try {
      navigator.clipboard?.writeText(text).catch(() => undefined);
    } catch {
      // No clipboard: nothing to copy to.
    }
  };

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="cv-crash">
        <ErrorState
          title={crashText("crashTitle")}
          description={crashText("crashDescription")}
          actions={
            <div className="cv-crash__actions">
              <Button onClick={this.copyDetails}>{crashText("crashCopyDetails")}</Button>
              <Button variant="primary" onClick={() => window.location.reload()}>
                {crashText("crashReload")}
              </Button>
            </div>
          }
        />
      </div>
    );
  }
}
