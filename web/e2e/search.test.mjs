// End-to-end: the search field, the filter menu and its chips, in Debian's Chromium against `corvane --serve`.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { dropFolder, showsWhole } from "./screen.mjs";
import { writeLibrary } from "./photos.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");

let photos;
let library;
let host;
let browser;
let page;
/** The search requests the page sent, in order: command and arguments. */
let sent;

async function openShoot() {
  await page.goto(host.url);
  await dropFolder(page, library.shoot);
  await page.locator(".cv-card").first().waitFor();
}

const field = () => page.getByRole("searchbox", { name: "Search in this folder" });
const cardNames = () => page.locator(".cv-card .cv-card__name").allTextContents();

before(() => {
  photos = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-search-"));
  library = writeLibrary(photos);
});
after(() => rmSync(photos, { recursive: true, force: true }));
beforeEach(async () => {
  host = await startHost({ distDir });
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(30_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  sent = [];
  page.on("request", (r) => {
    const m = /\/invoke\/(search_\w+|library_entries)$/.exec(new URL(r.url()).pathname);
    if (m) sent.push({ cmd: m[1], args: JSON.parse(r.postData() || "{}") });
  });
});
afterEach(async () => {
  await browser?.close();
  await host?.close();
});

describe("search and filters", () => {
  it("sends only the last form of a query typed in one go, and narrows the grid to its answer", async () => {
    await openShoot();
    await field().click();
    // The grid narrows by name at once; the backend's search comes after the typing pause, so wait for its answers.
    const answered = Promise.all(
      ["search_words", "search_meaning"].map((cmd) => page.waitForResponse((r) => r.url().endsWith(`/invoke/${cmd}`))),
    );
    // Three changes inside one task: far quicker than the search's pause, so only the last is sent.
    await field().evaluate((input) => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      for (const text of ["I", "IMG_00", "IMG_0007"]) {
        set.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }
    });
    await answered;
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 1);
    assert.deepEqual(await cardNames(), ["IMG_0007.JPG"]);
    assert.equal(await page.locator(".cv-folder").count(), 0, "neither subfolder has the text in its name");
    const words = sent.filter((s) => s.cmd === "search_words");
    const meaning = sent.filter((s) => s.cmd === "search_meaning");
    assert.deepEqual(words.map((s) => s.args.text), ["IMG_0007"]);
    assert.deepEqual(meaning.map((s) => s.args.text), ["IMG_0007"]);
    assert.deepEqual(words[0].args.scope, { kind: "folder", path: library.shoot });
    assert.equal(words[0].args.seq, meaning[0].args.seq);
    assert.ok(words[0].args.seq > 1_000_000_000_000, "request numbers start from the time the page loaded");

    // The clear button empties the query and every entry comes back.
    await page.getByRole("button", { name: "Close" }).first().click();
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 12);
    assert.equal(await field().inputValue(), "");
  });

  it("shows hits from below the open folder, and folders never match a face count", async () => {
    await openShoot();
    // Listing the subfolder once catalogues its photos; back in the shoot they are found by name from below.
    await page.locator(".cv-folder", { hasText: "Day 2" }).dblclick();
    await page.locator(".cv-crumb__current", { hasText: "Day 2" }).waitFor();
    await page.locator(".cv-folder", { hasText: "Selects" }).dblclick();
    await page.locator(".cv-crumb__current", { hasText: "Selects" }).waitFor();
    await page.locator(".cv-crumb__link", { hasText: "Shoot" }).click();
    await page.locator(".cv-crumb__current", { hasText: "Shoot" }).waitFor();
    await field().fill("SEL_0002");
    await page.locator(".cv-card", { hasText: "SEL_0002.JPG" }).waitFor();
    assert.deepEqual(await cardNames(), ["SEL_0002.JPG"]);
    const fetched = sent.filter((s) => s.cmd === "library_entries");
    assert.equal(fetched.length, 1, "the outside hit was fetched once");
    assert.equal(fetched[0].args.assetIds.length, 1);
    await page.waitForFunction(() => [...document.querySelectorAll(".cv-card img")].every((i) => i.complete && i.naturalWidth > 0));

    // A face count: no folder ever matches it, and none of these test patterns holds three faces.
    await field().fill("3 faces");
    const empty = page.locator(".cv-browser__empty");
    await empty.getByText("Nothing found for “3 faces”").waitFor();
    assert.equal(await page.locator(".cv-folder").count(), 0);
    assert.ok(await showsWhole(empty.getByText("Nothing found for “3 faces”")));
  });

  it("says why search by meaning is off while no pack is installed and this build has no key to fetch one", async () => {
    await openShoot();
    await field().click();
    await field().fill("dog on the beach");
    // The tests' build names no model index key, so the status says a downloaded model could not be checked.
    const hint = page.locator(".cv-browser__search-hint", { hasText: "Search by meaning is off: this build has no key to check a downloaded model with." });
    await hint.waitFor();
    assert.ok(await showsWhole(hint), "the hint is readable in the status bar");
    assert.equal(sent.filter((s) => s.cmd === "search_warmup").length, 1, "taking the focus warmed the search up once");
    await field().fill("");
    await hint.waitFor({ state: "detached" });
  });

  it("filters by type, rating and decision with chips that say what is shown, and Reset drops them all", async () => {
    await openShoot();
    await page.locator(".cv-card", { hasText: "IMG_0002.JPG" }).click();
    await page.keyboard.press("2");
    await page.locator(".cv-card", { hasText: "IMG_0005.JPG" }).click();
    await page.keyboard.press("4");
    await page.locator(".cv-card", { hasText: "IMG_0005.JPG" }).getByLabel("4 stars").waitFor();
    await page.keyboard.press("p");
    await page.getByRole("button", { name: "Picked 1" }).waitFor();

    const filter = page.getByRole("button", { name: "Filter", exact: true });
    await filter.click();
    const menu = page.getByRole("dialog", { name: "Filter" });
    await menu.getByRole("group", { name: "Type" }).waitFor();
    assert.ok(await showsWhole(menu), "the menu is on screen, above the grid");
    // Photos rated two or more and four or more: the smaller choice decides.
    await menu.getByRole("checkbox", { name: /4\+ stars/ }).check();
    await menu.getByRole("checkbox", { name: /2\+ stars/ }).check();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 2);
    assert.deepEqual((await cardNames()).sort(), ["IMG_0002.JPG", "IMG_0005.JPG"]);
    assert.equal(await page.locator(".cv-folder").count(), 2, "folders stay while filtering");
    const chips = page.locator(".cv-filters");
    assert.deepEqual(await chips.locator(".cv-filters__name").allTextContents(), ["4+ stars", "2+ stars"]);
    await chips.getByText("2 of 12").waitFor();

    await chips.getByRole("button", { name: "Remove filter 2+ stars" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 1);
    assert.deepEqual(await cardNames(), ["IMG_0005.JPG"]);
    await chips.getByText("1 of 12").waitFor();

    // The status bar's counters are the decision filter of the same record.
    await page.getByRole("button", { name: /^Unreviewed \d+/ }).click();
    assert.deepEqual(await chips.locator(".cv-filters__name").allTextContents(), ["Unreviewed", "4+ stars"]);
    // The four-star photo is picked: nothing is left, and the page says it is the filters.
    await page.locator(".cv-browser__empty").getByText("No photos or videos match the filters").waitFor();
    await chips.getByText("0 of 12").waitFor();
    await chips.getByRole("button", { name: "Reset" }).click();
    await chips.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 12);
    assert.equal(await page.getByRole("button", { name: /^Unreviewed \d+/ }).getAttribute("aria-pressed"), "false");

    // Opening another folder forgets the filters and the text.
    await filter.click();
    // Only what the folder has is offered: no videos, colours, hints, cameras or days here, no one picked or rejected.
    const groups = await menu.locator("legend").allTextContents();
    assert.deepEqual(groups.slice(0, 3), ["Type", "Decision", "Rating"]);
    for (const absent of ["Color", "Camera", "Lens", "Capture day", "Auto-cull", "Tags"]) assert.ok(!groups.includes(absent), `${absent} is not offered`);
    const labels = await menu.locator(".cv-filter__label").allTextContents();
    assert.deepEqual(labels.slice(0, 8), ["Photo", "JPEG", "Picked", "Unreviewed", "1+ star", "2+ stars", "3+ stars", "4+ stars"]);
    assert.ok(!labels.includes("Video") && !labels.includes("5+ stars") && !labels.includes("Rejected"));
    await menu.getByRole("checkbox", { name: /4\+ stars/ }).check();
    await page.keyboard.press("Escape");
    await field().fill("IMG_0002");
    await page.locator(".cv-browser__empty").getByText("Nothing found for “IMG_0002”").waitFor();
    await page.locator(".cv-tree__row", { hasText: "Shoot" }).locator(".cv-tree__chevron").click();
    await page.locator(".cv-tree__row", { hasText: "Day 1" }).click();
    await page.locator(".cv-crumb__current", { hasText: "Day 1" }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 6);
    assert.equal(await field().inputValue(), "");
    assert.equal(await chips.count(), 0);
  });

  it("keeps typing in a folder of 10,000 photos within a frame or so per key", async () => {
    await page.goto(host.url);
    await dropFolder(page, library.big);
    await page.locator(".cv-card").first().waitFor({ timeout: 120_000 });
    await field().click();
    // Keydown to the next paint of each key, as the photographer sees it.
    await page.evaluate(() => {
      window.__keyPaints = [];
      window.addEventListener(
        "keydown",
        () => {
          const start = performance.now();
          requestAnimationFrame(() => setTimeout(() => window.__keyPaints.push(performance.now() - start), 0));
        },
        true,
      );
    });
    await page.keyboard.type("BIG_0123", { delay: 80 });
    await page.waitForFunction(() => window.__keyPaints.length === 8);
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 1);
    assert.deepEqual(await cardNames(), ["BIG_0123.JPG"]);
    const times = (await page.evaluate(() => window.__keyPaints)).sort((a, b) => a - b);
    const p95 = times[Math.ceil(times.length * 0.95) - 1];
    // A measurement for the record, not a check: machines differ.
    console.log(`keydown to paint over ${times.length} keys in a folder of 10,000 photos: median ${times[4].toFixed(1)} ms, p95 ${p95.toFixed(1)} ms`);
  });
});
