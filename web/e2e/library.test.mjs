// End-to-end: the built page in Debian's Chromium against the real backend, `corvane --serve`, over photo folders
// written to disk for the run. Every test starts as a new user: a fresh backend and a fresh browser profile.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { writeJpegs, writeLibrary } from "./photos.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const shots = process.env.CORVANE_SHOTS;

/** The English texts of the table, as patterns; texts that read the same in Ukrainian are left out. */
function englishOnlyPatterns() {
  const literals = (file) => [...readFileSync(path.join(here, "../src/i18n", file), "utf8").matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`));
  const uk = new Set(literals("uk.ts"));
  return literals("en.ts")
    .filter((s) => /[a-z]{2}/i.test(s) && !uk.has(s) && !s.startsWith("./") && s !== "TextTable")
    .map((s) => new RegExp(`^${s.replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\{\w+\}/g, ".+")}$`));
}

async function visibleTexts(page) {
  return page.evaluate(() => {
    const out = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent.trim();
      const el = n.parentElement;
      if (text && el && el.checkVisibility({ visibilityProperty: true, opacityProperty: false })) out.add(text);
    }
    for (const el of document.querySelectorAll("[title],[aria-label]")) {
      if (!el.checkVisibility()) continue;
      for (const a of ["title", "aria-label"]) if (el.getAttribute(a)) out.add(el.getAttribute(a));
    }
    return [...out];
  });
}

/** Every card the grid shows on screen (also in part) has its picture decoded. */
function cardsInViewShowTheirPictures() {
  const view = document.querySelector(".cv-grid")?.getBoundingClientRect();
  if (!view) return false;
  const cards = [...document.querySelectorAll(".cv-card")].filter((card) => {
    const r = card.getBoundingClientRect();
    return r.bottom > view.top && r.top < view.bottom;
  });
  return cards.length > 0 && cards.every((card) => {
    const img = card.querySelector("img");
    return img && img.complete && img.naturalWidth > 0;
  });
}

let photos;
let library;
let host;
let browser;
let page;

async function shot(name) {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

/** Drops a folder on the home view, as a file manager does: the page adds it as a library root and opens it. */
async function dropFolder(folder) {
  await page.locator(".cv-home__drop").evaluate((el, uri) => {
    const data = new DataTransfer();
    data.setData("text/uri-list", uri);
    for (const type of ["dragenter", "dragover", "drop"]) {
      el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
    }
  }, new URL(`file://${folder}`).href);
}

async function addShootFolder() {
  await page.goto(host.url);
  await dropFolder(library.shoot);
  await page.locator(".cv-card").first().waitFor();
}

