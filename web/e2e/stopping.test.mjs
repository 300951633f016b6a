// End-to-end: the analysis of a folder and the face scan that follows it are stopped part-way from the status bar,
// and each says how far it came ("Stopped after 10 of 51 photos") with the numbers the program reached. A stopped
// analysis is not followed by the face scan; a stopped scan keeps the people it found. The program runs each step a little slower, so that there is a middle to stop in.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { dropFolder } from "./screen.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const FFMPEG = process.env.CORVANE_FFMPEG ?? "ffmpeg";
const PHOTOS = 51;
const missing = existsSync(ASTRONAUT) ? false : "python3-skimage's astronaut.png is not installed";

let base;
let host;
let browser;
let page;
/** The shoot the page asked to scan for faces. */
let scanned;

before(async () => {
  if (missing) return;
  base = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-stopping-"));
  const shoot = path.join(base, "Crowd");
  mkdirSync(shoot, { recursive: true });
  // Each frame with its own grain, so that no two files are the same photo.
  execFileSync(FFMPEG, [
    "-nostdin", "-v", "error", "-y", "-loop", "1", "-i", ASTRONAUT,
    "-frames:v", String(PHOTOS), "-vf", "noise=alls=4:allf=t+u", "-start_number", "1", "-q:v", "4",
    path.join(shoot, "CROWD_%04d.JPG"),
  ], { stdio: ["ignore", "ignore", "pipe"] });
  host = await startHost({ distDir, env: { CORVANE_TEST_ANALYSIS_STEP_DELAY_MS: "150", CORVANE_TEST_FACE_SCAN_STEP_DELAY_MS: "150" } });
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(120_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  page.on("request", (r) => {
    if (r.url().endsWith("/invoke/faces_scan")) scanned = r.postDataJSON().sessionId;
  });
  await page.goto(host.url);
  await dropFolder(page, shoot);
  await page.locator(".cv-crumb__current", { hasText: "Crowd" }).waitFor();
});
after(async () => {
  await browser?.close();
  await host?.close();
  if (base) rmSync(base, { recursive: true, force: true });
});

const status = () => page.locator(".cv-browser__status");
const stoppedLine = /^Stopped after (\d+) of 51 photos$/;

describe("stopping the work on a folder", { skip: missing }, () => {
  it("stops the analysis part-way and says after how many photos", async () => {
    const line = status().locator(".cv-browser__analysis");
    await line.getByText(/^Analy[sz]ing ([1-9]|[1-3]\d) of 51$/).waitFor();
    const before = Number(/(\d+) of/.exec(await line.innerText())[1]);
    const stopped = page.waitForRequest((r) => r.url().endsWith("/invoke/review_cancel_analysis"));
    await line.getByRole("button", { name: "Stop" }).click();
    await stopped;
    const said = line.getByText(stoppedLine);
    await said.waitFor();
    const done = Number(stoppedLine.exec(await said.innerText())[1]);
    assert.ok(done >= before && done < PHOTOS, `stopped after ${done}, seen ${before}`);
    assert.equal(await line.getByRole("button", { name: "Stop" }).count(), 0);
  });

  it("gives the face scan that follows a Stop, which keeps the people found and says after how many photos", async () => {
    // The stopped analysis started no face scan: the folder opened again analyses the rest, and then the scan follows.
    assert.equal(scanned, undefined, "a face scan followed the stopped analysis");
    await page.goto(host.url);
    await dropFolder(page, path.join(base, "Crowd"));
    await page.locator(".cv-crumb__current", { hasText: "Crowd" }).waitFor();
    const line = status().locator(".cv-browser__face-scan");
    await line.getByText(/^Finding people: ([1-9]|[1-3]\d) of 51$/).waitFor();
    const scanAnswered = page.waitForResponse((r) => r.url().endsWith("/invoke/faces_scan"));
    await line.getByRole("button", { name: "Stop" }).click();
    await (await scanAnswered).finished();
    const said = line.getByText(stoppedLine);
    await said.waitFor();
    const done = Number(stoppedLine.exec(await said.innerText())[1]);
    assert.ok(done > 0 && done < PHOTOS, `stopped after ${done}`);
    const kept = await host.backend.invoke("faces_status", { sessionId: scanned });
    assert.deepEqual([kept.scanned, kept.photos], [done, PHOTOS], JSON.stringify(kept));
    // The person found so far stays, in the people panel.
    await page.locator(".cv-people__avatar").first().waitFor();
    assert.ok(await page.locator(".cv-people__avatar").first().isVisible());
    assert.equal(await line.getByRole("button", { name: "Stop" }).count(), 0);
  });
});
