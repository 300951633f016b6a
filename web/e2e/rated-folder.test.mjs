// End-to-end: a folder rated in another program arrives rated. exiftool writes stars, a colour label and a reject
// into the JPEGs' XMP as an editor does; the page opened on the folder shows them on the cards, and the details
// panel says they came from the file, then from Corvane once the photographer changes the stars, in both languages.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { writeJpegs } from "./photos.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const shots = process.env.CORVANE_SHOTS;

let photos;
let shoot;
let host;
let browser;
let page;

const card = (name) => page.locator(".cv-card", { hasText: name });
/** The value of the details panel's row of that label. */
const row = (label) =>
  page.locator(".cv-inspector__row", { has: page.locator(".cv-inspector__label", { hasText: new RegExp(`^${label}$`) }) }).locator(".cv-inspector__value");

/** Tags a file as an editor would, through exiftool's argument vector. */
function tag(file, ...assignments) {
  execFileSync("exiftool", ["-q", "-overwrite_original", ...assignments, file], { stdio: ["ignore", "ignore", "pipe"], timeout: 60_000 });
}

/** Chooses the page's language in the settings, named in that language. */
async function setLanguage(name) {
  await page.locator("button[aria-label='Settings'], button[aria-label='Налаштування']").first().click();
  await page.getByRole("tab", { name }).click();
  await page.keyboard.press("Escape");
  await page.locator(".cv-settings-popover").waitFor({ state: "detached" });
}

before(() => {
  photos = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-rated-"));
  shoot = path.join(photos, "Rated");
  writeJpegs(shoot, "IMG", 3, { width: 240, height: 160 });
  tag(path.join(shoot, "IMG_0001.JPG"), "-XMP:Rating=4", "-XMP:Label=Green");
  tag(path.join(shoot, "IMG_0002.JPG"), "-XMP:Rating=-1");
});
after(() => rmSync(photos, { recursive: true, force: true }));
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
  await host?.close();
  assert.doesNotMatch(log, /\bERROR\b|panicked/, log);
});

describe("a folder rated in another program", () => {
  it("shows the stars, label and reject its files hold, and the details say where they came from", async () => {
    await page.goto(host.url);
    await page.locator(".cv-home__drop").evaluate((el, uri) => {
      const data = new DataTransfer();
      data.setData("text/uri-list", uri);
      for (const type of ["dragenter", "dragover", "drop"]) {
        el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
      }
    }, new URL(`file://${shoot}`).href);

    await card("IMG_0001.JPG").getByLabel("4 stars").waitFor();
    await card("IMG_0001.JPG").getByRole("img", { name: "Green" }).waitFor();
    await card("IMG_0002.JPG").getByRole("img", { name: "Rejected" }).waitFor();
    assert.equal(await card("IMG_0003.JPG").locator(".cv-stars, .cv-dot, .cv-mark").count(), 0);

    await card("IMG_0001.JPG").click();
    await page.locator(".cv-inspector__title", { hasText: "IMG_0001.JPG" }).waitFor();
    await row("Stars").getByText("From the file (set in another program)", { exact: true }).waitFor();
    await row("Color label").getByText("From the file (set in another program)", { exact: true }).waitFor();
    if (shots) await page.screenshot({ path: path.join(shots, "rated-details.png") });

    // Stars given in Corvane win, and the details say so; the label is still the file's.
    await page.keyboard.press("2");
    await card("IMG_0001.JPG").getByLabel("2 stars").waitFor();
    await row("Stars").getByText("Set in Corvane", { exact: true }).waitFor();
    await row("Color label").getByText("From the file (set in another program)", { exact: true }).waitFor();

    // The Escape that closes the settings lets go of the photo too.
    await setLanguage("Українська");
    await card("IMG_0001.JPG").click();
    await page.locator(".cv-inspector__title", { hasText: "IMG_0001.JPG" }).waitFor();
    await row("Зірки").getByText("Поставлено в Corvane", { exact: true }).waitFor();
    await row("Кольорова мітка").getByText("З файлу (поставлено в іншій програмі)", { exact: true }).waitFor();
    await card("IMG_0002.JPG").click();
    await page.locator(".cv-inspector__title", { hasText: "IMG_0002.JPG" }).waitFor();
    await row("Залишити чи відхилити").getByText("З файлу (поставлено в іншій програмі)", { exact: true }).waitFor();
    assert.equal(await row("Зірки").count(), 0);
  });
});
