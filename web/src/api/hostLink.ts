// Whether the program behind the page still answers. The loopback host can stop under the page (a crash, a kill,
// Ctrl+C in its terminal): the page says so, holds back what would need it, and asks again until a host answers at
// the same address, then takes up its events again and has every screen read what it shows anew. A host that
// answers but refuses the page's token was started with another one: the page cannot come back by itself then.
import { create } from "zustand";

export type HostState = "up" | "stopped" | "refused";

/** `returns` counts the host's comebacks: what a screen shows is read again whenever it grows. */
export const useHostLink = create<{ state: HostState; returns: number }>()(() => ({ state: "up", returns: 0 }));

/** The rejection of a request the host never answered because it is not running. */
export const HOST_STOPPED = "HOST_STOPPED";

export function hostStoppedError(command?: string) {
  return { code: HOST_STOPPED, message: "Corvane is not running", command };
}

export function isHostStopped(e: unknown): boolean {
  return typeof e === "object" && e !== null && (e as { code?: unknown }).code === HOST_STOPPED;
}

/** What a probe of the host found: it answers, it does not, or it answers and refuses the page. */
export type ProbeAnswer = "up" | "down" | "refused";

type Watch = { probe: () => Promise<ProbeAnswer>; resume: () => void };

// The asks of a stopped host are spaced so that they cost nothing while the photographer starts it again.
const ASK_AGAIN_MS = 1000;

let watch: Watch | null = null;
let asking = false;

/** The transport that can lose its host gives the way to ask it and to take up its events again. */
export function watchHost(w: Watch | null): void {
  watch = w;
}

async function askUntilBack() {
  if (asking || !watch) return;
  asking = true;
  try {
    for (;;) {
      const answer = await watch.probe().catch((): ProbeAnswer => "down");
      const { returns } = useHostLink.getState();
      if (answer === "up") {
        watch.resume();
        // Events may have gone by unheard (a host started again between two asks never looked stopped): what the
        // screens show is read again either way.
        useHostLink.setState({ state: "up", returns: returns + 1 });
        return;
      }
      useHostLink.setState({ state: answer === "refused" ? "refused" : "stopped" });
      await new Promise((r) => setTimeout(r, ASK_AGAIN_MS));
    }
  } finally {
    asking = false;
  }
}

/** A request found no host: the page says so at once and asks until one answers. */
export function hostGone(): void {
  if (useHostLink.getState().state === "up") useHostLink.setState({ state: "stopped" });
  void askUntilBack();
}

/** The event stream broke: the host may have closed it or stopped; a probe tells which before anything is said. */
export function hostInDoubt(): void {
  void askUntilBack();
}
