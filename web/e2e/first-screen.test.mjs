// End-to-end: the grid's thumbnails on screen are asked for first. The cards in view ask at once and at high
// priority; the rows the virtualised grid keeps ready above and below ask at low priority, and only when the
// browser comes to them. Measured in Debian's Chromium against one `corvane --serve` over a folder of 120 photos.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { writeJpegs } from "./photos.mjs";
import { dropFolder } from "./screen.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");

let base;
let host;
let browser;
let page;

before(async () => {
  base = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-first-screen-"));
  const folder = path.join(base, "Shoot");
  writeJpegs(folder, "IMG", 120, { width: 300, height: 200 });
  host = await startHost({ distDir });
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(30_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.setViewportSize({ width: 1100, height: 760 });
  await page.goto(host.url);
  await dropFolder(page, folder);
  await page.locator(".cv-crumb__current", { hasText: "Shoot" }).waitFor();
  await page.locator(".cv-card img").first().waitFor();
});
after(async () => {
  await browser?.close();
  await host?.close();
  rmSync(base, { recursive: true, force: true });
});

/** Every rendered card's thumbnail: whether its row lies in the grid's viewport, and how it asks. */
function thumbnails() {
  return page.evaluate(() => {
    const grid = document.querySelector(".cv-grid").getBoundingClientRect();
    return [...document.querySelectorAll(".cv-grid__row:not(.cv-grid__head)")].flatMap((row) => {
      const r = row.getBoundingClientRect();
      const inView = r.bottom > grid.top && r.top < grid.bottom;
      return [...row.querySelectorAll(".cv-card img")].map((img) => ({
        name: img.closest(".cv-card").textContent,
        inView,
        priority: img.getAttribute("fetchpriority"),
        loading: img.getAttribute("loading"),
      }));
    });
  });
}

function assertVisibleFirst(shown, where) {
  const inView = shown.filter((t) => t.inView);
  const kept = shown.filter((t) => !t.inView);
  assert.ok(inView.length > 0 && kept.length > 0, `${where}: cards in view and overscan rows both rendered`);
  for (const t of inView) assert.deepEqual([t.priority, t.loading], ["high", "eager"], `${where}: ${t.name} in view`);
  for (const t of kept) assert.deepEqual([t.priority, t.loading], ["low", "lazy"], `${where}: ${t.name} kept ready`);
}

it("asks for the cards in view ahead of the rows kept ready, at the top and after a scroll", async () => {
  const first = await thumbnails();
  assertVisibleFirst(first, "first screen");
  assert.ok(first.some((t) => t.inView && t.name.includes("IMG_0001")), "the first photo is on the first screen");
  const grid = page.locator(".cv-grid");
  await grid.evaluate((el) => el.scrollTo(0, el.scrollHeight / 2));
  // The grid re-renders its rows for the new place; wait until the row that is now on top was drawn.
  await page.waitForFunction(() => {
    const g = document.querySelector(".cv-grid");
    const top = g.getBoundingClientRect().top + 1;
    const left = g.getBoundingClientRect().left + 40;
    const row = document.elementFromPoint(left, top + 40)?.closest(".cv-grid__row");
    return !!row && row.querySelector("img")?.getAttribute("fetchpriority") === "high";
  });
  const scrolled = await thumbnails();
  assertVisibleFirst(scrolled, "halfway down");
  assert.ok(!scrolled.some((t) => t.name?.includes("IMG_0001")), "the first rows were left behind");
});
