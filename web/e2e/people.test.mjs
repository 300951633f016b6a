// End-to-end: the people panel over a folder with real faces. The folder holds the astronaut portrait of Debian's
// python3-skimage three times (as it is, brighter, cropped) and two photos without faces; once the face scan has
// run, the panel shows one person whose choice narrows the grid to her three photos, a second click shows all,
// the person is named from the menu, and deleting the folder's face data asks first and then empties the panel.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { writeJpegs } from "./photos.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const FFMPEG = process.env.CORVANE_FFMPEG ?? "ffmpeg";
const missing = existsSync(ASTRONAUT) ? false : "python3-skimage's astronaut.png is not installed";

function jpeg(out, filter) {
  execFileSync(FFMPEG, ["-nostdin", "-v", "error", "-y", "-i", ASTRONAUT, ...(filter ? ["-vf", filter] : []), "-q:v", "3", out], {
    stdio: ["ignore", "ignore", "pipe"],
  });
}

let base;
let host;
let browser;
let page;

before(async () => {
  if (missing) return;
  base = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-people-"));
  const lib = path.join(base, "Party");
  mkdirSync(lib, { recursive: true });
  jpeg(path.join(lib, "FACE_0001.JPG"), null);
  jpeg(path.join(lib, "FACE_0002.JPG"), "eq=brightness=0.12");
  jpeg(path.join(lib, "FACE_0003.JPG"), "crop=400:400:60:0");
  writeJpegs(lib, "EMPTY", 2, { width: 640, height: 480 });
  host = await startHost({ distDir });
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(120_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(host.url);
  await page.locator(".cv-home__drop").evaluate((el, uri) => {
    const data = new DataTransfer();
    data.setData("text/uri-list", uri);
    for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
  }, new URL(`file://${lib}`).href);
  await page.locator(".cv-crumb__current", { hasText: "Party" }).waitFor();
});
after(async () => {
  await browser?.close();
  await host?.close();
  if (base) rmSync(base, { recursive: true, force: true });
});

const cardNames = async () => (await page.locator(".cv-card .cv-card__name").allInnerTexts()).map((t) => t.trim());
const avatars = () => page.locator(".cv-people__avatar");

describe("people panel", { skip: missing }, () => {
  it("shows the one person found once the scan has ended", async () => {
    await avatars().first().waitFor();
    assert.equal(await avatars().count(), 1);
    const avatar = avatars().first();
    assert.equal(await avatar.getAttribute("aria-label"), "Person 1");
    assert.equal(await avatar.getAttribute("title"), "Person 1 · Photos: 3");
    // The face crop is drawn whole in its round frame.
    const img = avatar.locator("img");
    await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
    const box = await img.boundingBox();
    assert.ok(box && Math.abs(box.width - 72) < 1 && Math.abs(box.height - 72) < 1, JSON.stringify(box));
  });

  it("choosing the person narrows the grid to her photos; choosing again shows all", async () => {
    assert.equal((await cardNames()).length, 5);
    await avatars().first().click();
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 3);
    assert.deepEqual((await cardNames()).sort(), ["FACE_0001.JPG", "FACE_0002.JPG", "FACE_0003.JPG"]);
    assert.equal(await avatars().first().getAttribute("aria-pressed"), "true");
    await page.getByRole("button", { name: "Show All" }).waitFor();
    await avatars().first().click();
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 5);
    assert.equal(await avatars().first().getAttribute("aria-pressed"), "false");
  });

  it("names the person from the menu", async () => {
    await avatars().first().click({ button: "right" });
    const items = await page.locator("[role=menuitem]").allInnerTexts();
    assert.ok(items.includes("Name…"), items.join("|"));
    assert.ok(!items.some((t) => t.startsWith("Merge with")), "nothing to merge with");
    await page.getByText("Name…").click();
    const input = page.getByLabel("Person’s name");
    await input.fill("Eileen");
    await input.press("Enter");
    await page.locator('.cv-people__avatar[aria-label="Eileen"]').waitFor();
  });

  it("deletes the folder's face data only after the question", async () => {
    await avatars().first().click({ button: "right" });
    await page.getByText("Delete Face Data of This Folder…").click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Delete face data?").waitFor();
    await dialog.getByText("Photos that also belong to other shoots lose their faces there too.").waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await avatars().count(), 1);
    await avatars().first().click({ button: "right" });
    await page.getByText("Delete Face Data of This Folder…").click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await page.locator(".cv-people").waitFor({ state: "detached" });
    assert.equal((await cardNames()).length, 5);
  });
});
