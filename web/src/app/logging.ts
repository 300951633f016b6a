import { diagnosticsApi } from "../api/apis";

let installed = false;

const asText = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);

// Browsers raise this as an error event when a resize observer's callback changes layout again in the same frame;
// the notifications are delivered in the next frame, nothing is lost, and it is no fault of the page.
const isResizeObserverNotice = (message: string) => message.startsWith("ResizeObserver loop");

/** Sends every uncaught error and rejection of the page to the backend's log, once per page load. */
export function installPageLogging(win: Window = window): void {
  if (installed) return;
  installed = true;
  win.addEventListener("error", (e: ErrorEvent) => {
    if (isResizeObserverNotice(e.message ?? "")) return;
    diagnosticsApi.logFrontendError("error", e.message || "Unknown error", asText((e.error as Error | undefined)?.stack), null);
  });
  win.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
    const r = e.reason;
    if (r instanceof Error) diagnosticsApi.logFrontendError("unhandledrejection", r.message, asText(r.stack), null);
    else diagnosticsApi.logFrontendError("unhandledrejection", String(r), null, null);
  });
}
