// The real backend for the browser tests: `corvane --serve` on a free loopback port, with its own data directory and
// home under a temporary folder, ended (and the folder removed) by close(). `port: null` starts it without --port, as
// a user does, and `keep` leaves the folder for a later start over the same data. `token: null` gives the program no
// token, so that it takes the one it keeps in its data directory, as a user's start does.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, rmSync } from "node:fs";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);
export const CORVANE = process.env.CORVANE_BIN ?? path.resolve(here, "../../build/apps/desktop/corvane");
const READY = /^Corvane is serving (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9A-Za-z]+))$/m;

// The real program reads no CORVANE_TEST_* variable: a test that gives one runs the same start built with the seams
// those variables ask for, which the build of the tests puts beside the real program.
export const CORVANE_SEAMED = path.join(path.dirname(CORVANE), "corvane_seamed");

function programFor(env) {
  const seams = Object.keys(env).filter((name) => name.startsWith("CORVANE_TEST_"));
  if (seams.length === 0) return CORVANE;
  if (!existsSync(CORVANE_SEAMED)) {
    const built = `the test program a build with its tests puts beside ${CORVANE}`;
    throw new Error(`${seams.join(", ")} needs ${CORVANE_SEAMED}, ${built}, and it is missing`);
  }
  return CORVANE_SEAMED;
}

// A test run that dies leaves no backend behind.
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

export async function startBackend({ tmp, timeoutMs = 30_000, env = {}, port: asked = 0, keep = false, token: given }) {
  const program = programFor(env);
  const home = path.join(tmp, "home");
  const data = path.join(tmp, "data");
  mkdirSync(home, { recursive: true });
  mkdirSync(data, { recursive: true });
  const chosen = given === null ? null : (given ?? randomBytes(16).toString("hex"));
  const child = spawn(program, ["--serve", ...(asked === null ? [] : ["--port", String(asked)])], {
    env: { PATH: process.env.PATH, LANG: "C.UTF-8", HOME: home, XDG_DATA_HOME: data, ...(chosen ? { CORVANE_TOKEN: chosen } : {}), ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  running.add(child);
  child.once("exit", () => running.delete(child));
  let stdout = "";
  let stderr = "";
  /** Waiters for a log line: each a pattern and what to call once the log holds a match. */
  const logWaiters = new Set();
  child.stderr.setEncoding("utf8").on("data", (d) => {
    stderr += d;
    for (const w of logWaiters) if (w.pattern.test(stderr)) (logWaiters.delete(w), w.resolve());
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`corvane --serve was not ready within ${timeoutMs} ms:\n${stderr}`)), timeoutMs);
    child.once("error", (e) => (clearTimeout(timer), reject(e)));
    exited.then(({ code, signal }) => (clearTimeout(timer), reject(new Error(`corvane --serve ended (${code ?? signal}):\n${stderr}`))));
    child.stdout.setEncoding("utf8").on("data", (d) => {
      stdout += d;
      const m = READY.exec(stdout);
      if (m) (clearTimeout(timer), resolve(m));
    });
  }).catch(async (e) => {
    child.kill("SIGKILL");
    rmSync(tmp, { recursive: true, force: true });
    throw e;
  });
  const [, url, port, printed] = ready;
  if (chosen !== null && printed !== chosen) throw new Error("corvane --serve did not take the token it was given");
  const token = printed;
  const origin = `http://127.0.0.1:${port}`;
  return {
    url,
    origin,
    token,
    home,
    log: () => stderr,
    /** Resolves once the log holds a line matching the pattern (at once if it already does). */
    waitForLog(pattern) {
      if (pattern.test(stderr)) return Promise.resolve();
      return new Promise((resolve) => logWaiters.add({ pattern, resolve }));
    },
    /** A command as the page sends it, straight to the backend. */
    async invoke(name, args = {}) {
      const res = await fetch(`${origin}/invoke/${encodeURIComponent(name)}`, {
        method: "POST",
        headers: { "X-Corvane-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${name}: ${res.status} ${text}`);
      return JSON.parse(text);
    },
    /** Ends the program at once with `signal`, as a crash or `kill -9` does; resolves once it has ended. */
    async kill(signal = "SIGKILL") {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      await exited;
    },
    async close() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
        const { code, signal } = await exited;
        clearTimeout(timer);
        if (code !== 0) console.error(`corvane --serve ended with ${code ?? signal}`);
      }
      if (!keep) rmSync(tmp, { recursive: true, force: true });
    },
  };
}
