// End-to-end: the people panel over a folder with real faces. The folder holds the astronaut portrait of Debian's
// python3-skimage three times (as it is, brighter, cropped), a portrait from opencv-doc twice (as it is, mirrored),
// one photo with both side by side and two photos without faces. Once the face scan has run, the panel shows two
// people; choosing one narrows the grid to that person's photos, adding the other narrows it to the photo with
// both, one is named and the other merged into her from the menu, and deleting the folder's face data asks first
// and then empties the panel. Opening another folder while a long scan runs stops that scan and scans the new one.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { dropFolder, showsWhole } from "./screen.mjs";
import { writeJpegs } from "./photos.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const PORTRAIT = "/usr/share/doc/opencv-doc/opencv4/html/face_swapped.jpg";
const FFMPEG = process.env.CORVANE_FFMPEG ?? "ffmpeg";
const missing = !existsSync(ASTRONAUT)
  ? "python3-skimage's astronaut.png is not installed"
  : !existsSync(PORTRAIT)
    ? "opencv-doc's face_swapped.jpg is not installed"
    : false;

function ffmpeg(args) {
  execFileSync(FFMPEG, ["-nostdin", "-v", "error", "-y", ...args], { stdio: ["ignore", "ignore", "pipe"] });
}
function jpeg(source, out, filter) {
  ffmpeg(["-i", source, ...(filter ? ["-vf", filter] : []), "-q:v", "3", out]);
}
/** Both portraits side by side, each 512 px high: large enough that each face is found on its own. */
function pair(out) {
  ffmpeg(["-i", ASTRONAUT, "-i", PORTRAIT, "-filter_complex", "[0:v]scale=512:512[a];[1:v]scale=512:512[b];[a][b]hstack", "-q:v", "3", out]);
}
/** `count` astronaut photos, each frame with its own grain so that no two files are the same photo. */
function crowd(dir, count) {
  mkdirSync(dir, { recursive: true });
  ffmpeg([
    "-loop", "1", "-i", ASTRONAUT,
    "-frames:v", String(count), "-vf", "noise=alls=4:allf=t+u",
    "-start_number", "1", "-q:v", "4",
    path.join(dir, "CROWD_%04d.JPG"),
  ]);
}

let base;
let host;
let browser;
let page;
let trip;
let duo;

