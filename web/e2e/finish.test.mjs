// End-to-end finishing: the built page in Debian's Chromium against the real backend on a shoot written for the run
// (JPEGs with an upright orientation tag, two RAW files, one with a sidecar another program wrote, a PNG and a
// video). The sheet's plan, its counts, the run, its stop, the reasons of failures and its undo, section by section
// in any order, are checked on screen and on disk.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { addExif, disk, hashOf, SONY, writeJpegs } from "./photos.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const FFMPEG = process.env.CORVANE_FFMPEG ?? "ffmpeg";
const ffmpeg = (args) => execFileSync(FFMPEG, ["-nostdin", "-v", "error", "-y", ...args], { stdio: ["ignore", "ignore", "pipe"], timeout: 60_000 });
const SIDECAR =
  '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">' +
  '<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="2"/>' +
  "</rdf:RDF></x:xmpmeta>\n";

function writeShoot(dir) {
  const names = writeJpegs(dir, "IMG", 4, { width: 240, height: 160 });
  names.forEach((name, i) => addExif(path.join(dir, name), { ...SONY, taken: `2026:06:14 09:30:0${i}`, orientation: 1 }));
  // A DNG is a TIFF file: the backend takes these as RAW photos and never changes their bytes.
  for (const stem of ["DSC_0010", "DSC_0011"]) {
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=160x120", "-frames:v", "1", path.join(dir, `${stem}.tiff`)]);
    renameSync(path.join(dir, `${stem}.tiff`), path.join(dir, `${stem}.DNG`));
  }
  writeFileSync(path.join(dir, "DSC_0010.xmp"), SIDECAR);
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=200x150", "-frames:v", "1", path.join(dir, "SCAN_0001.PNG")]);
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-t", "1", "-pix_fmt", "yuv420p", path.join(dir, "CLIP_0001.mp4")]);
  return dir;
}

const orientation = (file) => execFileSync("exiftool", ["-s3", "-Orientation", "-n", file], { encoding: "utf8" }).trim();

let photos;
let host;
let browser;
let page;
let planRequests = 0;

const card = (name) => page.locator(".cv-card", { hasText: name });
const sheet = () => page.locator(".cv-apply");
const shots = process.env.CORVANE_SHOTS;

/** With CORVANE_SHOTS set, the sheet as it stands at a small and a large window, to be looked at. */
async function shotsOf(name) {
  if (!shots) return;
  const size = page.viewportSize();
  for (const [width, height] of [[1100, 760], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: path.join(shots, `${name}-${width}x${height}.png`) });
  }
  await page.setViewportSize(size);
}

