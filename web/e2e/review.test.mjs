// End-to-end culling: the built page in Debian's Chromium against the real backend, `corvane --serve`, on a shoot
// written to disk for the run. The review keys act on the focused or selected photos, undo takes back the newest
// batch, the viewer zooms and moves, and every decision is checked where it lives: in the backend's catalogue.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { addExif, SONY, writeJpegs } from "./photos.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const FFMPEG = process.env.CORVANE_FFMPEG ?? "ffmpeg";

/**
 * A shoot as a camera leaves it: eight JPEGs a second apart, each with its Exif block and an upright orientation
 * tag (what a turn rewrites when the shoot is finished), and one PNG scan, which cannot be turned.
 */
function writeShoot(dir) {
  const names = writeJpegs(dir, "IMG", 8, { width: 240, height: 160 });
  names.forEach((name, i) =>
    addExif(path.join(dir, name), { ...SONY, taken: `2026:06:14 09:30:${String(i).padStart(2, "0")}`, orientation: 1 }),
  );
  execFileSync(
    FFMPEG,
    ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=200x150", "-frames:v", "1", path.join(dir, "SCAN_0001.PNG")],
    { stdio: ["ignore", "ignore", "pipe"], timeout: 60_000 },
  );
  return dir;
}

let photos;
let shoot;
let host;
let browser;
let page;

const card = (name) => page.locator(".cv-card", { hasText: name });
const focusedOn = (name) => page.locator(".cv-card.is-focused", { hasText: name }).waitFor();

/** Drops the shoot's folder on the home view, as a file manager does: the page adds it and opens it. */
async function openShoot() {
  await page.goto(host.url);
  await page.locator(".cv-home__drop").evaluate((el, uri) => {
    const data = new DataTransfer();
    data.setData("text/uri-list", uri);
    for (const type of ["dragenter", "dragover", "drop"]) {
      el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
    }
  }, new URL(`file://${shoot}`).href);
  await card("IMG_0001.JPG").waitFor();
}

/** The shoot's review items as the backend holds them, by file name (none before the first decision made it). */
async function catalogue() {
  const scope = await host.backend.invoke("library_scope", { path: shoot, create: false });
  if (!scope) return {};
  const items = await host.backend.invoke("review_items", { sessionId: scope.session_id });
  return Object.fromEntries(items.map((i) => [i.filename, i]));
}

/** Waits until the catalogue shows what `check` looks for: the page sends its decisions after the key. */
async function until(what, check) {
  let items = {};
  for (let i = 0; i < 400; i++) {
    items = await catalogue();
    if (check(items)) return items;
    await new Promise((r) => setTimeout(r, 25));
  }
  const summary = Object.values(items).map((i) => `${i.filename}: ${i.decision} ${i.rating}★ ${i.color_label} ${i.rotation_intent}°`);
  assert.fail(`the catalogue never showed ${what}:\n${summary.join("\n")}`);
}

/** Waits until every listed photo has the values given, e.g. `has({ "IMG_0003.JPG": { rating: 4 } })`. */
const has = (wanted) =>
  until(JSON.stringify(wanted), (items) =>
    Object.entries(wanted).every(([name, values]) => items[name] && Object.entries(values).every(([k, v]) => items[name][k] === v)),
  );

before(() => {
  photos = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-review-"));
  shoot = writeShoot(path.join(photos, "Shoot"));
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
  const log = host?.backend.log() ?? "";
  await browser?.close();
  browser = undefined;
  await host?.close();
  host = undefined;
  // Nothing the page did made the backend fail.
  assert.doesNotMatch(log, /\bERROR\b|panicked/, log);
});

