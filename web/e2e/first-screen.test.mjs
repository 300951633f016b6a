// End-to-end: the grid asks only for the thumbnails the photographer rests on. A card in view asks for its picture
// once it has rested there a moment; the rows the virtualised grid keeps ready above and below ask nothing until they
// come into view; and a card that leaves view before its picture came lets go of the request, so the backend never
// decodes it. Measured in Debian's Chromium against one `corvane --serve` over a folder of 120 photos.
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

/** Every rendered card's thumbnail: whether its row lies in the grid's viewport, and what it asks for. */
function thumbnails() {
  return page.evaluate(() => {
    const grid = document.querySelector(".cv-grid").getBoundingClientRect();
    return [...document.querySelectorAll(".cv-grid__row:not(.cv-grid__head)")].flatMap((row) => {
      const r = row.getBoundingClientRect();
      const inView = r.bottom > grid.top && r.top < grid.bottom;
      return [...row.querySelectorAll(".cv-card img")].map((img) => ({
        name: img.closest(".cv-card").textContent,
        inView,
        src: img.getAttribute("data-src"),
      }));
    });
  });
}

/** Waits until every card in view has asked for its picture. */
async function inViewAsked() {
  await page.waitForFunction(() => {
    const grid = document.querySelector(".cv-grid").getBoundingClientRect();
    const rows = [...document.querySelectorAll(".cv-grid__row:not(.cv-grid__head)")].filter((row) => {
      const r = row.getBoundingClientRect();
      return r.bottom > grid.top && r.top < grid.bottom;
    });
    const imgs = rows.flatMap((row) => [...row.querySelectorAll(".cv-card img")]);
    return imgs.length > 0 && imgs.every((img) => img.getAttribute("data-src")?.startsWith("/corvane/thumbnail/"));
  });
}

function assertOnlyInViewAsk(shown, where) {
  const inView = shown.filter((t) => t.inView);
  const kept = shown.filter((t) => !t.inView);
  assert.ok(inView.length > 0 && kept.length > 0, `${where}: cards in view and overscan rows both rendered`);
  for (const t of inView) assert.match(t.src ?? "", /^\/corvane\/thumbnail\//, `${where}: ${t.name} in view`);
  for (const t of kept) assert.equal(t.src, null, `${where}: ${t.name} kept ready`);
}

it("asks only for the cards that rest in view, at the top and after a scroll", async () => {
  await inViewAsked();
  const first = await thumbnails();
  assertOnlyInViewAsk(first, "first screen");
  assert.ok(first.some((t) => t.inView && t.name.includes("IMG_0001")), "the first photo is on the first screen");
  const grid = page.locator(".cv-grid");
  await grid.evaluate((el) => el.scrollTo(0, el.scrollHeight / 2));
  await page.waitForFunction(() => !document.querySelector(".cv-card[title^='IMG_0001.JPG']"));
  await inViewAsked();
  const scrolled = await thumbnails();
  assertOnlyInViewAsk(scrolled, "halfway down");
  assert.ok(!scrolled.some((t) => t.name?.includes("IMG_0001")), "the first rows were left behind");
});

it("lets go of the pictures of cards scrolled away before they came", async () => {
  const grid = page.locator(".cv-grid");
  await grid.evaluate((el) => el.scrollTo(0, 0));
  // The thumbnails of the last rows are held, as a busy backend holds them; the page then scrolls back up.
  const held = [];
  const failed = [];
  let asked = null;
  let allLetGo;
  const letGo = new Promise((resolve) => (allLetGo = resolve));
  const check = () => asked && asked.every((u) => failed.includes(u)) && allLetGo();
  page.on("requestfailed", (r) => {
    if (!r.url().includes("/corvane/thumbnail/")) return;
    failed.push(r.url());
    check();
  });
  // Resolved once the route holds as many requests as there are cards asking.
  let wanted = Infinity;
  let allHeld;
  const heldAll = new Promise((resolve) => (allHeld = resolve));
  await page.route("**/corvane/thumbnail/**", (route) => {
    held.push(route);
    if (held.length >= wanted) allHeld();
  });
  try {
    await grid.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await page.locator(".cv-card", { hasText: "IMG_0120.JPG" }).waitFor();
    await inViewAsked();
    wanted = await page.evaluate(() => document.querySelectorAll(".cv-card img[data-src]").length);
    if (held.length >= wanted) allHeld();
    await heldAll;
    asked = held.map((r) => r.request().url());
    assert.ok(asked.length > 0, "the cards at the end asked for their pictures");
    await grid.evaluate((el) => el.scrollTo(0, 0));
    await page.locator(".cv-card", { hasText: "IMG_0001.JPG" }).waitFor();
    // Every request of a card that left is dropped by the browser, none answered.
    check();
    let timer;
    const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`not let go: ${asked.filter((u) => !failed.includes(u)).join(", ")}`)), 30_000)));
    await Promise.race([letGo, late]).finally(() => clearTimeout(timer));
  } finally {
    await page.unroute("**/corvane/thumbnail/**");
    for (const r of held) await r.abort().catch(() => {});
  }
});
