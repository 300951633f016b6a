// The two hosts the page runs in: the desktop window (WebKitGTK script message handler with reply)
// and the loopback host of `corvane --serve` (HTTP on 127.0.0.1). Both carry the same commands and events.
import { hostGone, hostInDoubt, hostStoppedError, watchHost } from "./hostLink";

export type HostKind = "desktop" | "loopback" | "none";
export type EventHandler = (payload: unknown) => void;

export interface Transport {
  readonly kind: HostKind;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<() => void>;
  /** The address of an image of the `corvane` scheme, given its part after "corvane://". */
  imageUrl(rest: string): string;
}

type WebkitHandler = { postMessage(msg: unknown): Promise<unknown> | unknown };
type HostWindow = {
  webkit?: { messageHandlers?: { corvane?: WebkitHandler } };
  location?: { protocol?: string };
  __corvaneEvent?: (name: string, payload: unknown) => void;
};

export function detectHost(win: HostWindow | undefined = globalThis as unknown as HostWindow): HostKind {
  if (win?.webkit?.messageHandlers?.corvane && typeof win.webkit.messageHandlers.corvane.postMessage === "function") {
    return "desktop";
  }
  const protocol = win?.location?.protocol;
  if (protocol === "http:" || protocol === "https:") return "loopback";
  return "none";
}

class Listeners {
  private map = new Map<string, Set<EventHandler>>();
  add(event: string, h: EventHandler): () => void {
    let set = this.map.get(event);
    if (!set) this.map.set(event, (set = new Set()));
    set.add(h);
    return () => {
      set!.delete(h);
    };
  }
  has(event: string): boolean {
    return (this.map.get(event)?.size ?? 0) > 0;
  }
  emit(event: string, payload: unknown): void {
    for (const h of [...(this.map.get(event) ?? [])]) {
      try {
        h(payload);
      } catch (e) {
        // One listener's fault must not keep the event from the others.
        queueMicrotask(() => {
          throw e;
        });
      }
    }
  }
}

/**
 * A WebKit reply can only fail with a text: the backend sends the JSON form of an AppError for a failed
 * command and its own plain text for a failure raised before the command ran. Both reach the page as they
 * would from the loopback host.
 */
export function desktopRejection(e: unknown): unknown {
  const text = e instanceof Error ? e.message : typeof e === "string" ? e : null;
  if (text === null) return e;
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed === "object" && "code" in parsed && "message" in parsed) return parsed;
  } catch {
    // Not JSON: the shell's own text.
  }
  return text;
}

export function desktopTransport(win: HostWindow): Transport {
  const handler = win.webkit!.messageHandlers!.corvane!;
  const listeners = new Listeners();
  // The backend delivers every event by calling this global function with the name and the JSON payload.
  win.__corvaneEvent = (name: string, payload: unknown) => listeners.emit(name, payload ?? null);
  return {
    kind: "desktop",
    invoke: async (cmd, args) => {
      try {
        return await handler.postMessage({ cmd, args });
      } catch (e) {
        throw desktopRejection(e);
      }
    },
    listen: async (event, h) => listeners.add(event, h),
    imageUrl: (rest) => `corvane://${rest}`,
  };
}

type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;
type EventSourceCtor = new (url: string) => EventSource;

// What a proxy in front of the host answers when the host behind it does not (the host itself never does).
const GATEWAY_FAILURES = new Set([502, 504]);

export function loopbackTransport(
  fetchImpl: FetchLike = (i, init) => fetch(i, init),
  EventSourceImpl: EventSourceCtor | undefined = globalThis.EventSource,
): Transport {
  const listeners = new Listeners();
  let source: EventSource | null = null;
  const attached = new Set<string>();
  const open = () => {
    const opened = new EventSourceImpl!("/events");
    // A broken stream is not left to the browser's own retries: behind a proxy a stopped host answers an error
    // status, after which the browser gives the stream up for good.
    opened.onerror = () => {
      if (source !== opened) return;
      opened.close();
      source = null;
      hostInDoubt();
    };
    return opened;
  };
  const attach = (event: string) => {
    source!.addEventListener(event, (e) => {
      const data = (e as MessageEvent).data;
      let payload: unknown;
      try {
        payload = typeof data === "string" && data !== "" ? JSON.parse(data) : null;
      } catch {
        payload = data;
      }
      listeners.emit(event, payload);
    });
  };
  const ensure = (event: string) => {
    if (!EventSourceImpl) throw new Error("Events are not available in this browser");
    if (!source) {
      source = open();
      for (const name of attached) attach(name);
    }
    if (attached.has(event)) return;
    attached.add(event);
    attach(event);
  };
  const post = (cmd: string, args: Record<string, unknown>) =>
    fetchImpl(`/invoke/${encodeURIComponent(cmd)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args ?? {}),
      credentials: "same-origin",
    });
  watchHost({
    probe: async () => {
      let res: Response;
      try {
        res = await post("get_default_destination", {});
      } catch {
        return "down";
      }
      if (GATEWAY_FAILURES.has(res.status)) return "down";
      return res.status === 401 || res.status === 403 ? "refused" : "up";
    },
    resume: () => {
      if (source || attached.size === 0) return;
      source = open();
      for (const name of attached) attach(name);
    },
  });
  return {
    kind: "loopback",
    invoke: async (cmd, args) => {
      let res: Response;
      try {
        res = await post(cmd, args);
      } catch {
        // No answer at all: the host is not there (or went while it worked on this request).
        hostGone();
        throw hostStoppedError(cmd);
      }
      if (GATEWAY_FAILURES.has(res.status)) {
        hostGone();
        throw hostStoppedError(cmd);
      }
      const text = await res.text().catch(() => {
        hostGone();
        throw hostStoppedError(cmd);
      });
      if (res.status === 200) return text === "" ? null : JSON.parse(text);
      if (res.status === 422) {
        // A command that failed answers the JSON form of its AppError: reject with it as the desktop does.
        let body: unknown;
        try {
          body = JSON.parse(text);
        } catch {
          throw text;
        }
        throw body;
      }
      // Failures raised before the command ran (and 401/403 of the host) reach the page as plain text.
      throw text || `HTTP ${res.status}`;
    },
    listen: async (event, h) => {
      ensure(event);
      return listeners.add(event, h);
    },
    imageUrl: (rest) => `/corvane/${rest}`,
  };
}

function noHost(): Transport {
  return {
    kind: "none",
    invoke: async () => {
      throw "The Corvane backend is not connected";
    },
    listen: async () => {
      throw new Error("The Corvane backend is not connected");
    },
    imageUrl: (rest) => `corvane://${rest}`,
  };
}

let current: Transport | null = null;

export function transport(): Transport {
  if (!current) {
    const win = globalThis as unknown as HostWindow;
    const kind = detectHost(win);
    current = kind === "desktop" ? desktopTransport(win) : kind === "loopback" ? loopbackTransport() : noHost();
  }
  return current;
}

/** Replaces the transport (tests). */
export function setTransport(t: Transport | null): void {
  current = t;
}
