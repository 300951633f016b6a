// End-to-end: a newcomer in a browser adds a folder by its path. A browser hands a page no local path, so "Choose
// folder" opens the page's own sheet: the home folder in its field, its subfolders to click through, the typed
// folder opened with Enter, its photos in the grid. In both languages, in Debian's Chromium at 1100×760; and after
// the host is started again, the page still has its language and its recent folders.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, realpathSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, it } from "node:test";
import { startBackend } from "./backend.mjs";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { writeJpegs } from "./photos.mjs";
import { showsWhole, showsWholeInView } from "./screen.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const PHOTOS = 6;

const TEXTS = {
  en: { choose: "Choose folder", open: "Open", up: "Up one folder", missing: "There is no folder at this path.", notFolder: "This is a file, not a folder.", projects: "Projects", settings: "Settings" },
  uk: { choose: "Вибрати папку", open: "Відкрити", up: "На рівень вище", missing: "За цим шляхом немає папки.", notFolder: "Це файл, а не папка.", projects: "Проєкти", settings: "Налаштування" },
};

let host;
let browser;
let page;
let home;

before(async () => {
  host = await startHost({ distDir });
  home = realpathSync(host.backend.home);
  for (const shoot of ["Wedding", "Portraits"]) writeJpegs(path.join(home, "Photos", shoot), shoot.toUpperCase(), PHOTOS, { width: 300, height: 200 });
  mkdirSync(path.join(home, "Documents"));
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(30_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.setViewportSize({ width: 1100, height: 760 });
});
after(async () => {
  await browser?.close();
  await host?.close();
});

/** Every card of the open folder shows its photo loaded, whole in its box at its 3:2, and its name. */
async function assertPhotosShown(count) {
  await page.waitForFunction((n) => {
    const imgs = [...document.querySelectorAll(".cv-card img")];
    return imgs.length === n && imgs.every((i) => i.complete && i.naturalWidth > 0);
  }, count);
  const cards = await page.$$eval(".cv-card", (all) =>
    all.map((c) => {
      const img = c.querySelector("img");
      const r = img.getBoundingClientRect();
      const box = img.parentElement.getBoundingClientRect();
      let drawn = { width: r.width, height: r.height, left: r.left, top: r.top };
      if (getComputedStyle(img).objectFit === "contain") {
        const s = Math.min(r.width / img.naturalWidth, r.height / img.naturalHeight);
        drawn = { width: img.naturalWidth * s, height: img.naturalHeight * s, left: r.left + (r.width - img.naturalWidth * s) / 2, top: r.top + (r.height - img.naturalHeight * s) / 2 };
      }
      return { drawn, box: { left: box.left, top: box.top, width: box.width, height: box.height }, natural: [img.naturalWidth, img.naturalHeight] };
    }),
  );
  for (const { drawn, box, natural } of cards) {
    const at = `drawn ${JSON.stringify(drawn)} in ${JSON.stringify(box)}`;
    assert.ok(Math.abs(natural[0] * 2 - natural[1] * 3) <= 3, `a thumbnail of ${natural.join("×")}`);
    assert.ok(drawn.width > 40 && Math.abs(drawn.width / drawn.height - 1.5) < 0.03, `${at}: not at 3:2`);
    assert.ok(drawn.left >= box.left - 1 && drawn.top >= box.top - 1, at);
    assert.ok(drawn.left + drawn.width <= box.left + box.width + 1 && drawn.top + drawn.height <= box.top + box.height + 1, at);
  }
  for (const name of await page.locator(".cv-card__name").all()) {
    assert.ok(await showsWholeInView(name), `${await name.textContent()} is hidden`);
  }
}

async function setLanguage(language) {
  await page.evaluate((l) => localStorage.setItem("corvane-language", l), language);
  await page.reload();
  await page.getByRole("heading", { name: TEXTS[language].projects, exact: true }).waitFor();
}

for (const language of ["en", "uk"]) {
  it(`adds a folder typed into "Choose folder" and shows its photos (${language})`, async () => {
    const say = TEXTS[language];
    await page.goto(host.url);
    await page.evaluate(() => localStorage.removeItem("corvane-browser-recent"));
    await setLanguage(language);
    await page.getByRole("button", { name: say.choose, exact: true }).click();
    const sheet = page.getByRole("dialog", { name: say.choose });
    const field = sheet.getByRole("textbox");
    // The home folder to begin with, its folders listed; a click goes into one and up again.
    await sheet.getByRole("button", { name: "Photos", exact: true }).waitFor();
    assert.equal(await field.inputValue(), home);
    assert.ok(await showsWhole(field), "the path field is hidden");
    assert.ok(await showsWhole(sheet.getByRole("button", { name: say.open, exact: true })), "Open is hidden");
    await sheet.getByRole("button", { name: "Photos", exact: true }).click();
    await sheet.getByRole("button", { name: "Wedding", exact: true }).waitFor();
    assert.equal(await field.inputValue(), path.join(home, "Photos"));
    await sheet.getByRole("button", { name: say.up }).click();
    await sheet.getByRole("button", { name: "Documents", exact: true }).waitFor();

    // What cannot be opened is said in the page's language, and the sheet stays.
    await field.fill("~/Photos/Honeymoon");
    await field.press("Enter");
    await sheet.getByRole("alert").filter({ hasText: say.missing }).waitFor();
    await field.fill(`~/Photos/Wedding/WEDDING_0001.JPG`);
    await sheet.getByRole("button", { name: say.open, exact: true }).click();
    await sheet.getByRole("alert").filter({ hasText: say.notFolder }).waitFor();

    const shoot = language === "en" ? "Wedding" : "Portraits";
    await field.fill(`~/Photos/${shoot}`);
    await field.press("Enter");
    await sheet.waitFor({ state: "detached" });
    await page.locator(".cv-crumb__current", { hasText: shoot }).waitFor();
    await assertPhotosShown(PHOTOS);
    const roots = await host.backend.invoke("library_roots");
    assert.ok(roots.some((r) => r.root.path === path.join(home, "Photos", shoot)), "the folder was added as a library root");
  });
}

it("points a drop without a path to the sheet", async () => {
  await page.goto(host.url);
  await setLanguage("en");
  // A folder dragged in from a file manager: files the browser hands over without their paths.
  await page.locator(".cv-home__drop").evaluate((el) => {
    const data = new DataTransfer();
    data.items.add(new File(["x"], "IMG_0001.JPG", { type: "image/jpeg" }));
    for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
  });
  const sheet = page.getByRole("dialog", { name: "Choose folder" });
  await sheet.getByText("The browser does not pass a dropped folder's path: type it under “Choose folder”").waitFor();
  await page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });
});

