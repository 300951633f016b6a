// A stand-in for `corvane --serve` until the real host exists: it speaks the same HTTP protocol (token cookie,
// /invoke/NAME, /events, /corvane/...) over a small made-up catalogue and draws every thumbnail itself.
import { randomUUID } from "node:crypto";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import zlib from "node:zlib";
import { createReviewState, reviewCommands } from "./mock-review.mjs";

const HOME = "/home/user/Pictures";
const DAY = 86_400_000;
const BASE_TIME = Date.UTC(2026, 5, 14, 9, 30);
const CAMERAS = ["Canon EOS R5", "Sony ILCE-7M4"];

function makeFiles(folder, count, prefix, opts = {}) {
  const files = [];
  for (let i = 1; i <= count; i++) {
    const video = opts.videos && i % opts.videos === 0;
    const name = `${prefix}_${String(i).padStart(4, "0")}.${video ? "MP4" : "JPG"}`;
    const raw = !video && opts.raw && i % 2 === 0;
    files.push({
      asset_id: `${prefix.toLowerCase()}-${i}`,
      kind: video ? "video" : "photo",
      name: raw ? name.replace(".JPG", ".CR3") : name,
      path: `${folder}/${name}`,
      formats: video ? ["MP4"] : raw ? ["CR3", "JPG"] : ["JPG"],
      size_bytes: 2_000_000 + ((i * 7919) % 9_000_000) + (raw ? 25_000_000 : 0),
      modified_at: BASE_TIME + i * 60_000,
      capture_time: BASE_TIME + i * 45_000,
      camera: CAMERAS[i % 2],
      lens: "RF24-70mm F2.8 L IS USM",
      duration_ms: video ? 83_000 + i * 1000 : null,
      has_raw: raw,
      is_pair: raw,
      preview_version: 1,
    });
  }
  return files;
}

function catalogue() {
  const folders = new Map();
  const add = (p, files = []) => folders.set(p, { path: p, name: path.basename(p), files });
  add(`${HOME}/Shoot`, makeFiles(`${HOME}/Shoot`, 12, "IMG", { raw: true, videos: 6 }));
  add(`${HOME}/Shoot/Day 1`, makeFiles(`${HOME}/Shoot/Day 1`, 6, "DAY1"));
  add(`${HOME}/Shoot/Day 2`, makeFiles(`${HOME}/Shoot/Day 2`, 4, "DAY2"));
  add(`${HOME}/Shoot/Day 2/Selects`, makeFiles(`${HOME}/Shoot/Day 2/Selects`, 2, "SEL"));
  add(`${HOME}/Big`, makeFiles(`${HOME}/Big`, 10_000, "BIG"));
  return folders;
}

const volume = { name: "nvme-root", mount_point: "/", external: false, total_bytes: 512e9, available_bytes: 201e9 };

export function createState() {
  return { folders: catalogue(), roots: [], nextPick: `${HOME}/Shoot`, reports: [], calls: [], review: createReviewState() };
}

const childrenOf = (state, p) =>
  [...state.folders.values()]
    .filter((f) => path.dirname(f.path) === p)
    .map((f) => ({ name: f.name, path: f.path, has_subfolders: childrenOf(state, f.path).length > 0 }))
    .sort((a, b) => a.name.localeCompare(b.name));

const inside = (p, root) => p === root || p.startsWith(root + "/");

class AppError {
  constructor(code, message, details = null) {
    Object.assign(this, { code, message, details });
  }
}

function rootView(state, root) {
  return { root, available: true, has_subfolders: childrenOf(state, root.path).length > 0, volume };
}

const commands = {
  library_roots: (s) => s.roots.map((r) => rootView(s, r)),
  library_add_root: (s, { path: p }) => {
    if (!s.folders.has(p)) throw new AppError("NOT_FOUND", `Folder with ID '${p}' was not found`);
    s.roots = s.roots.filter((r) => !inside(r.path, p));
    const root = { id: randomUUID(), path: p, name: path.basename(p) };
    s.roots.push(root);
    return rootView(s, root);
  },
  library_remove_root: (s, { id }) => {
    s.roots = s.roots.filter((r) => r.id !== id);
    return null;
  },
  library_list_folder: (s, { path: p }) => {
    const folder = s.folders.get(p);
    const root = s.roots.find((r) => inside(p, r.path));
    if (!folder || !root) throw new AppError("INVALID_INPUT", `Cannot open this folder: ${p}`);
    const crumbs = [];
    for (let q = p; inside(q, root.path); q = path.dirname(q)) {
      crumbs.unshift({ name: path.basename(q), path: q });
      if (q === root.path) break;
    }
    return { root_id: root.id, path: p, crumbs, folders: childrenOf(s, p), files: folder.files, volume };
  },
  library_list_subfolders: (s, { path: p }) => childrenOf(s, p),
  library_asset_details: (s, { assetId }) => {
    for (const f of s.folders.values()) {
      const file = f.files.find((x) => x.asset_id === assetId);
      if (!file) continue;
      const video = file.kind === "video";
      return {
        asset_id: file.asset_id,
        kind: file.kind,
        name: file.name,
        folder: f.path,
        files: file.formats.map((fmt) => ({ name: file.name.replace(/\.[^.]+$/, `.${fmt}`), role: fmt === "CR3" ? "raw" : video ? "video" : "raster", size_bytes: file.size_bytes })),
        width: video ? 3840 : 6000,
        height: video ? 2160 : 4000,
        camera: file.camera,
        lens: file.lens,
        iso: video ? null : 400,
        aperture: video ? null : "f/2.8",
        shutter_speed: video ? null : "1/250",
        focal_length: video ? null : "50 mm",
        capture_time: file.capture_time,
        modified_at: file.modified_at,
        duration_ms: file.duration_ms,
        frame_rate: video ? 29.97 : null,
        codec: video ? "hvc1" : null,
      };
    }
    throw new AppError("NOT_FOUND", `Asset with ID '${assetId}' was not found`);
  },
  library_reveal: () => null,
  library_open_default: () => null,
  pick_folder: (s) => s.nextPick,
  check_path_exists: (s, { path: p }) => s.folders.has(p),
  get_default_destination: () => null,
  diagnostics_log_frontend_error: (s, args) => {
    s.reports.push(args);
    return null;
  },
};
Object.assign(commands, reviewCommands(AppError));

