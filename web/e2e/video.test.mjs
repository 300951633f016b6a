// End-to-end: videos in the viewer, against one `corvane --serve` and Debian's Chromium. An H.264 MP4 (as cameras
// write it, its index at the end) plays from the host's answers by ranges, seeks, lies whole in its box, and the
// arrow keys step on while it has the focus; an HEVC clip, which this Chromium cannot decode, is said plainly with
// the system's player offered. The desktop the backend sees knows no application for any file (its XDG data
// folders are empty), so that offer fails, and the failure is said in the page's language with the system's text
// only in small print; so is a folder it may not read.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { writeJpegs } from "./photos.mjs";
import { showsWhole } from "./screen.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const FFMPEG = process.env.CORVANE_FFMPEG ?? "ffmpeg";
const isRoot = process.getuid?.() === 0;
const shots = process.env.SHOT;

let base;
let clips;
let host;
let browser;
let page;
const ranged = [];

/** A clip of the test pattern, `seconds` long at 25 frames a second, in the codec given. */
function writeClip(file, codec, seconds, size = "320x180") {
  execFileSync(
    FFMPEG,
    ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", `testsrc2=size=${size}:rate=25`, "-t", String(seconds), "-c:v", codec, "-pix_fmt", "yuv420p", file],
    { stdio: ["ignore", "ignore", "pipe"], timeout: 120_000 },
  );
}

