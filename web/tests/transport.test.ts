import { describe, expect, it, vi } from "vitest";
import { useHostLink } from "../src/api/hostLink";
import { desktopRejection, desktopTransport, detectHost, loopbackTransport } from "../src/api/transport";

describe("host detection", () => {
  const handler = { postMessage: () => Promise.resolve(null) };
  it.each([
    ["the desktop bridge", { webkit: { messageHandlers: { corvane: handler } }, location: { protocol: "corvane:" } }, "desktop"],
    ["the desktop bridge even over http", { webkit: { messageHandlers: { corvane: handler } }, location: { protocol: "http:" } }, "desktop"],
    ["a page from the loopback host", { location: { protocol: "http:" } }, "loopback"],
    ["another bridge name only", { webkit: { messageHandlers: { other: handler } }, location: { protocol: "file:" } }, "none"],
    ["a file", { location: { protocol: "file:" } }, "none"],
  ])("finds %s", (_n, win, kind) => {
    expect(detectHost(win as never)).toBe(kind);
  });
});

function fakeFetch(status: number, body: string, type = "application/json") {
  const seen: { url: string; init?: RequestInit }[] = [];
  const f = async (url: string, init?: RequestInit) => {
    seen.push({ url, init });
    return new Response(body, { status, headers: { "Content-Type": type } });
  };
  return { f, seen };
}

describe("loopback transport", () => {
  it("posts the arguments as JSON to /invoke/NAME and answers the result", async () => {
    const { f, seen } = fakeFetch(200, '[{"id":"r"}]');
    const t = loopbackTransport(f, undefined);
    await expect(t.invoke("library_roots", {})).resolves.toEqual([{ id: "r" }]);
    expect(seen[0].url).toBe("/invoke/library_roots");
    expect(seen[0].init?.method).toBe("POST");
    expect(seen[0].init?.body).toBe("{}");
  });

  it.each([
    [422, '{"code":"NOT_FOUND","message":"gone","details":null}', { code: "NOT_FOUND", message: "gone", details: null }],
    [400, "command nope not found", "command nope not found"],
    [401, "Unauthorized", "Unauthorized"],
  ])("rejects a %d answer as the desktop would", async (status, body, rejection) => {
    const t = loopbackTransport(fakeFetch(status, body).f, undefined);
    await expect(t.invoke("x", {})).rejects.toEqual(rejection);
  });

  it("serves images under /corvane/", () => {
    expect(loopbackTransport(fakeFetch(200, "").f, undefined).imageUrl("thumbnail/a/grid?v=3")).toBe("/corvane/thumbnail/a/grid?v=3");
  });

  it("delivers server-sent events to their listeners", async () => {
    class FakeSource {
      static last: FakeSource;
      handlers = new Map<string, (e: MessageEvent) => void>();
      constructor(public url: string) {
        FakeSource.last = this;
      }
      addEventListener(name: string, h: (e: MessageEvent) => void) {
        this.handlers.set(name, h);
      }
    }
    const t = loopbackTransport(fakeFetch(200, "").f, FakeSource as never);
    const got: unknown[] = [];
    const off = await t.listen("library:progress", (p) => got.push(p));
    expect(FakeSource.last.url).toBe("/events");
    FakeSource.last.handlers.get("library:progress")!(new MessageEvent("library:progress", { data: '{"files_done":2}' }));
    off();
    FakeSource.last.handlers.get("library:progress")!(new MessageEvent("library:progress", { data: '{"files_done":3}' }));
    expect(got).toEqual([{ files_done: 2 }]);
  });
});

