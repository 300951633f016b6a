// End-to-end automatic cull: the built page in Debian's Chromium against the real backend. The first shoot's
// photos carry analysis results written into the catalogue by the test (sharpness values chosen so that the
// strictness levels sort them differently), so the sheet's preview, its run, the toast's Undo and the hints in the
// viewer are what the real cull makes of them. The second shoot is not analysed: its analysis is held at the
// page's request, so the status line, its Stop and the sheet's "Analyze and start" are seen while it runs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { addExif, SONY, writeJpegs } from "./photos.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const SQLITE = process.env.CORVANE_SQLITE ?? "sqlite3";

let photos;
let host;
let browser;
let page;
const requests = [];

/** `count` photos taken an hour apart, so that no two of them form a burst. */
function writeShoot(dir, count) {
  const names = writeJpegs(dir, "IMG", count, { width: 240, height: 160 });
  names.forEach((name, i) => addExif(path.join(dir, name), { ...SONY, taken: `2026:06:14 ${String(8 + i).padStart(2, "0")}:00:00` }));
  return names;
}

function catalogue(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      const found = catalogue(p);
      if (found) return found;
    } else if (e.name === "corvane_library.db") return p;
  }
  return null;
}

/** Registers the folder and its shoot through the backend, then stores a finished analysis with these sharpness values. */
async function analysed(dir, names, sharpness) {
  const b = host.backend;
  await b.invoke("library_add_root", { path: dir });
  await b.invoke("library_list_folder", { path: dir });
  const scope = await b.invoke("library_scope", { path: dir, create: true });
  const items = await b.invoke("review_items", { sessionId: scope.session_id });
  const db = catalogue(path.join(path.dirname(b.home), "data"));
  assert.ok(db, "the catalogue file");
  const rows = items.map((it) => {
    const i = names.indexOf(it.filename);
    assert.match(it.asset_id, /^[0-9a-f-]{36}$/);
    // An empty picture print: printed as far as the picture allowed, so the analysis is not asked to run again.
    return `('${it.asset_id}', 'test', 'test', '1', 1, 'completed', ${sharpness[i]}, ${50 + 5 * i}, 1, 1, 2, X'')`;
  });
  execFileSync(SQLITE, [
    db,
    "INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, analysis_version, status, sharpness_score, quality_score, created_at, updated_at, labels_version, picture_print) VALUES " +
      rows.join(", "),
  ]);
  return scope.session_id;
}