// One deterministic colour per asset, with a soft diagonal gradient, as a small PNG.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
const pngCache = new Map();
export function thumbnailPng(id, w = 96, h = 64) {
  const key = `${id}:${w}x${h}`;
  if (pngCache.has(key)) return pngCache.get(key);
  let hash = 0;
  for (const ch of id) hash = Math.imul(hash ^ ch.charCodeAt(0), 2654435761) >>> 0;
  hash ^= hash >>> 15;
  const hue = hash % 360;
  const sunX = 0.2 + ((hash >>> 9) % 60) / 100;
  const horizon = 0.45 + ((hash >>> 17) % 30) / 100;
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + w * 3);
    for (let x = 0; x < w; x++) {
      const u = x / w;
      const v = y / h;
      const sun = (u - sunX) ** 2 + ((v - horizon * 0.55) * 1.5) ** 2 < 0.012;
      const [r, g, b] = sun
        ? hsl((hue + 40) % 360, 0.45, 0.8)
        : v < horizon
          ? hsl(hue, 0.3, 0.6 - 0.25 * v)
          : hsl((hue + 160) % 360, 0.3, 0.34 - 0.15 * (v - horizon));
      row[1 + x * 3] = r;
      row[2 + x * 3] = g;
      row[3 + x * 3] = b;
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const png = Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
  pngCache.set(key, png);
  return png;
}
function hsl(hDeg, s, l) {
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const hp = hDeg / 60;
  const x = c * (1 - Math.abs((hp % 2) - 1));
  const [r, g, b] = hp < 1 ? [c, x, 0] : hp < 2 ? [x, c, 0] : hp < 3 ? [0, c, x] : hp < 4 ? [0, x, c] : hp < 5 ? [x, 0, c] : [c, 0, x];
  const m = l - c / 2;
  return [r, g, b].map((v) => Math.round((v + m) * 255));
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

export async function startMockHost({ distDir, token = "test-token", port = 0 } = {}) {
  const state = createState();
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const cookie = /(?:^|;\s*)corvane_token=([^;]+)/.exec(req.headers.cookie ?? "")?.[1];
    if (url.pathname === "/" && url.searchParams.get("token") === token) {
      res.setHeader("Set-Cookie", `corvane_token=${token}; HttpOnly; SameSite=Strict; Path=/`);
    } else if (cookie !== token && req.headers["x-corvane-token"] !== token) {
      res.writeHead(401, { "Content-Type": "text/plain; charset=utf-8" }).end("Unauthorized");
      return;
    }
    if (req.method === "POST" && url.pathname.startsWith("/invoke/")) {
      const name = decodeURIComponent(url.pathname.slice("/invoke/".length));
      let body = "";
      for await (const c of req) body += c;
      let args;
      try {
        args = body ? JSON.parse(body) : {};
      } catch {
        res.writeHead(400, { "Content-Type": "text/plain; charset=utf-8" }).end(`invalid args for command ${name}`);
        return;
      }
      state.calls.push({ name, args });
      const fn = commands[name];
      if (!fn) {
        res.writeHead(400, { "Content-Type": "text/plain; charset=utf-8" }).end(`command ${name} not found`);
        return;
      }
      try {
        const result = fn(state, args);
        res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(result ?? null));
      } catch (e) {
        if (e instanceof AppError) res.writeHead(422, { "Content-Type": "application/json" }).end(JSON.stringify(e));
        else res.writeHead(400, { "Content-Type": "text/plain; charset=utf-8" }).end(String(e));
      }
      return;
    }
    if (url.pathname === "/events") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write(": connected\n\n");
      return;
    }
    if (url.pathname.startsWith("/corvane/")) {
      const [kind, id] = url.pathname.slice("/corvane/".length).split("/").map(decodeURIComponent);
      const big = kind === "preview" || kind === "full";
      res.writeHead(200, { "Content-Type": "image/png", "Cache-Control": "max-age=31536000, immutable" });
      res.end(thumbnailPng(id ?? "x", big ? 240 : 96, big ? 160 : 64));
      return;
    }
    const file = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    const full = path.resolve(distDir, file);
    if (!full.startsWith(path.resolve(distDir) + path.sep)) {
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
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  const actual = server.address().port;
  return {
    state,
    url: `http://127.0.0.1:${actual}/?token=${token}`,
    origin: `http://127.0.0.1:${actual}`,
    reset() {
      Object.assign(state, createState());
    },
    close: () =>
      new Promise((r) => {
        server.closeAllConnections?.();
        server.close(r);
      }),
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const distDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../dist");
  const host = await startMockHost({ distDir, port: Number(process.env.PORT ?? 0) });
  console.log(`Corvane is serving ${host.url}`);
}
