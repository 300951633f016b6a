// End-to-end: searching a folder that the real vision provider has analysed, by face counts and by what the
// analysis found, in Debian's Chromium against `corvane --serve`. Photos: python3-skimage's public-domain data
// images (a portrait and two photos without people).
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data";
const PHOTOS = ["astronaut.png", "coffee.png", "chelsea.png"];

let scratch;
let host;
let browser;
let page;

before(() => {
  scratch = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-analysed-"));
});
after(() => rmSync(scratch, { recursive: true, force: true }));
afterEach(async () => {
  await browser?.close();
  await host?.close();
});

const cardNames = async () => (await page.locator(".cv-card .cv-card__name").allTextContents()).sort();

describe("search on an analysed folder", () => {
  it("finds the portrait by its face count and the photos without people, never an unanalysed folder", async (t) => {
    if (!PHOTOS.every((p) => existsSync(path.join(SKIMAGE, p)))) {
      t.skip("python3-skimage's data images are not installed");
      return;
    }
    const shoot = path.join(scratch, "Analysed");
    mkdirSync(path.join(shoot, "Later"), { recursive: true });
    for (const p of PHOTOS) copyFileSync(path.join(SKIMAGE, p), path.join(shoot, p));
    host = await startHost({ distDir });
    browser = await launch();
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    page.setDefaultTimeout(120_000);
    page.on("pageerror", (e) => console.error("page error:", e.message));
    await page.goto(host.url);
    const analysed = page.waitForResponse((r) => r.url().includes("/invoke/review_analyze"));
    await page.locator(".cv-home__drop").evaluate((el, uri) => {
      const data = new DataTransfer();
      data.setData("text/uri-list", uri);
      for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
    }, new URL(`file://${shoot}`).href);
    await page.locator(".cv-card").first().waitFor();
    assert.equal((await analysed).status(), 200);
    await page.locator(".cv-browser__status").getByText(/^Analyzing/).waitFor({ state: "detached" });
    const field = page.getByRole("searchbox", { name: "Search in this folder" });

    // The review list now says which photos hold faces: the portrait has one, the cat and the coffee none.
    const cases = [
      ["портрет", ["astronaut.png"]],
      ["1 face", ["astronaut.png"]],
      ["без людей", ["chelsea.png", "coffee.png"]],
      ["landscape", ["chelsea.png", "coffee.png"]],
    ];
    for (const [query, want] of cases) {
      await field.fill(query);
      await page.waitForFunction((n) => document.querySelectorAll(".cv-card").length === n, want.length);
      assert.deepEqual(await cardNames(), want, query);
      assert.equal(await page.locator(".cv-folder").count(), 0, `${query}: no folder matches a face count`);
    }
    // Nothing has three faces; the folder is analysed, so the page does not ask for an analysis.
    await field.fill("3 faces");
    await page.locator(".cv-browser__empty").getByText("Nothing found for “3 faces”").waitFor();
    assert.equal(await page.getByText("Searching by people needs the folder to be analyzed first: choose Analyze folder.").count(), 0);
  });
});