async function start(init) {
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(30_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  page.on("request", (r) => {
    const m = /\/invoke\/(\w+)/.exec(r.url());
    if (m) requests.push({ name: m[1], body: r.postData() });
  });
  if (init) await browser.context.addInitScript(init);
}

async function open(dir) {
  await page.goto(host.url);
  await page.locator(".cv-home__drop").evaluate((el, uri) => {
    const data = new DataTransfer();
    data.setData("text/uri-list", uri);
    for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
  }, new URL(`file://${dir}`).href);
  await card("IMG_0001.JPG").waitFor();
}

const card = (name) => page.locator(".cv-card", { hasText: name });
const sheet = () => page.getByRole("dialog", { name: "Auto-cull" });
const count = (category) => sheet().locator(`.cv-autocull__row[data-category="${category}"] .cv-autocull__count`);
const sent = (name) => requests.filter((r) => r.name === name);

/**
 * Opens the sheet from a card's menu. The menu offers "Auto-cull…" once the folder's decisions have come and keeps
 * the items it opened with; on a loaded machine a card can show before them, so the menu is opened once the card
 * shows its decision corners, which come with the decisions.
 */
async function openSheet() {
  await card("IMG_0003.JPG").locator(".cv-card__top--left").waitFor({ state: "attached" });
  await card("IMG_0003.JPG").click({ button: "right" });
  await page.getByRole("menuitem", { name: "Auto-cull…" }).click();
  await sheet().waitFor();
}

before(() => {
  photos = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-autocull-"));
});
after(() => rmSync(photos, { recursive: true, force: true }));
afterEach(async () => {
  const log = host?.backend.log() ?? "";
  await browser?.close();
  await host?.close();
  host = undefined;
  browser = undefined;
  requests.length = 0;
  assert.doesNotMatch(log, /\bERROR\b|panicked/, log);
});

describe("automatic cull", () => {
  it("previews each strictness, keeps valid stored settings, applies, undoes from its toast and shows its hints", async () => {
    const dir = path.join(photos, "Analysed");
    const names = writeShoot(dir, 6);
    host = await startHost({ distDir });
    const session = await analysed(dir, names, [40, 50, 100, 120, 130, 140]);
    // Stored by an earlier session: a strictness word that does not exist and a rating of 7 fall back on their
    // own; the other choices stand.
    await start(() => {
      if (!sessionStorage.getItem("seeded")) {
        sessionStorage.setItem("seeded", "1");
        localStorage.setItem(
          "corvane-autocull-settings",
          JSON.stringify({ strictness: "harsh", keep_own: false, mapping: { highlight: { rating: 7, color: "red" }, selected: { rating: 4, color: "purple" } } }),
        );
      }
    });
    await open(dir);
    await openSheet();

    await sheet().getByText("Two frames per burst; only clearly soft photos go to review.").waitFor();
    assert.equal(await sheet().getByRole("tab", { name: "Standard" }).getAttribute("aria-selected"), "true");
    const row = (c) => sheet().locator(`.cv-autocull__row[data-category="${c}"]`);
    assert.equal(await row("highlight").locator(".cv-autocull__stars").textContent(), "★★★★★");
    assert.equal(await row("highlight").locator(".cv-dot--blue").count(), 1);
    assert.equal(await row("selected").locator(".cv-autocull__stars").textContent(), "★★★★");
    assert.equal(await row("selected").locator(".cv-dot--purple").count(), 1);
    assert.equal(await sheet().getByLabel("Keep my own stars and colors").isChecked(), false);

    await sheet().getByText("6 photos will change.").waitFor();
    if (process.env.SHOT) await page.screenshot({ path: "/tmp/autocull-sheet.png" });
    assert.deepEqual(
      await Promise.all(["highlight", "selected", "blurry", "eyes_closed", "duplicate"].map((c) => count(c).textContent())),
      ["1", "4", "1", "0", "0"],
    );

    // Two choices in one go send one preview, of the last one.
    const before = sent("auto_cull_preview").length;
    const answered = page.waitForResponse((r) => r.url().includes("/invoke/auto_cull_preview") && r.ok());
    await sheet().evaluate((el) => {
      const tab = (name) => [...el.querySelectorAll('[role="tab"]')].find((b) => b.textContent === name);
      tab("Strict").click();
      tab("More").click();
    });
    await answered;
    await sheet().getByText("Keeps the most: three frames per burst, review only for the very soft.").waitFor();
    await page.waitForFunction(() => document.querySelector('.cv-autocull__row[data-category="blurry"] .cv-autocull__count')?.textContent === "0");
    assert.equal(await count("selected").textContent(), "5");
    // The review items may be read again meanwhile (the face scan ends, say), which asks again with the same
    // settings; the first change alone is never asked for.
    const asked = sent("auto_cull_preview").slice(before).map((r) => JSON.parse(r.body).settings.strictness);
    assert.ok(asked.length >= 1 && !asked.includes("strict"), `previews sent: ${asked.join(", ")}`);
    assert.equal(asked.at(-1), "more");

    await sheet().getByRole("tab", { name: "Strict" }).click();
    await page.waitForFunction(() => document.querySelector('.cv-autocull__row[data-category="blurry"] .cv-autocull__count')?.textContent === "2");
    assert.equal(await count("selected").textContent(), "3");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("corvane-autocull-settings")));
    assert.equal(stored.strictness, "strict");
    assert.deepEqual(stored.mapping.highlight, { rating: 5, color: "blue" });

    await sheet().getByRole("button", { name: "Start" }).click();
    await sheet().waitFor({ state: "detached" });
    const toast = page.locator(".cv-toasts");
    await toast.getByText("Sorted: 3 selected, 1 highlights, 2 to review").waitFor();
    const marks = async () =>
      Object.fromEntries((await host.backend.invoke("review_items", { sessionId: session })).map((i) => [i.filename, [i.rating, i.color_label]]));
    const culled = await marks();
    assert.deepEqual(culled["IMG_0001.JPG"], [0, "red"]);
    assert.deepEqual(culled["IMG_0006.JPG"], [5, "blue"]);
    assert.deepEqual(culled["IMG_0004.JPG"], [4, "purple"]);

    await toast.getByRole("button", { name: "Undo" }).click();
    await page.locator(".cv-browser__note").getByText("Undone").waitFor();
    assert.ok(Object.values(await marks()).every(([rating, color]) => rating === 0 && color === "none"), "the cull's marks taken back");

    // Run again, then read the verdicts in the viewer's information panel.
    await openSheet();
    await sheet().getByText("6 photos will change.").waitFor();
    await sheet().getByRole("button", { name: "Start" }).click();
    await toast.getByText("Sorted: 3 selected, 1 highlights, 2 to review").waitFor();
    await card("IMG_0001.JPG").dblclick();
    await page.keyboard.press("i");
    const info = page.locator(".cv-viewer-info");
    await info.getByRole("list", { name: "Hints" }).waitFor();
    assert.deepEqual(await info.getByRole("listitem").allTextContents(), ["Auto-cull: Blurry — very soft", "Likely blurry"]);
    await page.keyboard.press("ArrowRight");
    await info.getByText("Possibly blurry").waitFor();
    assert.deepEqual(await info.getByRole("listitem").allTextContents(), ["Auto-cull: Blurry — very soft", "Possibly blurry"]);
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    assert.deepEqual(await info.getByRole("listitem").allTextContents(), ["Auto-cull: Selected"]);
    if (process.env.SHOT) await page.screenshot({ path: "/tmp/autocull-viewer.png" });
  });

  it("shows the folder's analysis with Stop, and analyses before sorting", async () => {
    const dir = path.join(photos, "Fresh");
    writeShoot(dir, 3);
    host = await startHost({ distDir });
    await start();
    // The page's analysis is held until the test lets it answer, as a long analysis would be.
    // Each held route is handed to the one waiting for it, or kept until someone asks: a route that arrives between
    // a look at the queue and a wait for the next request is never missed.
    const held = [];
    const waiting = [];
    await page.route("**/invoke/review_analyze", (route) => {
      const take = waiting.shift();
      if (take) take(route);
      else held.push(route);
    });
    const heldAnalysis = () => (held.length > 0 ? Promise.resolve(held.shift()) : new Promise((resolve) => waiting.push(resolve)));
    await open(dir);
    let route = await heldAnalysis();
    const status = page.locator(".cv-browser__status");
    await status.getByText("Analyzing…").waitFor();
    // In a narrow window, with a search's hint beside the analysis, every part of the status bar is drawn whole,
    // in either language.
    await page.setViewportSize({ width: 1100, height: 760 });
    const search = page.getByRole("searchbox", { name: "Search in this folder" });
    await search.fill("dog on the beach");
    for (const [language, analysing, hint] of [
      ["English", "Analyzing…", "Search by meaning"],
      ["Українська", "Аналіз…", "Пошук за змістом"],
    ]) {
      await page.locator("button[aria-label='Settings'], button[aria-label='Налаштування']").first().click();
      await page.getByRole("tab", { name: language }).click();
      await page.keyboard.press("Escape");
      await status.getByText(analysing).waitFor();
      await status.locator(".cv-browser__search-hint", { hasText: hint }).waitFor();
      const cut = await status.evaluate((bar) => {
        const box = bar.getBoundingClientRect();
        return [...bar.querySelectorAll(":scope > *, :scope > * > span")]
          .filter((el) => el.textContent.trim() !== "")
          .filter((el) => {
            const r = el.getBoundingClientRect();
            const inside = r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
            return !inside || el.scrollWidth > el.clientWidth + 0.5;
          })
          .map((el) => el.textContent);
      });
      assert.deepEqual(cut, [], `${language}: the status bar cuts ${JSON.stringify(cut)}`);
    }
    await page.locator("button[aria-label='Налаштування']").click();
    await page.getByRole("tab", { name: "English" }).click();
    await page.keyboard.press("Escape");
    await search.fill("");
    const cancelled = page.waitForResponse((r) => r.url().includes("/invoke/review_cancel_analysis") && r.ok());
    await status.getByRole("button", { name: "Stop" }).click();
    await cancelled;
    await route.fulfill({ status: 200, contentType: "application/json", body: "null" });
    await status.getByText("Analyzing…").waitFor({ state: "detached" });

    await openSheet();
    await sheet().getByText("3 photos are not analyzed yet. Start analyzes them first.").waitFor();
    await sheet().getByText("0 photos will change.").waitFor();
    await sheet().getByRole("button", { name: "Analyze and start" }).click();
    route = await heldAnalysis();
    await sheet().getByText("Sorting…").waitFor();
    assert.equal(await sheet().getByRole("button", { name: "Cancel" }).isDisabled(), true);
    assert.equal(sent("auto_cull_run").length, 0, "the cull waits for the analysis");
    await route.fulfill({ status: 200, contentType: "application/json", body: "null" });
    await sheet().waitFor({ state: "detached" });
    await page.locator(".cv-browser__note").getByText("Auto-cull changed nothing").waitFor();
    assert.equal(sent("auto_cull_run").length, 1);
  });

  it("analyses a newly opened folder for real, after which the sheet has nothing left to analyse", async (t) => {
    const dir = path.join(photos, "Real");
    writeShoot(dir, 3);
    host = await startHost({ distDir });
    const known = await host.backend.invoke("review_analyze", { sessionId: " " }).then(
      () => true,
      (e) => !/not found/.test(String(e.message)),
    );
    if (!known) {
      t.skip("this backend has no review_analyze yet");
      return;
    }
    await start();
    const analysed = page.waitForResponse((r) => r.url().includes("/invoke/review_analyze"), { timeout: 120_000 });
    await open(dir);
    assert.equal((await analysed).status(), 200);
    await page.locator(".cv-browser__status").getByText(/^Analyzing/).waitFor({ state: "detached" });
    await openSheet();
    // The review list reloaded after the analysis holds no photo left to analyse.
    await sheet().getByRole("button", { name: "Start" }).waitFor();
    assert.equal(await sheet().getByText(/not analyzed yet/).count(), 0);
    if (process.env.SHOT) await page.screenshot({ path: "/tmp/autocull-real.png" });
  });
});