before(async () => {
  if (missing) return;
  base = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-people-"));
  const lib = path.join(base, "Party");
  mkdirSync(lib, { recursive: true });
  jpeg(ASTRONAUT, path.join(lib, "FACE_0001.JPG"), null);
  jpeg(ASTRONAUT, path.join(lib, "FACE_0002.JPG"), "eq=brightness=0.12");
  jpeg(ASTRONAUT, path.join(lib, "FACE_0003.JPG"), "crop=400:400:60:0");
  jpeg(PORTRAIT, path.join(lib, "PORTRAIT_0001.JPG"), null);
  jpeg(PORTRAIT, path.join(lib, "PORTRAIT_0002.JPG"), "hflip");
  pair(path.join(lib, "PAIR_0001.JPG"));
  writeJpegs(lib, "EMPTY", 2, { width: 640, height: 480 });
  // A second library for the folder switch: a crowd long enough to scan that it is still running when the
  // other folder is opened, and a small folder with the second person.
  trip = path.join(base, "Trip");
  crowd(path.join(trip, "Crowd"), 40);
  const later = path.join(trip, "Later");
  mkdirSync(later, { recursive: true });
  jpeg(PORTRAIT, path.join(later, "PORTRAIT_0001.JPG"), null);
  jpeg(PORTRAIT, path.join(later, "PORTRAIT_0002.JPG"), "hflip");
  // Two people in a folder of their own, merged from a person's menu and by dragging one onto the other.
  duo = path.join(base, "Duo");
  mkdirSync(duo, { recursive: true });
  jpeg(ASTRONAUT, path.join(duo, "FACE_0001.JPG"), null);
  jpeg(ASTRONAUT, path.join(duo, "FACE_0002.JPG"), "eq=brightness=0.12");
  jpeg(PORTRAIT, path.join(duo, "PORTRAIT_0001.JPG"), null);
  jpeg(PORTRAIT, path.join(duo, "PORTRAIT_0002.JPG"), "hflip");
  host = await startHost({ distDir });
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(120_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(host.url);
  await dropFolder(page, lib);
  await page.locator(".cv-crumb__current", { hasText: "Party" }).waitFor();
});
after(async () => {
  await browser?.close();
  await host?.close();
  if (base) rmSync(base, { recursive: true, force: true });
});

const cardNames = async () => (await page.locator(".cv-card .cv-card__name").allInnerTexts()).map((t) => t.trim()).sort();
const avatars = () => page.locator(".cv-people__avatar");
const avatar = (name) => page.locator(`.cv-people__avatar[aria-label="${name}"]`);

/** Chooses the page's language in the settings, named in that language, as a photographer does. */
async function chooseLanguage(name) {
  await page.locator("button[aria-label='Settings'], button[aria-label='Налаштування']").first().click();
  await page.getByRole("tab", { name }).click();
  await page.keyboard.press("Escape");
  await page.locator(".cv-settings-popover").waitFor({ state: "detached" });
}
const ASTRONAUT_PHOTOS = ["FACE_0001.JPG", "FACE_0002.JPG", "FACE_0003.JPG", "PAIR_0001.JPG"];
const PORTRAIT_PHOTOS = ["PAIR_0001.JPG", "PORTRAIT_0001.JPG", "PORTRAIT_0002.JPG"];
const cardCount = (n) => page.waitForFunction((count) => document.querySelectorAll(".cv-card").length === count, n);

describe("people panel", { skip: missing }, () => {
  it("shows the two people found once the scan has ended", async () => {
    await avatars().nth(1).waitFor();
    assert.equal(await avatars().count(), 2);
    assert.equal(await page.locator(".cv-browser__status").getByText(/^Finding people/).count(), 0, "the scan's line is gone");
    assert.deepEqual(await avatars().evaluateAll((els) => els.map((el) => [el.getAttribute("aria-label"), el.getAttribute("title")])), [
      ["Person 1", "Person 1 · Photos: 4"],
      ["Person 2", "Person 2 · Photos: 3"],
    ]);
    // Each face crop is drawn whole in its round frame.
    for (const img of await avatars().locator("img").all()) {
      await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
      const box = await img.boundingBox();
      assert.ok(box && Math.abs(box.width - 72) < 1 && Math.abs(box.height - 72) < 1, JSON.stringify(box));
    }
    // The details' picture of a photo with faces is their crops, and says so on it, whole.
    for (const [photo, label] of [
      ["PAIR_0001.JPG", "2 faces in this photo"],
      ["FACE_0001.JPG", "1 face in this photo"],
    ]) {
      await page.locator(".cv-card", { hasText: photo }).click();
      const caption = page.locator(".cv-inspector__preview").getByText(label, { exact: true });
      await caption.waitFor();
      assert.ok(await showsWhole(caption), `${photo}: "${label}" is not drawn whole`);
      assert.ok(await caption.evaluate((el) => el.scrollWidth <= el.clientWidth), `${photo}: "${label}" is cut`);
    }
  });

  it("choosing a person narrows the grid to that person's photos; choosing again shows all", async () => {
    assert.equal((await cardNames()).length, 8);
    await avatar("Person 1").click();
    await cardCount(4);
    assert.deepEqual(await cardNames(), ASTRONAUT_PHOTOS);
    assert.equal(await avatar("Person 1").getAttribute("aria-pressed"), "true");
    assert.equal(await avatar("Person 2").getAttribute("aria-pressed"), "false");
    await page.getByRole("button", { name: "Show All" }).waitFor();
    await avatar("Person 1").click();
    await cardCount(8);
    assert.equal(await avatar("Person 1").getAttribute("aria-pressed"), "false");
    assert.equal(await page.getByRole("button", { name: "Show All" }).count(), 0);
    // A plain click on the other person chooses her alone.
    await avatar("Person 2").click();
    await cardCount(3);
    assert.deepEqual(await cardNames(), PORTRAIT_PHOTOS);
    await avatar("Person 1").click();
    await cardCount(4);
    assert.equal(await avatar("Person 2").getAttribute("aria-pressed"), "false");
    await avatar("Person 1").click();
    await cardCount(8);
  });

  it("Control-click adds a second person: only the photo with both stays, until one is taken off or all shown", async () => {
    await avatar("Person 1").click();
    await cardCount(4);
    await avatar("Person 2").click({ modifiers: ["Control"] });
    await cardCount(1);
    assert.deepEqual(await cardNames(), ["PAIR_0001.JPG"]);
    assert.ok(await page.locator(".cv-card", { hasText: "PAIR_0001.JPG" }).isVisible());
    assert.equal(await avatar("Person 1").getAttribute("aria-pressed"), "true");
    assert.equal(await avatar("Person 2").getAttribute("aria-pressed"), "true");
    // Control-click on a chosen person takes only her off.
    await avatar("Person 2").click({ modifiers: ["Control"] });
    await cardCount(4);
    assert.deepEqual(await cardNames(), ASTRONAUT_PHOTOS);
    assert.equal(await avatar("Person 2").getAttribute("aria-pressed"), "false");
    await avatar("Person 2").click({ modifiers: ["Control"] });
    await cardCount(1);
    await page.getByRole("button", { name: "Show All" }).click();
    await cardCount(8);
    assert.deepEqual(await avatars().evaluateAll((els) => els.map((el) => el.getAttribute("aria-pressed"))), ["false", "false"]);
    assert.equal(await page.getByRole("button", { name: "Show All" }).count(), 0);
  });

  it("names the person from the menu", async () => {
    await avatar("Person 1").click({ button: "right" });
    const items = await page.locator("[role=menuitem]").allInnerTexts();
    assert.ok(items.includes("Name…"), items.join("|"));
    assert.ok(!items.some((t) => t.startsWith("Merge with “")), "nothing chosen to merge with");
    await page.getByText("Name…").click();
    const input = page.getByLabel("Person’s name");
    await input.fill("Eileen");
    await input.press("Enter");
    await avatar("Eileen").waitFor();
    assert.equal(await avatar("Eileen").getAttribute("title"), "Eileen · Photos: 4");
    assert.equal(await avatar("Person 2").getAttribute("title"), "Person 2 · Photos: 3");
  });

  it("merges the other person into the chosen one from the menu", async () => {
    await avatar("Eileen").click();
    await cardCount(4);
    // The chosen person's own menu has nobody else chosen to merge with.
    await avatar("Eileen").click({ button: "right" });
    assert.ok(!(await page.locator("[role=menuitem]").allInnerTexts()).some((t) => t.startsWith("Merge with “")));
    await page.keyboard.press("Escape");
    await page.locator("[role=menuitem]").first().waitFor({ state: "detached" });
    await avatar("Person 2").click({ button: "right" });
    const merge = page.getByRole("menuitem", { name: "Merge with “Eileen”" });
    await merge.waitFor();
    await merge.click();
    await page.waitForFunction(() => document.querySelectorAll(".cv-people__avatar").length === 1);
    assert.equal(await avatars().first().getAttribute("aria-label"), "Eileen");
    assert.equal(await avatars().first().getAttribute("title"), "Eileen · Photos: 6");
    // Eileen stays chosen, and the grid now holds the photos of both.
    assert.equal(await avatar("Eileen").getAttribute("aria-pressed"), "true");
    await cardCount(6);
    assert.deepEqual(await cardNames(), [...new Set([...ASTRONAUT_PHOTOS, ...PORTRAIT_PHOTOS])].sort());
    await avatar("Eileen").click();
    await cardCount(8);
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
    assert.equal((await cardNames()).length, 8);
  });

  it("opening another folder while a scan runs stops that scan and scans the new folder", async () => {
    // The page's own requests say which scan it asks for and when it asks to stop one.
    const requests = [];
    const onRequest = (r) => {
      const m = /\/invoke\/(faces_scan|faces_cancel)$/.exec(new URL(r.url()).pathname);
      if (m) requests.push({ cmd: m[1], sessionId: m[1] === "faces_scan" ? r.postDataJSON().sessionId : null });
    };
    page.on("request", onRequest);
    try {
      await page.goto(host.url);
      await dropFolder(page, trip);
      await page.locator(".cv-crumb__current", { hasText: "Trip" }).waitFor();
      const crowdScan = page.waitForRequest((r) => r.url().endsWith("/invoke/faces_scan"));
      await page.locator(".cv-folder", { hasText: "Crowd" }).dblclick();
      await page.locator(".cv-crumb__current", { hasText: "Crowd" }).waitFor();
      await page.locator(".cv-browser__status", { hasText: "40 items" }).waitFor();
      const crowdSession = (await crowdScan).postDataJSON().sessionId;
      // Wait until the status bar says the crowd's scan has counted part of it, never for a time.
      const status = page.locator(".cv-browser__status");
      const crowdLine = status.getByText(/^Finding people: \d+ of 40$/);
      await status.getByText(/^Finding people: ([1-9]|[1-3]\d) of 40$/).waitFor();
      const cancelled = page.waitForRequest((r) => r.url().endsWith("/invoke/faces_cancel"));
      const laterScan = page.waitForRequest((r) => r.url().endsWith("/invoke/faces_scan") && r.postDataJSON().sessionId !== crowdSession);
      // Until they are awaited, their failures are left to that await.
      for (const waiting of [cancelled, laterScan]) waiting.catch(() => undefined);
      // The tree holds the open folder's parent open, so its sibling is one click away.
      await page.locator(".cv-tree__row", { hasText: "Later" }).click();
      await page.locator(".cv-crumb__current", { hasText: "Later" }).waitFor();
      await cancelled;
      await crowdLine.waitFor({ state: "detached" });
      // The crowd's scan answers once it has stopped, short of its end.
      await (await (await crowdScan).response())?.finished();
      const stopped = await host.backend.invoke("faces_status", { sessionId: crowdSession });
      assert.ok(stopped.scanned < stopped.photos, JSON.stringify(stopped));

      // The new folder is scanned and its person shows.
      await laterScan;
      await avatars().first().waitFor();
      assert.equal(await avatars().count(), 1);
      assert.equal(await avatars().first().getAttribute("title"), "Person 1 · Photos: 2");
      assert.ok(await avatars().first().isVisible());
      assert.deepEqual(await cardNames(), ["PORTRAIT_0001.JPG", "PORTRAIT_0002.JPG"]);
      // The crowd's scan did not come back: it was asked for once, and its count is where it stopped.
      assert.equal(requests.filter((r) => r.cmd === "faces_scan" && r.sessionId === crowdSession).length, 1);
      assert.deepEqual(await host.backend.invoke("faces_status", { sessionId: crowdSession }), stopped);
      assert.equal(await crowdLine.count(), 0);
    } finally {
      page.off("request", onRequest);
    }
  });
  it("merges a person into another chosen from her own menu, or dropped on her, after the same question", async () => {
    await page.goto(host.url);
    await dropFolder(page, duo);
    await page.locator(".cv-crumb__current", { hasText: "Duo" }).waitFor();
    await avatars().nth(1).waitFor();
    const question = page.getByRole("dialog");

    // Dropped on the other: the question names both, and Cancel leaves them apart.
    await avatar("Person 2").dragTo(avatar("Person 1"));
    await question.getByRole("heading", { name: "Merge “Person 2” into “Person 1”?" }).waitFor();
    await question.getByText("The faces of both become one person, who keeps the name of the one you chose.").waitFor();
    await question.getByRole("button", { name: "Cancel" }).click();
    await question.waitFor({ state: "detached" });
    assert.equal(await avatars().count(), 2);

    // In Ukrainian the menu and both questions are in its words.
    await chooseLanguage("Українська");
    await avatar("Людина 2").waitFor();
    await avatar("Людина 2").dragTo(avatar("Людина 1"));
    await question.getByRole("heading", { name: "Об’єднати «Людина 2» з «Людина 1»?" }).waitFor();
    await question.getByRole("button", { name: "Скасувати" }).click();
    await question.waitFor({ state: "detached" });
    await avatar("Людина 1").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Об’єднати з…" }).click();
    await question.getByRole("heading", { name: "Об’єднати «Людина 1» з…" }).waitFor();
    await question.getByText("Виберіть людину, з якою об’єднати.").waitFor();
    await page.keyboard.press("Escape");
    await question.waitFor({ state: "detached" });
    await chooseLanguage("English");
    await avatar("Person 1").waitFor();

    // From her own menu, with nobody chosen first: the other is chosen in the question's list.
    await avatar("Person 1").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Merge with…" }).click();
    await question.getByRole("heading", { name: "Merge “Person 1” with…" }).waitFor();
    const merge = question.getByRole("button", { name: "Merge" });
    assert.ok(await merge.isDisabled(), "Merge before anyone is chosen");
    const choices = question.getByRole("radio");
    assert.deepEqual(await choices.locator(".cv-people__choice-name").allInnerTexts(), ["Person 2"]);
    await choices.first().click();
    await question.getByRole("heading", { name: "Merge “Person 1” into “Person 2”?" }).waitFor();
    assert.equal(await choices.first().getAttribute("aria-checked"), "true");
    await merge.click();
    await question.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelectorAll(".cv-people__avatar").length === 1);
    assert.equal(await avatars().first().getAttribute("title"), "Person 1 · Photos: 4");
  });
});