before(async () => {
  photos = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-photos-"));
  library = writeLibrary(photos);
});
after(async () => {
  await browser?.close();
  await host?.close();
  rmSync(photos, { recursive: true, force: true });
});
beforeEach(async () => {
  host = await startHost({ distDir });
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(30_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
});
afterEach(async () => {
  await browser?.close();
  browser = undefined;
  await host?.close();
  host = undefined;
});

describe("library browser", () => {
  it("a new user adds a folder and sees its photos as thumbnails in the grid and the list", async () => {
    await page.goto(host.url);
    await page.getByRole("heading", { name: "Projects", exact: true }).waitFor();
    await dropFolder(library.shoot);
    await page.locator(".cv-card").first().waitFor();
    assert.equal(await page.locator(".cv-folder").count(), 2);
    assert.equal(await page.locator(".cv-card").count(), 12);
    const roots = await host.backend.invoke("library_roots");
    assert.deepEqual(roots.map((r) => r.root.path), [library.shoot]);
    // Every card in view has its thumbnail, decoded from what the backend's image scheme served for that photo.
    await page.waitForFunction(cardsInViewShowTheirPictures);
    const listing = await host.backend.invoke("library_list_folder", { path: library.shoot });
    const first = listing.files.find((f) => f.name === "IMG_0001.JPG");
    // The card names the picture it shows, fetched and decoded.
    const src = await page.locator(".cv-card", { hasText: "IMG_0001.JPG" }).locator("img").getAttribute("data-src");
    assert.equal(src, `/corvane/thumbnail/${first.asset_id}/grid?v=${first.preview_version}`);
    const served = await page.evaluate(() =>
      performance.getEntriesByType("resource").filter((e) => new URL(e.name).pathname.startsWith("/corvane/thumbnail/")).length,
    );
    const shown = await page.evaluate(() => [...document.querySelectorAll(".cv-card img")].filter((i) => i.naturalWidth > 0).length);
    assert.ok(shown > 0 && served >= shown, `thumbnails fetched from the image scheme: ${served}, shown: ${shown}`);
    await shot("grid");

    await page.getByRole("button", { name: "Display" }).click();
    // The sort box wears the page's colours, not the system's own look (which the window would draw white).
    const sort = await page.getByRole("combobox").evaluate((el) => {
      const light = (c) => {
        const [r, g, b] = c.match(/\d+(\.\d+)?/g).map(Number);
        return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
      };
      const css = getComputedStyle(el);
      return { appearance: css.appearance, background: light(css.backgroundColor), color: light(css.color), menu: light(getComputedStyle(el.closest(".cv-display") ?? document.body).backgroundColor) };
    });
    assert.equal(sort.appearance, "none", "the sort box keeps the system's look");
    assert.ok(sort.background < 0.35 && sort.color > 0.8, `the sort box is drawn ${JSON.stringify(sort)} in the dark theme`);
    await page.getByRole("tab", { name: "List" }).click();
    await page.keyboard.press("Escape");
    await page.locator(".cv-list__row").first().waitFor();
    assert.equal(await page.locator(".cv-list__row").count(), 14);
    await page.waitForFunction(() => {
      const img = document.querySelector(".cv-list__row img");
      return img && img.complete && img.naturalWidth > 0;
    });
    await shot("list");
    await page.reload();
    await page.getByRole("button", { name: "Choose folder" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("corvane-browser-mode")), "list");
  });

  it("opens a subfolder from the tree and shows the details of a photo", async () => {
    await addShootFolder();
    await page.locator(".cv-tree__row", { hasText: "Shoot" }).locator(".cv-tree__chevron").click();
    await page.locator(".cv-tree__row", { hasText: "Day 2" }).click();
    await page.locator(".cv-crumb__current", { hasText: "Day 2" }).waitFor();
    await page.locator(".cv-tree__row.is-current", { hasText: "Day 2" }).waitFor();
    assert.equal(await page.locator(".cv-card").count(), 4);
    assert.equal(await page.locator(".cv-folder").count(), 1);

    await page.locator(".cv-card", { hasText: "DAY2_0003.JPG" }).click();
    const details = page.locator(".cv-inspector");
    await details.getByText("Item details").waitFor();
    await details.getByRole("heading", { name: "DAY2_0003.JPG" }).waitFor();
    await details.getByText("Sony ILCE-7M4").waitFor();
    await details.getByText("FE 50mm F1.8").waitFor();
    await details.getByText("f/2.8 · 1/250 · ISO 400 · 50 mm").waitFor();
    await shot("details");
    await page.keyboard.press("ArrowRight");
    await details.getByRole("heading", { name: "DAY2_0004.JPG" }).waitFor();
    await page.keyboard.press("Control+ArrowUp");
    await page.locator(".cv-crumb__current", { hasText: "Shoot" }).waitFor();
    await page.locator(".cv-tree__row", { hasText: "Day 2" }).click();
    await page.locator(".cv-crumb__current", { hasText: "Day 2" }).waitFor();

    await page.locator(".cv-crumb__link", { hasText: "Shoot" }).click();
    await page.locator(".cv-crumb__current", { hasText: "Shoot" }).waitFor();
    await page.keyboard.press("Escape");
    await details.getByText("Contents").waitFor();
  });

  it("switches every visible text to Ukrainian, and theme and language survive a reload", async () => {
    await addShootFolder();
    await page.locator(".cv-card").nth(1).click();
    await page.locator(".cv-inspector").getByText("Item details").waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    const patterns = englishOnlyPatterns();
    const english = (texts) => texts.filter((t) => patterns.some((p) => p.test(t)));
    const before = english(await visibleTexts(page));
    assert.ok(before.length >= 15, `expected many English texts on screen, saw ${before}`);

    await page.getByRole("tab", { name: "Українська" }).click();
    await page.getByRole("tab", { name: "Світла" }).click();
    await page.getByRole("heading", { name: "Налаштування" }).waitFor();
    const left = english(await visibleTexts(page));
    assert.deepEqual(left, [], "texts still in English after switching");
    await shot("ukrainian");

    await page.reload();
    await page.getByRole("heading", { name: "Проєкти", exact: true }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    assert.equal(await page.evaluate(() => localStorage.getItem("corvane-language")), "uk");
    assert.deepEqual(english(await visibleTexts(page)), []);
    await page.locator(".cv-home__open", { hasText: "Shoot" }).click();
    await page.locator(".cv-card").first().waitFor();
    await shot("light-uk");

    // A failure the page knows is said in its own words and language, not in the backend's English.
    await page.route("**/invoke/library_add_root", (route) =>
      route.fulfill({
        status: 422,
        contentType: "application/json",
        body: JSON.stringify({ code: "DATABASE_ERROR", message: "Database operation failed", details: "disk I/O error" }),
      }),
    );
    try {
      await page.getByRole("button", { name: "Додати папку" }).first().click();
      const field = page.getByRole("dialog", { name: "Вибрати папку" }).getByRole("textbox");
      await field.fill(path.dirname(library.shoot));
      await field.press("Enter");
      const notice = page.locator(".cv-browser__notice", { hasText: "Не вдалося додати цю папку: " });
      await notice.waitFor();
      assert.match(await notice.innerText(), /Не вдалося додати цю папку: Не вдалося прочитати чи записати каталог\./);
    } finally {
      await page.unroute("**/invoke/library_add_root");
    }
  });

  it("renders only the visible part of a 10,000-photo grid while it scrolls", async (t) => {
    await page.goto(host.url);
    await dropFolder(library.big);
    await page.locator(".cv-card").first().waitFor({ timeout: 60_000 });
    await page.getByText("10,000 items").waitFor();
    // Opening the folder starts its analysis; the photographer stops it here, so that the scroll is measured
    // against the page's own work and not against 10,000 photos analysed beside it.
    const status = page.locator(".cv-browser__status");
    await status.getByText(/^Analyzing/).waitFor({ timeout: 60_000 });
    await status.getByRole("button", { name: "Stop" }).click();
    await status.getByText(/^Analyzing/).waitFor({ state: "detached", timeout: 60_000 });
    const result = await page.evaluate(async () => {
      const longTasks = [];
      const observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
      observer.observe({ type: "longtask", buffered: false });
      const grid = document.querySelector(".cv-grid");
      let maxTiles = 0;
      let frames = 0;
      const start = performance.now();
      await new Promise((resolve) => {
        const step = () => {
          frames++;
          grid.scrollTop += Math.ceil(grid.scrollHeight / 240);
          maxTiles = Math.max(maxTiles, document.querySelectorAll(".cv-card").length);
          // Bounded by frames, not by time: a loaded machine paints slower but still reaches the end.
          if (grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 1 || frames > 1000) resolve();
          else requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      });
      await new Promise((r) => setTimeout(r, 300));
      observer.disconnect();
      const elapsed = performance.now() - start;
      return {
        maxTiles,
        frames,
        elapsed,
        longTasks: longTasks.length,
        longTaskMs: longTasks.reduce((a, b) => a + b, 0),
        worstLongTask: Math.max(0, ...longTasks),
        bottom: grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 1,
        tilesAtEnd: document.querySelectorAll(".cv-card").length,
      };
    });
    const figure = `10,000-photo grid: scrolled to the end in ${result.frames} frames over ${Math.round(result.elapsed)} ms; ` +
      `at most ${result.maxTiles} cards in the DOM; ${result.longTasks} long tasks (${Math.round(result.longTaskMs)} ms in all, worst ${Math.round(result.worstLongTask)} ms)`;
    t.diagnostic(figure);
    console.log(figure);
    assert.ok(result.bottom, "the scroll reached the end");
    assert.ok(result.maxTiles > 0 && result.maxTiles < 200, `cards in the DOM: ${result.maxTiles}`);
    await page.getByText("BIG_10000.JPG").waitFor();
    // The thumbnails of the cards at the end arrive without the ones scrolled past being fetched first.
    await page.waitForFunction(cardsInViewShowTheirPictures, null, { timeout: 15_000 });
    const fetched = await page.evaluate(() =>
      performance.getEntriesByType("resource").filter((e) => new URL(e.name).pathname.startsWith("/corvane/thumbnail/")).length,
    );
    t.diagnostic(`thumbnails fetched while scrolling 10,000 photos: ${fetched}`);
    console.log(`thumbnails fetched while scrolling 10,000 photos: ${fetched}`);
    await shot("big-end");
  });

  it("fills the cards in view within two seconds after a fast scroll over 3,000 real-size photos", async (t) => {
    const folder = path.join(photos, "Real");
    writeJpegs(folder, "REAL", 3_000, { width: 960, height: 640 });
    await page.goto(host.url);
    await dropFolder(folder);
    await page.getByText("3,000 items").waitFor({ timeout: 60_000 });
    const status = page.locator(".cv-browser__status");
    await status.getByText(/^Analyzing/).waitFor({ timeout: 60_000 });
    await status.getByRole("button", { name: "Stop" }).click();
    await status.getByText(/^Analyzing/).waitFor({ state: "detached", timeout: 60_000 });
    const figures = [];
    for (const [where, to] of [["the end", "end"], ["the top", "top"]]) {
      // 120 frames from one end to the other, as a flick of the wheel or the scroll bar gives.
      await page.evaluate(async (target) => {
        const grid = document.querySelector(".cv-grid");
        const step = Math.ceil(grid.scrollHeight / 120) * (target === "end" ? 1 : -1);
        await new Promise((resolve) => {
          const frame = () => {
            grid.scrollTop += step;
            const done = target === "end" ? grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 1 : grid.scrollTop <= 0;
            if (done) resolve();
            else requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        });
        window.__scrolledAt = performance.now();
      }, to);
      await page.waitForFunction(cardsInViewShowTheirPictures, null, { timeout: 2_000 });
      const ms = await page.evaluate(() => performance.now() - window.__scrolledAt);
      figures.push(`${where}: ${Math.round(ms)} ms`);
    }
    await page.getByText(/^REAL_0001\.JPG$/).waitFor();
    const figure = `3,000 real-size photos, cards in view filled after a fast scroll to ${figures.join(", then to ")}`;
    t.diagnostic(figure);
    console.log(figure);
  });

  it("replaces a blank window by the bilingual start-up panel and reports the failure", async () => {
    await page.route(/\/assets\/index-.*\.js$/, (route) =>
      route.fulfill({ contentType: "text/javascript", body: 'throw new Error("interface script broke");' }),
    );
    await page.goto(host.url);
    const panel = page.getByRole("alert");
    await panel.getByText("Corvane could not start · Corvane не вдалося запустити").waitFor();
    await panel.getByText("interface script broke").waitFor();
    await panel.getByRole("button", { name: "Reload · Перезавантажити" }).waitFor();
    // The report reaches the backend's log, one line per report.
    const reports = () => host.backend.log().split("\n").filter((l) => l.includes("Frontend error"));
    for (let i = 0; i < 100 && reports().length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(reports().length, 1, host.backend.log());
    assert.match(reports()[0], /kind="?boot-error/);
    assert.match(reports()[0], /context="?boot-guard/);
    assert.match(reports()[0], /interface script broke/);
  });
});
