// What the browser tests open: a fresh `corvane --serve` (a new user: empty data directory and home) and the page.
// CORVANE_E2E_PAGE chooses where the page comes from: "dist" (the default) serves web/dist through a same-origin
// proxy in front of the backend; "binary" opens the backend's own address, for a binary that embeds the page.
import { mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { startBackend } from "./backend.mjs";
import { startProxy } from "./proxy.mjs";

export const PAGE_SOURCE = process.env.CORVANE_E2E_PAGE ?? "dist";

/** `tmp` with `keep` starts over the data a closed host left: the same user starting the program again. */
export async function startHost({ distDir, env, tmp, keep = false }) {
  if (PAGE_SOURCE !== "dist" && PAGE_SOURCE !== "binary") throw new Error(`CORVANE_E2E_PAGE must be dist or binary, not ${PAGE_SOURCE}`);
  const backend = await startBackend({ tmp: tmp ?? mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-host-")), env, keep });
  if (PAGE_SOURCE === "binary") return { backend, url: backend.url, close: () => backend.close() };
  const proxy = await startProxy({ distDir, backend }).catch(async (e) => {
    await backend.close();
    throw e;
  });
  return {
    backend,
    url: proxy.url,
    async close() {
      await proxy.close();
      await backend.close();
    },
  };
}