describe("a host that stops under the page", () => {
  class FakeSource {
    static made: FakeSource[] = [];
    onerror: (() => void) | null = null;
    closed = false;
    handlers = new Map<string, (e: MessageEvent) => void>();
    constructor(public url: string) {
      FakeSource.made.push(this);
    }
    addEventListener(name: string, h: (e: MessageEvent) => void) {
      this.handlers.set(name, h);
    }
    close() {
      this.closed = true;
    }
  }

  it("says it stopped when a request finds no host, and comes back with its events once one answers again", async () => {
    vi.useFakeTimers();
    try {
      useHostLink.setState({ state: "up", returns: 0 });
      FakeSource.made = [];
      let answer: "none" | "gateway" | "up" = "none";
      const f = async () => {
        if (answer === "none") throw new TypeError("Failed to fetch");
        return new Response(answer === "gateway" ? "connect ECONNREFUSED" : "null", { status: answer === "gateway" ? 502 : 200 });
      };
      const t = loopbackTransport(f, FakeSource as never);
      const seen: unknown[] = [];
      await t.listen("faces:progress", (p) => seen.push(p));
      await expect(t.invoke("finish_run", {})).rejects.toMatchObject({ code: "HOST_STOPPED", command: "finish_run" });
      expect(useHostLink.getState().state).toBe("stopped");
      // A proxy in front of the stopped host answers 502: still stopped, and said as the same failure.
      answer = "gateway";
      await expect(t.invoke("finish_undo", {})).rejects.toMatchObject({ code: "HOST_STOPPED" });
      await vi.advanceTimersByTimeAsync(1000);
      expect(useHostLink.getState()).toEqual({ state: "stopped", returns: 0 });
      answer = "up";
      await vi.advanceTimersByTimeAsync(1000);
      expect(useHostLink.getState()).toEqual({ state: "up", returns: 1 });
      // The stream broken under the page is opened anew, with the listeners it had.
      FakeSource.made[0].onerror?.();
      await vi.advanceTimersByTimeAsync(0);
      expect(FakeSource.made[0].closed).toBe(true);
      expect(FakeSource.made.length).toBe(2);
      FakeSource.made[1].handlers.get("faces:progress")?.({ data: '{"scanned":1}' } as MessageEvent);
      expect(seen).toEqual([{ scanned: 1 }]);
      // A stream the host closed while it runs is taken up again without a word to the page, which reads what it
      // shows again for the events it may have missed.
      expect(useHostLink.getState()).toEqual({ state: "up", returns: 2 });
    } finally {
      vi.useRealTimers();
    }
  });

  it("says the host refuses the page when it answers with another token", async () => {
    useHostLink.setState({ state: "up", returns: 0 });
    let up = false;
    const f = async () => {
      if (!up) throw new TypeError("Failed to fetch");
      return new Response("Missing or wrong token", { status: 401 });
    };
    const t = loopbackTransport(f, FakeSource as never);
    await expect(t.invoke("library_roots", {})).rejects.toMatchObject({ code: "HOST_STOPPED" });
    up = true;
    await vi.waitFor(() => expect(useHostLink.getState().state).toBe("refused"), { timeout: 3000 });
  });
});

describe("desktop transport", () => {
  it("posts {cmd, args} to the script message handler and receives events through the global function", async () => {
    const posted: unknown[] = [];
    const win: Record<string, unknown> = {
      webkit: { messageHandlers: { corvane: { postMessage: async (m: unknown) => (posted.push(m), "ok") } } },
    };
    const t = desktopTransport(win as never);
    await expect(t.invoke("library_roots", { a: 1 })).resolves.toBe("ok");
    expect(posted).toEqual([{ cmd: "library_roots", args: { a: 1 } }]);
    const got: unknown[] = [];
    await t.listen("menu:undo", (p) => got.push(p));
    (win.__corvaneEvent as (n: string, p: unknown) => void)("menu:undo", undefined);
    (win.__corvaneEvent as (n: string, p: unknown) => void)("faces:progress", { done: true });
    expect(got).toEqual([null]);
    expect(t.imageUrl("thumbnail/a/grid?v=1")).toBe("corvane://thumbnail/a/grid?v=1");
  });
});

describe("desktop rejections", () => {
  it.each([
    ["an AppError as JSON text", new Error('{"code":"IO_ERROR","message":"Filesystem I/O error occurred"}'), { code: "IO_ERROR", message: "Filesystem I/O error occurred" }],
    ["the shell's own text", new Error("command nope not found"), "command nope not found"],
    ["JSON that is no AppError", new Error("[1,2]"), "[1,2]"],
    ["a bare text", "state not managed", "state not managed"],
  ])("turns %s into what the loopback host would give", (_n, rejection, expected) => {
    expect(desktopRejection(rejection)).toEqual(expected);
  });
});