before(async () => {
  base = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-video-"));
  clips = path.join(base, "Clips");
  mkdirSync(path.join(clips, "Locked"), { recursive: true });
  writeJpegs(clips, "IMG", 2, { width: 300, height: 200 });
  writeClip(path.join(clips, "CLIP_0001.MP4"), "libx264", 6);
  writeClip(path.join(clips, "CLIP_0002.MOV"), "libx265", 1);
  const noApplications = path.join(base, "no-applications");
  mkdirSync(noApplications);
  host = await startHost({ distDir, env: { XDG_DATA_DIRS: noApplications } });
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(30_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  page.on("response", (r) => {
    if (r.url().includes("/corvane/video/")) ranged.push({ status: r.status(), range: r.headers()["content-range"] ?? null });
  });
});
after(async () => {
  if (clips) chmodSync(path.join(clips, "Locked"), 0o755);
  await browser?.close();
  await host?.close();
  rmSync(base, { recursive: true, force: true });
});

async function openClips(language) {
  await page.goto(host.url);
  await page.evaluate((l) => localStorage.setItem("corvane-language", l), language);
  await page.reload();
  await page.locator(".cv-home__drop").evaluate((el, uri) => {
    const data = new DataTransfer();
    data.setData("text/uri-list", uri);
    for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
  }, new URL(`file://${clips}`).href);
  await card("CLIP_0001.MP4").waitFor();
}

const card = (name) => page.locator(".cv-card", { hasText: name });
const viewer = () => page.locator(".cv-viewer-overlay");
const viewedName = async () => (await viewer().locator(".cv-viewer-filename").innerText()).replace(/\s+/g, "");

/** The video's box and its picture: the element's rectangle against the stage and the clip's own aspect. */
async function videoFit() {
  return page.locator(".cv-viewer-video").evaluate((v) => {
    const r = v.getBoundingClientRect();
    const stage = v.closest(".cv-viewer-stage").getBoundingClientRect();
    return {
      inside: r.left >= stage.left - 0.5 && r.right <= stage.right + 0.5 && r.top >= stage.top - 0.5 && r.bottom <= stage.bottom + 0.5,
      boxAspect: r.width / r.height,
      ownAspect: v.videoWidth / v.videoHeight,
      width: r.width,
    };
  });
}

describe("a video in the viewer", () => {
  it("plays over ranges, seeks, lies whole in its box and the arrow keys step on from it", async () => {
    await openClips("en");
    await card("CLIP_0001.MP4").dblclick();
    const video = page.locator(".cv-viewer-video");
    await video.waitFor();
    await page.waitForFunction(() => {
      const v = document.querySelector(".cv-viewer-video");
      return v && v.readyState >= 2 && v.currentTime > 0.2;
    });
    assert.equal(await video.evaluate((v) => v.paused), false, "it plays on opening");
    const fit = await videoFit();
    assert.ok(fit.inside, `the video lies inside the stage: ${JSON.stringify(fit)}`);
    assert.ok(Math.abs(fit.boxAspect - fit.ownAspect) < 0.02, `at its own aspect: ${JSON.stringify(fit)}`);
    assert.ok(fit.width > 400, `drawn large, not at its 320 pixels: ${fit.width}`);
    assert.ok(await showsWhole(video), "nothing covers the video");

    // A seek lands where it was asked, from a part the host answered by range.
    const landed = await video.evaluate(
      (v) =>
        new Promise((resolve) => {
          v.addEventListener("seeked", () => resolve(v.currentTime), { once: true });
          v.currentTime = 4.5;
        }),
    );
    assert.ok(Math.abs(landed - 4.5) < 0.2, `seeked to ${landed}`);
    assert.ok(ranged.some((r) => r.status === 206 && /^bytes \d+-\d+\/\d+$/.test(r.range)), `range answers: ${JSON.stringify(ranged)}`);
    await page.waitForFunction(() => document.querySelector(".cv-viewer-video").currentTime > 4.6);
    if (shots) for (const [w, h] of [[1100, 760], [1920, 1080]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.waitForFunction(() => document.querySelector(".cv-viewer-video")?.getBoundingClientRect().width > 0);
      await page.screenshot({ path: `/tmp/video-playing-${w}.png` });
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    // With the video (or its controls) focused, the arrows still step through the folder.
    await video.focus();
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => !document.querySelector(".cv-viewer-video") || !document.querySelector(".cv-viewer-video").src.includes("CLIP_0001"));
    assert.equal(await viewedName(), "CLIP_0002.MOV");
    await page.keyboard.press("ArrowLeft");
    await video.waitFor();
    assert.equal(await viewedName(), "CLIP_0001.MP4");
    await page.keyboard.press("Escape");
    await viewer().waitFor({ state: "detached" });
  });

  const SAID = {
    en: {
      unplayable: "This video's format (HEVC) cannot be played here.",
      player: "Open in the system's player",
      noApplication: "No application on this computer opens this kind of file.",
      permission: "Corvane is not allowed to read or write there.",
    },
    uk: {
      unplayable: "Відео у форматі HEVC тут не відтворюється.",
      player: "Відкрити в системному програвачі",
      noApplication: "На цьому комп’ютері немає програми, що відкриває такі файли.",
      permission: "Corvane не має дозволу читати чи писати там.",
    },
  };

  for (const language of ["en", "uk"]) {
    it(`says plainly a video it cannot play, and why the system's player did not open it (${language})`, async () => {
      const said = SAID[language];
      await openClips(language);
      await card("CLIP_0002.MOV").dblclick();
      const panel = viewer().locator(".cv-viewer-unplayable");
      await panel.getByText(said.unplayable).waitFor();
      assert.equal(await viewer().locator(".cv-viewer-video").count(), 0, "no black box is left");
      const offer = panel.getByRole("button", { name: said.player, exact: true });
      assert.ok(await showsWhole(offer), "the offer of the system's player shows whole");
      await offer.click();
      const failure = viewer().locator(".cv-viewer-failure");
      await failure.locator(".cv-failure__text", { hasText: said.noApplication }).waitFor();
      const detail = (await failure.locator("small.cv-failure__detail").innerText()).trim();
      assert.match(detail, /No application is registered/, "the system's own text, in small print");
      if (language === "uk") {
        const words = (await failure.locator(".cv-failure__text").innerText()).replaceAll("Corvane", "");
        assert.doesNotMatch(words, /[A-Za-z]/, `no English in the page's words: ${words}`);
        // The codec's own name is the only Latin word of the panel.
        assert.doesNotMatch((await panel.innerText()).replaceAll("HEVC", ""), /[A-Za-z]/, "the panel is Ukrainian throughout");
      }
      if (shots) for (const [w, h] of [[1100, 760], [1920, 1080]]) {
        await page.setViewportSize({ width: w, height: h });
        await page.screenshot({ path: `/tmp/video-unplayable-${language}-${w}.png` });
      }
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.keyboard.press("Escape");
      await viewer().waitFor({ state: "detached" });

      // From the card's menu the same failure goes to the status bar, the system's text in its small print.
      await card("CLIP_0001.MP4").click({ button: "right" });
      await page.getByRole("menuitem", { name: said.player, exact: true }).click();
      const note = page.locator(".cv-browser__note", { hasText: said.noApplication });
      await note.waitFor();
      assert.match(await note.locator("small").innerText(), /No application is registered/);
      if (language === "uk") {
        const words = (await note.innerText()).replace(await note.locator("small").innerText(), "").replaceAll("Corvane", "");
        assert.doesNotMatch(words, /[A-Za-z]/, `no English outside the small print: ${words}`);
      }
      if (shots) {
        await page.setViewportSize({ width: 1100, height: 760 });
        await page.screenshot({ path: `/tmp/status-failure-${language}-1100.png` });
        await page.setViewportSize({ width: 1280, height: 800 });
      }
    });

    it(`says a folder it may not read in the page's words, the system's text in small print (${language})`, async () => {
      const said = SAID[language];
      await openClips(language);
      const locked = path.join(clips, "Locked");
      // As root every folder reads: the backend's answer for a refused one is stood in for at the page's transport.
      if (isRoot)
        await page.route("**/invoke/library_list_folder", (route) =>
          route.request().postData()?.includes("Locked")
            ? route.fulfill({
                status: 422,
                contentType: "application/json",
                body: JSON.stringify({ code: "PERMISSION_DENIED", message: "Filesystem I/O error occurred", details: "Permission denied (os error 13)" }),
              })
            : route.continue(),
        );
      else chmodSync(locked, 0);
      await page.locator(".cv-folder, .cv-card", { hasText: "Locked" }).first().dblclick();
      const state = page.locator(".cv-state--error");
      await state.getByText(said.permission).waitFor();
      assert.match((await state.locator("small.cv-failure__detail").innerText()).trim(), /Permission denied/);
      if (language === "uk") {
        const shown = (await state.innerText()).replace((await state.locator("small").innerText()), "").replaceAll("Corvane", "");
        assert.doesNotMatch(shown, /[A-Za-z]/, `no English outside the small print: ${shown}`);
      }
      if (shots) for (const [w, h] of [[1100, 760], [1920, 1080]]) {
        await page.setViewportSize({ width: w, height: h });
        await page.screenshot({ path: `/tmp/folder-refused-${language}-${w}.png` });
      }
      await page.setViewportSize({ width: 1280, height: 800 });
      if (isRoot) await page.unroute("**/invoke/library_list_folder");
      else chmodSync(locked, 0o755);
    });
  }
});