// The browser keeps the page's settings per address, port included: the host started again without --port takes
// its last port, and the page opened at the new address (a new token) is the one the photographer left.
it("keeps the page's language and recent folders after the host is started again", async () => {
  const tmp = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-restart-"));
  let backend = await startBackend({ tmp, port: null, keep: true });
  try {
    const shoot = path.join(realpathSync(backend.home), "Shoot");
    writeJpegs(shoot, "IMG", PHOTOS, { width: 300, height: 200 });
    await page.goto(backend.url);
    await page.getByRole("button", { name: TEXTS.en.settings }).click();
    await page.getByRole("tab", { name: "Українська" }).click();
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: TEXTS.uk.choose, exact: true }).click();
    const field = page.getByRole("dialog", { name: TEXTS.uk.choose }).getByRole("textbox");
    await field.fill("~/Shoot");
    await field.press("Enter");
    await page.locator(".cv-crumb__current", { hasText: "Shoot" }).waitFor();
    await assertPhotosShown(PHOTOS);

    const origin = backend.origin;
    await backend.close();
    backend = await startBackend({ tmp, port: null, keep: true });
    assert.equal(backend.origin, origin, "the host came back on another port");
    await page.goto(backend.url);
    await page.getByRole("heading", { name: TEXTS.uk.projects, exact: true }).waitFor();
    const recent = page.locator(".cv-home__open", { hasText: "Shoot" });
    await recent.waitFor();
    await recent.click();
    await page.locator(".cv-crumb__current", { hasText: "Shoot" }).waitFor();
    await assertPhotosShown(PHOTOS);
  } finally {
    await backend.close();
    rmSync(tmp, { recursive: true, force: true });
  }
});