describe("culling", () => {
  it("keys rate, label and turn the focused photo, and the catalogue keeps each", async () => {
    await openShoot();
    // Opening the folder analyses it, which makes its shoot; nothing is decided yet.
    const fresh = await until("the shoot made by the folder's analysis", (items) => Object.keys(items).length === 9);
    assert.ok(Object.values(fresh).every((i) => i.decision === "unreviewed" && i.rating === 0 && i.color_label === "none"));
    await card("IMG_0003.JPG").click();
    const cases = [
      ["4", { rating: 4 }],
      ["0", { rating: 0 }],
      ["Numpad5", { rating: 5 }],
      ["1", { rating: 1 }],
      ["2", { rating: 2 }],
      ["3", { rating: 3 }],
      ["6", { color_label: "red" }],
      ["6", { color_label: "none" }],
      ["7", { color_label: "yellow" }],
      ["8", { color_label: "green" }],
      ["9", { color_label: "blue" }],
      ["r", { rotation_intent: 90 }],
      ["Shift+R", { rotation_intent: 0 }],
      ["Shift+R", { rotation_intent: 270 }],
      ["r", { rotation_intent: 0 }],
    ];
    for (const [key, values] of cases) {
      await page.keyboard.press(key);
      await has({ "IMG_0003.JPG": values });
    }
    // The first decision made the folder's shoot; everything since reached that one shoot.
    const items = await catalogue();
    assert.equal(Object.keys(items).length, 9);
    assert.deepEqual(
      Object.values(items).filter((i) => i.filename !== "IMG_0003.JPG" && (i.rating || i.color_label !== "none" || i.rotation_intent)),
      [],
      "only the focused photo changed",
    );
    await card("IMG_0003.JPG").locator(".cv-dot--blue").waitFor();
    await card("IMG_0003.JPG").getByLabel("3 stars").waitFor();

    // Pressed twice before the first answer can have come: the label goes on and comes off again, two turns add up.
    await page.keyboard.press("6");
    await page.keyboard.press("6");
    await page.keyboard.press("r");
    await page.keyboard.press("r");
    await has({ "IMG_0003.JPG": { color_label: "none", rotation_intent: 180 } });
    // The same for a star of the decision bar clicked twice: it sets four stars and takes them off.
    await page.locator(".cv-browser__cull").getByRole("button", { name: "4 stars" }).click({ clickCount: 2 });
    await has({ "IMG_0003.JPG": { rating: 0 } });
    await card("IMG_0003.JPG").locator(".cv-dot").waitFor({ state: "detached" });

    // Shift+P and Alt+P are no review keys; the key after them is the only change.
    await page.keyboard.press("Shift+P");
    await page.keyboard.press("Alt+P");
    await page.keyboard.press("5");
    await has({ "IMG_0003.JPG": { rating: 5, decision: "unreviewed" } });
    await focusedOn("IMG_0003.JPG");

    // A PNG cannot be turned: the page says so and the catalogue keeps it upright.
    await card("SCAN_0001.PNG").click();
    await page.keyboard.press("r");
    await page.getByRole("status").getByText("1 HEIC, PNG or TIFF photo cannot be rotated yet").waitFor();
    assert.equal((await catalogue())["SCAN_0001.PNG"].rotation_intent, 0);

    // After a reload the card shows the stars and the pending half turn the catalogue kept.
    await page.reload();
    await page.locator(".cv-home__open", { hasText: "Shoot" }).click();
    await card("IMG_0003.JPG").getByLabel("5 stars").waitFor();
    assert.match((await card("IMG_0003.JPG").locator("img").getAttribute("style")) ?? "", /rotate\(180deg\)/);
  });

  it("picks with automatic advance, counts a held key once, undoes the newest batch and keeps decisions over a reload", async () => {
    await openShoot();
    await card("IMG_0001.JPG").click();
    // Three quick picks while the folder's shoot may still be in the making: one shoot, all three reach it, and each
    // moves the focus on.
    await page.keyboard.press("p");
    await page.keyboard.press("p");
    await page.keyboard.press("p");
    await has({ "IMG_0001.JPG": { decision: "kept" }, "IMG_0002.JPG": { decision: "kept" }, "IMG_0003.JPG": { decision: "kept" } });
    await focusedOn("IMG_0004.JPG");
    await card("IMG_0003.JPG").locator(".cv-mark--kept").waitFor();

    // Held down, X repeats; it rejects once and advances once.
    await page.keyboard.down("x");
    await page.keyboard.down("x");
    await page.keyboard.down("x");
    await page.keyboard.up("x");
    await has({ "IMG_0004.JPG": { decision: "rejected" } });
    await focusedOn("IMG_0005.JPG");

    // Ctrl+click adds to the focused photo: with three selected, a key acts on all three and the focus stays.
    const three = ["IMG_0005.JPG", "IMG_0006.JPG", "IMG_0007.JPG"];
    const all = (values) => Object.fromEntries(three.map((name) => [name, values]));
    await card("IMG_0006.JPG").click({ modifiers: ["Control"] });
    await card("IMG_0007.JPG").click({ modifiers: ["Control"] });
    await page.keyboard.press("3");
    await has(all({ rating: 3 }));
    await page.keyboard.press("Shift+R");
    await has(all({ rotation_intent: 270 }));
    await page.keyboard.press("p");
    await has(all({ decision: "kept" }));
    await focusedOn("IMG_0007.JPG");
    for (const name of three) await card(name).getByLabel("3 stars").waitFor();
    // Everything the key repeats could have sent has arrived by now: the held X rejected one photo only.
    const held = await catalogue();
    assert.deepEqual(
      Object.values(held).filter((i) => i.decision === "rejected").map((i) => i.filename),
      ["IMG_0004.JPG"],
    );

    // Ctrl+Z takes back the newest batch only: the pick of the three, then their turn, then their stars.
    await page.keyboard.press("Control+z");
    await has(all({ decision: "unreviewed", rotation_intent: 270, rating: 3 }));
    await page.getByRole("status").getByText("Undone").waitFor();
    await card("IMG_0006.JPG").locator(".cv-mark--kept").waitFor({ state: "detached" });
    await page.keyboard.press("Control+z");
    await has(all({ rotation_intent: 0, rating: 3 }));
    await page.keyboard.press("Control+z");
    await has(all({ rating: 0 }));
    await card("IMG_0007.JPG").getByLabel("3 stars").waitFor({ state: "detached" });

    // U never advances; undoing it brings the pick back.
    await card("IMG_0001.JPG").click();
    await page.keyboard.press("u");
    await has({ "IMG_0001.JPG": { decision: "unreviewed" } });
    await focusedOn("IMG_0001.JPG");
    await page.keyboard.press("Control+z");
    await has({ "IMG_0001.JPG": { decision: "kept" }, "IMG_0004.JPG": { decision: "rejected" } });
    await card("IMG_0008.JPG").click();
    await page.keyboard.press("7");
    await has({ "IMG_0008.JPG": { color_label: "yellow" } });

    await page.reload();
    await page.locator(".cv-home__open", { hasText: "Shoot" }).click();
    for (const name of ["IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"]) await card(name).locator(".cv-mark--kept").waitFor();
    await card("IMG_0004.JPG").locator(".cv-mark--rejected").waitFor();
    await card("IMG_0008.JPG").locator(".cv-dot--yellow").waitFor();
    assert.equal(await card("IMG_0006.JPG").locator(".cv-mark").count(), 0);
    // A reload empties the page's undo stack: Ctrl+Z now takes back the folder's newest batch from the backend.
    await card("IMG_0002.JPG").click();
    await page.keyboard.press("Control+z");
    await has({ "IMG_0008.JPG": { color_label: "none" }, "IMG_0001.JPG": { decision: "kept" } });
    await card("IMG_0008.JPG").locator(".cv-dot--yellow").waitFor({ state: "detached" });
  });

  it("the decision bar acts on the selected photos and never advances", async () => {
    await openShoot();
    await card("IMG_0001.JPG").click();
    const bar = page.locator(".cv-browser__cull");
    await bar.getByRole("tab", { name: "Reject" }).click();
    await has({ "IMG_0001.JPG": { decision: "rejected" } });
    await card("IMG_0001.JPG").locator(".cv-mark--rejected").waitFor();
    await focusedOn("IMG_0001.JPG");
    await card("IMG_0002.JPG").click({ modifiers: ["Control"] });
    await bar.getByRole("button", { name: "4 stars" }).click();
    await has({ "IMG_0001.JPG": { rating: 4 }, "IMG_0002.JPG": { rating: 4 } });
    await card("IMG_0002.JPG").getByLabel("4 stars").waitFor();
    // The star of the common rating takes the stars off.
    await bar.getByRole("button", { name: "4 stars" }).click();
    await has({ "IMG_0001.JPG": { rating: 0 }, "IMG_0002.JPG": { rating: 0 } });
    // The colour row needs the room of the details panel.
    await page.locator(".cv-browser__header").getByRole("button", { name: "Show or hide details" }).click();
    await bar.getByRole("button", { name: "Purple" }).click();
    await bar.getByRole("button", { name: "Turn counter-clockwise" }).click();
    await has({ "IMG_0001.JPG": { color_label: "purple", rotation_intent: 270 }, "IMG_0002.JPG": { color_label: "purple", rotation_intent: 270 } });
  });

  it("the viewer opens, zooms once per photo, moves with the arrows and takes the review keys", async () => {
    await openShoot();
    const listing = await host.backend.invoke("library_list_folder", { path: shoot });
    const id = Object.fromEntries(listing.files.map((f) => [f.name, f.asset_id]));
    const full = [];
    page.on("request", (r) => {
      const m = /\/corvane\/full\/([^/?]+)/.exec(r.url());
      if (m) full.push(decodeURIComponent(m[1]));
    });
    const shows = (kind, name) =>
      page.waitForFunction(
        (prefix) => {
          const img = document.querySelector(".cv-viewer-image");
          return img?.getAttribute("src")?.startsWith(prefix) && img.complete && img.naturalWidth > 0;
        },
        `/corvane/${kind}/${encodeURIComponent(id[name])}?`,
      );

    await card("IMG_0001.JPG").dblclick();
    const viewer = page.locator(".cv-viewer-overlay");
    const counter = (text) => viewer.locator(".cv-viewer-counter", { hasText: text }).waitFor();
    await counter("1 / 9");
    await shows("preview", "IMG_0001.JPG");

    // The first photo has none before it; Z zooms and loads the full-size image, which stays when zoomed out.
    await page.keyboard.press("ArrowLeft");
    await counter("1 / 9");
    await page.keyboard.press("z");
    await viewer.locator(".cv-viewer-stage.is-zoomed").waitFor();
    await shows("full", "IMG_0001.JPG");
    await page.keyboard.press("z");
    await viewer.locator(".cv-viewer-stage.is-zoomed").waitFor({ state: "detached" });
    await shows("full", "IMG_0001.JPG");
    await page.keyboard.press("z");
    await viewer.locator(".cv-viewer-stage.is-zoomed").waitFor();
    assert.deepEqual(full, [id["IMG_0001.JPG"]]);

    // The next photo opens unzoomed on its preview; a click on the stage zooms it.
    await page.keyboard.press("ArrowRight");
    await counter("2 / 9");
    await viewer.locator(".cv-viewer-filename", { hasText: "IMG_0002.JPG" }).waitFor();
    await viewer.locator(".cv-viewer-stage.is-zoomed").waitFor({ state: "detached" });
    await shows("preview", "IMG_0002.JPG");
    await page.locator(".cv-viewer-stage").click();
    await shows("full", "IMG_0002.JPG");
    assert.deepEqual(full, [id["IMG_0001.JPG"], id["IMG_0002.JPG"]]);

    // The review keys act on the viewed photo: R turns it (the viewer shows the turn), P keeps it and, with
    // automatic advance, the viewer follows the focus to the next photo.
    await page.keyboard.press("r");
    await has({ "IMG_0002.JPG": { rotation_intent: 90 } });
    await page.waitForFunction(() => /rotate\(90deg\)/.test(document.querySelector(".cv-viewer-stage [style*='rotate']")?.getAttribute("style") ?? ""));
    await page.keyboard.press("p");
    await counter("3 / 9");
    await has({ "IMG_0002.JPG": { decision: "kept" } });
    await page.keyboard.press("ArrowLeft");
    await counter("2 / 9");
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
    await card("IMG_0002.JPG").locator(".cv-mark--kept").waitFor();
    await focusedOn("IMG_0002.JPG");
  });
});
