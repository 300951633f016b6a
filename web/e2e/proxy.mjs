// Serves the freshly built page from web/dist on its own loopback port and forwards the backend's addresses
// (/invoke/, /events, /corvane/) to `corvane --serve` with its token, so the page stays same-origin and talks to the
// real backend. Needed only while the binary serves a page other than web/dist.
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
};
const FORWARDED = ["/invoke/", "/events", "/corvane/"];

export async function startProxy({ distDir, backend }) {
  const target = new URL(backend.origin);
  const root = path.resolve(distDir);
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    // The same token rule as the backend's own: the address with the token sets the cookie, nothing passes without it.
    const cookie = /(?:^|;\s*)corvane_token=([^;]+)/.exec(req.headers.cookie ?? "")?.[1];
    if (url.pathname === "/" && url.searchParams.get("token") === backend.token) {
      res.setHeader("Set-Cookie", `corvane_token=${backend.token}; HttpOnly; SameSite=Strict; Path=/`);
    } else if (cookie !== backend.token) {
      res.writeHead(401, { "Content-Type": "text/plain; charset=utf-8" }).end("Unauthorized");
      return;
    }
    if (FORWARDED.some((p) => url.pathname === p.replace(/\/$/, "") || url.pathname.startsWith(p))) {
      // The backend checks Host and Origin against its own address, so both are rewritten to it.
      const headers = { ...req.headers, host: target.host, "x-corvane-token": backend.token };
      if (headers.origin) headers.origin = backend.origin;
      delete headers.cookie;
      const upstream = http.request(
        { host: target.hostname, port: target.port, method: req.method, path: req.url, headers },
        (answer) => {
          res.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(res);
          // An answer the backend broke off (it was killed) is broken off to the page too, as a direct connection
          // would be: an event stream would otherwise wait on a proxy that never ends it.
          answer.on("close", () => {
            if (!answer.complete) res.destroy();
          });
        },
      );
      upstream.on("error", (e) => {
        if (!res.headersSent) res.writeHead(502, { "Content-Type": "text/plain; charset=utf-8" });
        res.end(String(e));
      });
      req.pipe(upstream);
      res.on("close", () => upstream.destroy());
      return;
    }
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.writeHead(405).end();
      return;
    }
    const file = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
    const full = path.resolve(root, file);
    if (!full.startsWith(root + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const data = await readFile(full);
      res.writeHead(200, { "Content-Type": TYPES[path.extname(full)] ?? "application/octet-stream" }).end(data);
    } catch {
      res.writeHead(404).end();
    }
  });
  server.on("connection", (s) => (sockets.add(s), s.on("close", () => sockets.delete(s))));
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: `${origin}/?token=${backend.token}`,
    close: () =>
      new Promise((r) => {
        for (const s of sockets) s.destroy();
        server.close(r);
      }),
  };
}