async function start(shoot, env, data = {}) {
  host = await startHost({ distDir, env, ...data });
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(30_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  page.on("request", (r) => {
    if (r.url().includes("/invoke/finish_plan")) planRequests++;
  });
  await page.goto(host.url);
  await page.locator(".cv-home__drop").evaluate((el, uri) => {
    const data = new DataTransfer();
    data.setData("text/uri-list", uri);
    for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
  }, new URL(`file://${shoot}`).href);
  await card("IMG_0001.JPG").waitFor();
  if (data.again) return;
  // The folder's analysis, face scan and text reading, once done, each have the browser reload the items and ask
  // for its apply count again; on a loaded machine that came while a sheet was open, with counts and plans the
  // test did not ask for. The tests start once the text, which is read last, has been read.
  await host.backend.waitForLog(/Read the text on the shoot's photos/);
}

/**
 * Clicks a photo and presses the review key; done once the backend has answered the page's command and the
 * browser has asked for its apply count again with the new decision.
 */
async function decide(name, key) {
  await card(name).click();
  const command = key === "x" ? "review_set_decision" : "review_rotate";
  const answered = page.waitForResponse((r) => r.url().includes(`/invoke/${command}`) && r.ok());
  await page.keyboard.press(key);
  await answered;
  // A plan asked for before the answer (the folder's analysis reloads the items too) may still be out: only one
  // asked for after it holds the decision.
  const plan = await page.waitForRequest((r) => r.url().includes("/invoke/finish_plan"));
  await plan.response();
}

/**
 * Opens the finish sheet from a card's menu once the menu offers `count` changes. The menu shows the count of the
 * newest plan the page has; a plan asked for before the folder's items last changed is dropped unseen, so on a
 * loaded machine the count may still be on its way when the menu opens: then the menu is closed and opened again
 * after the next plan's answer.
 */
async function openSheet(count, { marks = false } = {}) {
  await openFromMenu(`Apply changes (${count})`);
  await sheet().getByText("Corvane will:").waitFor();
  // The plan is in once its parts are shown (renaming is always one). The tests of turning, moving and renaming
  // leave the stars for editors, on by default, out of their counts and bytes.
  await sheet().getByLabel("Rename photos").waitFor();
  const stars = sheet().getByLabel("Stars and labels for editors");
  if (!marks && (await stars.count()) > 0) await stars.uncheck();
}

/** Chooses the card menu's item `name` once the menu offers it (see openSheet). */
async function openFromMenu(name) {
  const item = page.getByRole("menuitem", { name });
  for (;;) {
    const nextPlan = page.waitForResponse((r) => r.url().includes("/invoke/finish_plan")).catch(() => null);
    await card("IMG_0003.JPG").click({ button: "right" });
    await page.getByRole("menu").waitFor();
    if (await item.isVisible()) break;
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    assert.ok(await nextPlan, `the menu never offered "${name}"`);
  }
  await item.click();
}

before(() => {
  photos = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-finish-"));
});
after(() => rmSync(photos, { recursive: true, force: true }));
afterEach(async () => {
  const log = host?.backend.log() ?? "";
  await browser?.close();
  await host?.close();
  host = undefined;
  browser = undefined;
  assert.doesNotMatch(log, /\bERROR\b|panicked/, log);
});

describe("finishing a shoot", () => {
  it("plans, applies, and undoes one part and then all, the disk following each step", async () => {
    const shoot = writeShoot(path.join(photos, "Shoot"));
    const before = disk(shoot);
    await start(shoot);
    await decide("IMG_0001.JPG", "r");
    await decide("IMG_0002.JPG", "x");
    await decide("DSC_0010.DNG", "r");
    await decide("DSC_0011.DNG", "Shift+R");
    await decide("SCAN_0001.PNG", "r"); // a PNG cannot be turned: not planned

    await openSheet(4);
    await sheet().getByText("Finish shoot “Shoot”").waitFor();
    await sheet().getByText("Rotate 3 photos").waitFor();
    const turnSample = (await sheet().locator(".cv-apply__sample").first().textContent()).split(", ").sort();
    assert.deepEqual(turnSample, ["DSC_0010.DNG", "DSC_0011.DNG", "IMG_0001.JPG"]);
    await sheet().getByText("Move 1 rejected photo to Rejected/").waitFor();
    const apply = sheet().getByRole("button", { name: /^Apply \(/ });
    assert.equal(await apply.textContent(), "Apply (4 changes)");

    // Turning and moving choices change the count without a new plan; renaming plans again.
    const planned = planRequests;
    await sheet().getByLabel("Rotate").uncheck();
    await sheet().getByRole("button", { name: "Apply (1 change)" }).waitFor();
    await sheet().getByLabel("To Rejected/").uncheck();
    await sheet().getByText("Nothing to change.").waitFor();
    assert.equal(await sheet().getByRole("button", { name: "Apply (0 changes)" }).isDisabled(), true);
    assert.equal(planRequests, planned, "no plan for a turn or move choice");
    await sheet().getByLabel("Rename photos").check();
    await sheet().getByText("Rename 6 photos in Shoot/").waitFor();
    await sheet().getByText("IMG_0001.JPG → Shoot_0001.JPG").waitFor();
    assert.equal(planRequests, planned + 1);
    // The template choices speak at the size of the text around them, and the name field wears the dark theme.
    const look = await sheet().evaluate((el) => {
      const css = (s) => getComputedStyle(el.querySelector(s));
      const light = (c) => {
        const [r, g, b] = c.match(/\d+(\.\d+)?/g).map(Number);
        return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
      };
      const field = css(".cv-apply__field input");
      return {
        theme: document.documentElement.dataset.theme,
        radios: [...el.querySelectorAll(".cv-radio-label")].map((l) => getComputedStyle(l).fontSize),
        text: css(".cv-apply__desc").fontSize,
        field: { size: field.fontSize, background: light(field.backgroundColor), color: light(field.color) },
        surface: light(getComputedStyle(el).backgroundColor),
      };
    });
    assert.equal(look.theme, "dark");
    assert.deepEqual(look.radios, [look.text, look.text], "template labels larger than the sheet's text");
    assert.equal(look.field.size, look.text, "name field text at another size");
    assert.ok(look.field.background < 0.35 && Math.abs(look.field.background - look.surface) < 0.2, `name field background ${look.field.background} on ${look.surface}`);
    assert.ok(look.field.color > 0.8, `name field text ${look.field.color} unreadable on the dark field`);
    // A template's text chooses it, as its round button does, and leaves renaming on.
    const dated = sheet().getByRole("radio", { name: "YYYY-MM-DD_Number" });
    await sheet().locator(".cv-radio-label", { hasText: "YYYY-MM-DD_Number" }).click();
    await page.waitForFunction((el) => el.checked, await dated.elementHandle());
    assert.equal(await sheet().getByLabel("Rename photos").isChecked(), true, "choosing a template turned renaming off");
    await sheet().getByText(/IMG_0001\.JPG → \d{4}-\d{2}-\d{2}_0001\.JPG/).waitFor();
    await sheet().locator(".cv-radio-label", { hasText: "Name_Number" }).click();
    await sheet().getByText("IMG_0001.JPG → Shoot_0001.JPG").waitFor();
    await sheet().getByLabel("Rename photos").uncheck();
    await sheet().getByLabel("Rotate").check();
    await sheet().getByLabel("To Rejected/").check();
    await sheet().getByRole("button", { name: "Apply (4 changes)" }).click();

    await sheet().getByText("Changes applied").waitFor();
    assert.equal(await sheet().locator('[data-section="rotate"] .cv-apply__result-count').textContent(), "3");
    assert.equal(await sheet().locator('[data-section="reject"] .cv-apply__result-count').textContent(), "1");
    assert.equal(orientation(path.join(shoot, "IMG_0001.JPG")), "6");
    assert.equal(orientation(path.join(shoot, "DSC_0010.xmp")), "6");
    assert.equal(orientation(path.join(shoot, "DSC_0011.xmp")), "8");
    assert.ok(existsSync(path.join(shoot, "Rejected", "IMG_0002.JPG")));
    const turned = disk(shoot);
    for (const name of ["DSC_0010.DNG", "DSC_0011.DNG", "SCAN_0001.PNG", "CLIP_0001.mp4", "IMG_0003.JPG"]) assert.equal(turned[name], before[name], name);

    await sheet().locator('[data-section="reject"]').getByRole("button", { name: "Undo" }).click();
    await sheet().getByText("Undone: To Rejected/").waitFor();
    assert.equal(hashOf(path.join(shoot, "IMG_0002.JPG")), before["IMG_0002.JPG"]);
    assert.equal(orientation(path.join(shoot, "IMG_0001.JPG")), "6", "the turns stay");

    // A double click on "Undo all" sends one undo: the button is busy from the first click on.
    const undos = [];
    const onRequest = (request) => {
      if (request.url().endsWith("/invoke/finish_undo")) undos.push(request.url());
    };
    page.on("request", onRequest);
    await sheet().getByRole("button", { name: "Undo all" }).dblclick();
    await sheet().getByText("Changes undone").waitFor();
    page.off("request", onRequest);
    assert.equal(undos.length, 1, "a double click on Undo all sent two undos");
    await sheet().getByText("Rotate 3 photos").waitFor();
    // What was done is its own sentence, not the end of "Corvane will:".
    const said = await sheet().evaluate((el) => {
      const message = el.querySelector(".cv-apply__message");
      const subtitle = el.querySelector(".cv-apply__subtitle");
      return Boolean(message && subtitle && message.compareDocumentPosition(subtitle) & Node.DOCUMENT_POSITION_FOLLOWING);
    });
    assert.ok(said, "the undo's message reads as the end of \"Corvane will:\"");
    assert.deepEqual(disk(shoot), before, "every file as it was");
    await page.keyboard.press("Escape");
    await sheet().waitFor({ state: "detached" });
  });

  it("offers the undo of the last finish after the program starts again, and gives back every byte", async () => {
    const shoot = path.join(photos, "Again");
    const names = writeJpegs(shoot, "IMG", 3, { width: 240, height: 160 });
    names.forEach((name, i) => addExif(path.join(shoot, name), { ...SONY, taken: `2026:06:14 09:30:0${i}`, orientation: 1 }));
    const before = disk(shoot);
    const data = { tmp: mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-again-")), keep: true };
    try {
      await start(shoot, undefined, data);
      await decide("IMG_0001.JPG", "r");
      await decide("IMG_0002.JPG", "x");
      await openSheet(2);
      await sheet().getByRole("button", { name: "Apply (2 changes)" }).click();
      await sheet().getByText("Changes applied").waitFor();
      assert.equal(orientation(path.join(shoot, "IMG_0001.JPG")), "6");
      assert.ok(existsSync(path.join(shoot, "Rejected", "IMG_0002.JPG")));
      await browser.close();
      await host.close();

      // A new start knows nothing of the run but what the journal holds: the menu, with nothing left to apply,
      // opens the sheet for the undo of the last finish, shown as a run that has just ended.
      await start(shoot, undefined, { ...data, again: true });
      await openFromMenu("Undo applied changes…");
      await sheet().getByText("The last changes applied to this shoot can still be undone").waitFor();
      await sheet().getByLabel("Stars and labels for editors").uncheck();
      assert.equal(await sheet().locator('.cv-apply__last [data-section="rotate"] .cv-apply__result-count').textContent(), "1");
      assert.equal(await sheet().locator('.cv-apply__last [data-section="reject"] .cv-apply__result-count').textContent(), "1");
      await sheet().getByText("Nothing to change.").waitFor();
      await sheet().getByRole("button", { name: "Undo all" }).click();
      await sheet().getByText("Changes undone").waitFor();
      await sheet().getByText("Rotate 1 photo").waitFor();
      assert.equal(await sheet().locator(".cv-apply__last").count(), 0, "an undone run is offered again");
      assert.deepEqual(disk(shoot), before, "every file as it was");
      await page.keyboard.press("Escape");
      await sheet().waitFor({ state: "detached" });
    } finally {
      rmSync(data.tmp, { recursive: true, force: true });
    }
  });

  it("says why a turn failed, undoes the turns after the rename, and then undoes the rest with what it put back", async () => {
    const shoot = path.join(photos, "Order");
    const names = writeJpegs(shoot, "IMG", 4, { width: 240, height: 160 });
    // IMG_0004.JPG carries an orientation entry no camera writes (9): its turn fails and says so.
    names.forEach((name, i) => addExif(path.join(shoot, name), { ...SONY, taken: `2026:06:14 09:30:0${i}`, orientation: i === 3 ? 9 : 1 }));
    const before = disk(shoot);
    await start(shoot);
    await decide("IMG_0001.JPG", "r");
    await decide("IMG_0004.JPG", "r");
    await decide("IMG_0002.JPG", "x");
    await openSheet(3);
    await sheet().getByLabel("Rename photos").check();
    await sheet().getByText("Rename 3 photos in Order/").waitFor();
    await sheet().getByRole("button", { name: "Apply (6 changes)" }).click();

    await sheet().getByText("Changes applied").waitFor();
    const turns = sheet().locator('[data-section="rotate"]');
    assert.equal(await turns.locator(".cv-apply__result-count").textContent(), "1 · failed: 1");
    await turns.getByText("IMG_0004.JPG: File has no EXIF orientation tag to update").waitFor();
    const renamed = readdirSync(shoot).filter((n) => /^Order_\d{4}\.JPG$/.test(n));
    assert.equal(renamed.length, 3, renamed.join(", "));
    const turned = renamed.filter((n) => orientation(path.join(shoot, n)) === "6");
    assert.equal(turned.length, 1, "one photo turned, then renamed");
    assert.ok(existsSync(path.join(shoot, "Rejected", "IMG_0002.JPG")));

    // The turn is taken back from the renamed file, the names stay.
    await turns.getByRole("button", { name: "Undo" }).click();
    await sheet().getByText("Undone: Rotate").waitFor();
    await sheet().getByText("Rotate: 1 file put back").waitFor();
    assert.equal(orientation(path.join(shoot, turned[0])), "1");
    assert.equal(await sheet().locator('[data-section="rotate"]').count(), 0);

    await sheet().getByRole("button", { name: "Undo all" }).click();
    await sheet().getByText("Changes undone").waitFor();
    await sheet().getByText("Rename: 3 files put back").waitFor();
    await sheet().getByText("To Rejected/: 1 file put back").waitFor();
    assert.deepEqual(disk(shoot), before, "every file as it was");
    assert.equal(existsSync(path.join(shoot, "Rejected")), false, "the Rejected folder the finish made is gone");
  });

  it("writes the stars and labels for editors, on by default, says so in English and Ukrainian, and undoes them", async () => {
    const shoot = path.join(photos, "Stars");
    const names = writeJpegs(shoot, "IMG", 3, { width: 240, height: 160 });
    names.forEach((name, i) => addExif(path.join(shoot, name), { ...SONY, taken: `2026:06:14 09:30:0${i}`, orientation: 1 }));
    const before = disk(shoot);
    const marks = (file) => JSON.parse(execFileSync("exiftool", ["-j", "-XMP:Rating", "-XMP:Label", file], { encoding: "utf8" }))[0];
    await start(shoot);
    for (const [name, key] of [["IMG_0001.JPG", "5"], ["IMG_0001.JPG", "6"], ["IMG_0002.JPG", "3"]]) {
      await card(name).click();
      const answered = page.waitForResponse((r) => /\/invoke\/review_set_(rating|color)$/.test(r.url()) && r.ok());
      await page.keyboard.press(key);
      await answered;
    }
    await decide("IMG_0003.JPG", "x");
    await openSheet(1, { marks: true });
    const stars = sheet().getByLabel("Stars and labels for editors");
    assert.equal(await stars.isChecked(), true, "the stars for editors are off by default");
    await sheet().locator(".cv-apply__part-title", { hasText: "Stars and labels for editors" }).waitFor();
    await sheet().getByText("Write them into the files of 3 photos").waitFor();
    await shotsOf("finish-stars-en");
    await sheet().getByRole("button", { name: "Apply (4 changes)" }).click();
    await sheet().getByText("Changes applied").waitFor();
    await shotsOf("finish-stars-applied-en");
    const row = sheet().locator('[data-section="marks"]');
    assert.equal(await row.locator(".cv-apply__result-name").textContent(), "Stars and labels for editors");
    assert.equal(await row.locator(".cv-apply__result-count").textContent(), "3");
    assert.deepEqual([marks(path.join(shoot, "IMG_0001.JPG")).Rating, marks(path.join(shoot, "IMG_0001.JPG")).Label], [5, "Red"]);
    assert.equal(marks(path.join(shoot, "IMG_0002.JPG")).Rating, 3);
    assert.equal(marks(path.join(shoot, "Rejected", "IMG_0003.JPG")).Rating, -1);
    await row.getByRole("button", { name: "Undo" }).click();
    await sheet().getByText("Undone: Stars and labels for editors").waitFor();
    await sheet().getByText("Stars and labels for editors: 3 files put back").waitFor();
    assert.equal(marks(path.join(shoot, "IMG_0001.JPG")).Rating, undefined);
    await sheet().getByRole("button", { name: "Undo all" }).click();
    await sheet().getByText("Changes undone").waitFor();
    assert.deepEqual(disk(shoot), before, "every file as it was");

    // In Ukrainian: the part, and the section's result and undo, in its words.
    await page.keyboard.press("Escape");
    await sheet().waitFor({ state: "detached" });
    await page.locator("button[aria-label='Settings']").first().click();
    await page.getByRole("tab", { name: "Українська" }).click();
    await page.keyboard.press("Escape");
    await openFromMenu("Застосувати зміни (1)");
    const uk = sheet().getByLabel("Зірки й мітки для редакторів");
    await uk.waitFor();
    assert.equal(await uk.isChecked(), true);
    await sheet().getByText("Записати їх у файли 3 фото").waitFor();
    await shotsOf("finish-stars-uk");
    await sheet().getByRole("button", { name: /^Застосувати \(4/ }).click();
    await sheet().getByText("Зміни застосовано").waitFor();
    assert.equal(await sheet().locator('[data-section="marks"] .cv-apply__result-name').textContent(), "Зірки й мітки для редакторів");
    await sheet().locator('[data-section="marks"]').getByRole("button", { name: "Відмінити" }).click();
    await sheet().getByText("Відмінено: Зірки й мітки для редакторів").waitFor();
    await sheet().getByRole("button", { name: "Відмінити все" }).click();
    await sheet().getByText("Зміни відмінено").waitFor();
    assert.deepEqual(disk(shoot), before, "every file as it was");
  });

  it("stops a slowed run part-way, keeps what was done, and the browser reports it", async () => {
    const shoot = writeShoot(path.join(photos, "Stop"));
    await start(shoot, { CORVANE_TEST_FINISH_STEP_DELAY_MS: "700" });
    await decide("IMG_0004.JPG", "x");
    await openSheet(1);
    await sheet().getByLabel("Rename photos").check();
    await sheet().getByText("Rename 6 photos in Stop/").waitFor();
    await sheet().getByRole("button", { name: "Apply (7 changes)" }).click();
    await sheet().getByText("Applying changes…").waitFor();
    await sheet().getByText(/^Rename · 1 of 6/).waitFor();
    await sheet().getByRole("button", { name: "Cancel" }).click();
    await sheet().getByText("Stopped: what was applied stays and can be undone").waitFor();
    const renamed = readdirSync(shoot).filter((n) => /^Stop_\d{4}\./.test(n));
    assert.ok(renamed.length >= 1 && renamed.length < 6, `renamed part-way: ${renamed.join(", ")}`);
    assert.ok(existsSync(path.join(shoot, "Rejected", "IMG_0004.JPG")));
    const done = await sheet().locator('[data-section="rename"] .cv-apply__result-count').textContent();
    // The renames a Stop cut off were never reached: none of them failed.
    assert.match(done, /^\d+ · not reached: \d+$/);

    await sheet().getByRole("button", { name: "Done" }).click();
    await sheet().waitFor({ state: "detached" });
    await page.locator(".cv-toasts").getByText(`Applied: 1 to Rejected, ${done.split(" ")[0]} renamed`).waitFor();
    await card(renamed[0]).waitFor();
  });
});
