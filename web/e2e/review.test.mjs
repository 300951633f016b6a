// End-to-end culling: review keys on the focused or selected photos, undo, the viewer, and decisions that outlast
// a reload, in Chromium against the loopback protocol.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startMockHost } from "./mock-host.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");

let host;
let browser;
let page;

const card = (name) => page.locator(".cv-card", { hasText: name });
const calls = (name) => host.state.calls.filter((c) => c.name === name);
const lastCall = (name) => calls(name).at(-1);

/** Waits until the host has seen `count` calls of a command (the page sends them after the key press). */
async function seen(name, count) {
  for (let i = 0; i < 500 && calls(name).length < count; i++) await new Promise((r) => setTimeout(r, 10));
  assert.equal(calls(name).length, count, `${name} calls`);
}

async function openShoot() {
  await page.goto(host.url);
  await page.getByRole("button", { name: "Choose folder" }).click();
  await card("IMG_0001.JPG").waitFor();
}

before(async () => {
  host = await startMockHost({ distDir });
});
after(async () => {
  await browser?.close();
  await host.close();
});
beforeEach(async () => {
  host.reset();
  await browser?.close();
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.on("pageerror", (e) => console.error("page error:", e.message));
});

describe("culling", () => {
  it("keys decide, rate, label and turn the focused photo, one batch each", async () => {
    await openShoot();
    await card("IMG_0003.JPG").click();
    const cases = [
      ["4", "review_set_rating", { rating: 4 }],
      ["0", "review_set_rating", { rating: 0 }],
      ["Numpad5", "review_set_rating", { rating: 5 }],
      ["6", "review_set_color", { color: "red" }],
      ["6", "review_set_color", { color: "none" }],
      ["7", "review_set_color", { color: "yellow" }],
      ["8", "review_set_color", { color: "green" }],
      ["9", "review_set_color", { color: "blue" }],
      ["r", "review_rotate", { clockwise: 90 }],
      ["Shift+R", "review_rotate", { clockwise: 270 }],
      ["u", "review_set_decision", { decision: "unreviewed" }],
    ];
    const count = {};
    for (const [key, command, value] of cases) {
      count[command] = (count[command] ?? 0) + 1;
      await page.keyboard.press(key);
      await seen(command, count[command]);
      const call = lastCall(command);
      assert.deepEqual(call.args.assetIds, ["img-3"], `${key} acts on the focused photo`);
      for (const [k, v] of Object.entries(value)) assert.equal(call.args[k], v, `${key} sends ${k}`);
      // The label toggles against what the page shows, so the next key waits until the label is drawn.
      if (value.color && value.color !== "none") await card("IMG_0003.JPG").locator(`.cv-dot--${value.color}`).waitFor();
    }
    // The first decision made the folder's shoot; every later one went to that same shoot.
    const created = calls("library_scope").filter((c) => c.args.create === true);
    assert.equal(created.length, 1);
    const shoots = new Set(Object.keys(count).flatMap((c) => calls(c).map((x) => x.args.sessionId)));
    assert.equal(shoots.size, 1);
    await card("IMG_0003.JPG").locator(".cv-dot--blue").waitFor();
    // Shift+P and Alt+P are no review keys.
    await page.keyboard.press("Shift+P");
    await page.keyboard.press("Alt+P");
    await page.keyboard.press("9");
    await seen("review_set_color", count.review_set_color + 1);
    await card("IMG_0003.JPG").locator(".cv-dot--blue").waitFor({ state: "detached" });
    assert.equal(calls("review_set_decision").length, count.review_set_decision);
  });

  it("picks with automatic advance, counts a held key once, undoes the newest batch and keeps decisions over a reload", async () => {
    await openShoot();
    await card("IMG_0001.JPG").click();
    await page.keyboard.press("p");
    await card("IMG_0001.JPG").locator(".cv-mark--kept").waitFor();
    await page.locator(".cv-card.is-focused", { hasText: "IMG_0002.CR3" }).waitFor();

    // Held down, X repeats; it rejects once and advances once.
    await page.keyboard.down("x");
    await page.keyboard.down("x");
    await page.keyboard.down("x");
    await page.keyboard.up("x");
    await card("IMG_0002.CR3").locator(".cv-mark--rejected").waitFor();
    await page.locator(".cv-card.is-focused", { hasText: "IMG_0003.JPG" }).waitFor();
    assert.equal(calls("review_set_decision").filter((c) => c.args.decision === "rejected").length, 1);

    // Ctrl+click adds to the focused photo: with three selected, a key acts on all in one command and the focus stays.
    await card("IMG_0004.CR3").click({ modifiers: ["Control"] });
    await card("IMG_0005.JPG").click({ modifiers: ["Control"] });
    await page.keyboard.press("3");
    for (const name of ["IMG_0003.JPG", "IMG_0004.CR3", "IMG_0005.JPG"]) await card(name).getByLabel("3 stars").waitFor();
    assert.deepEqual(lastCall("review_set_rating").args.assetIds, ["img-3", "img-4", "img-5"]);
    await page.keyboard.press("p");
    await card("IMG_0004.CR3").locator(".cv-mark--kept").waitFor();
    await card("IMG_0005.JPG").locator(".cv-mark--kept").waitFor();
    await page.locator(".cv-card.is-focused", { hasText: "IMG_0005.JPG" }).waitFor();

    // Ctrl+Z takes back the newest batch only: the pick of the two, then their stars.
    await page.keyboard.press("Control+z");
    await card("IMG_0004.CR3").locator(".cv-mark--kept").waitFor({ state: "detached" });
    await card("IMG_0005.JPG").getByLabel("3 stars").waitFor();
    await page.getByRole("status").getByText("Undone").waitFor();
    await page.keyboard.press("Control+z");
    await card("IMG_0005.JPG").getByLabel("3 stars").waitFor({ state: "detached" });
    await card("IMG_0002.CR3").locator(".cv-mark--rejected").waitFor();
    assert.equal(calls("review_undo_decision").length, 2);

    await page.reload();
    await page.locator(".cv-home__open", { hasText: "Shoot" }).click();
    await card("IMG_0001.JPG").locator(".cv-mark--kept").waitFor();
    await card("IMG_0002.CR3").locator(".cv-mark--rejected").waitFor();
    assert.equal(await card("IMG_0004.CR3").locator(".cv-mark").count(), 0);
    assert.equal(calls("library_scope").filter((c) => c.args.create === true).length, 1);
  });

  it("the decision bar acts on the selected photos", async () => {
    await openShoot();
    await card("IMG_0001.JPG").click();
    const bar = page.locator(".cv-browser__cull");
    await bar.getByRole("tab", { name: "Reject" }).click();
    await card("IMG_0001.JPG").locator(".cv-mark--rejected").waitFor();
    // The bar's choice never advances.
    await page.locator(".cv-card.is-focused", { hasText: "IMG_0001.JPG" }).waitFor();
    await bar.getByRole("button", { name: "4 stars" }).click();
    await card("IMG_0001.JPG").getByLabel("4 stars").waitFor();
    await bar.getByRole("button", { name: "4 stars" }).click();
    await card("IMG_0001.JPG").getByLabel("4 stars").waitFor({ state: "detached" });
    assert.equal(lastCall("review_set_rating").args.rating, 0);
  });

  it("the viewer opens, zooms once per photo, moves with the arrows and takes the review keys", async () => {
    await openShoot();
    const full = [];
    page.on("request", (r) => {
      const m = /\/corvane\/full\/([^/?]+)/.exec(r.url());
      if (m) full.push(decodeURIComponent(m[1]));
    });
    await card("IMG_0001.JPG").dblclick();
    const viewer = page.locator(".cv-viewer-overlay");
    await viewer.locator(".cv-viewer-counter", { hasText: "1 / 10" }).waitFor();
    const image = viewer.locator(".cv-viewer-image");
    assert.match(await image.getAttribute("src"), /\/corvane\/preview\/img-1\?/);

    await page.keyboard.press("ArrowLeft");
    await viewer.locator(".cv-viewer-counter", { hasText: "1 / 10" }).waitFor();
    await page.keyboard.press("z");
    await viewer.locator(".cv-viewer-stage.is-zoomed").waitFor();
    await page.waitForFunction(() => /\/corvane\/full\/img-1\?/.test(document.querySelector(".cv-viewer-image")?.getAttribute("src") ?? ""));
    await page.keyboard.press("z");
    await viewer.locator(".cv-viewer-stage.is-zoomed").waitFor({ state: "detached" });
    assert.match(await image.getAttribute("src"), /\/corvane\/full\/img-1\?/, "zoomed out, the full image stays");
    await page.keyboard.press("z");
    await viewer.locator(".cv-viewer-stage.is-zoomed").waitFor();
    assert.deepEqual(full, ["img-1"]);

    await page.keyboard.press("ArrowRight");
    await viewer.locator(".cv-viewer-counter", { hasText: "2 / 10" }).waitFor();
    await viewer.locator(".cv-viewer-filename", { hasText: "IMG_0002.CR3" }).waitFor();
    await viewer.locator(".cv-viewer-stage.is-zoomed").waitFor({ state: "detached" });
    assert.match(await image.getAttribute("src"), /\/corvane\/preview\/img-2\?/);
    await page.locator(".cv-viewer-stage").click();
    await page.waitForFunction(() => /\/corvane\/full\/img-2\?/.test(document.querySelector(".cv-viewer-image")?.getAttribute("src") ?? ""));
    assert.deepEqual(full, ["img-1", "img-2"]);

    // P keeps the viewed photo and, with automatic advance, the viewer follows the focus to the next one.
    await page.keyboard.press("p");
    await viewer.locator(".cv-viewer-counter", { hasText: "3 / 10" }).waitFor();
    await seen("review_set_decision", 1);
    assert.deepEqual(lastCall("review_set_decision").args.assetIds, ["img-2"]);
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
    await card("IMG_0002.CR3").locator(".cv-mark--kept").waitFor();
    await page.locator(".cv-card.is-focused", { hasText: "IMG_0003.JPG" }).waitFor();
  });
});
