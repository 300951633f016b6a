// End-to-end: the program stops under the page and is started again. Killed (kill -9) in the middle of a finish, the
// page says at once in a band that it has stopped, and every control that would ask it something is disabled; no
// failure of the cut-off request is said in its place. Started again at the same address over the same data (the
// program keeps its token there), the page takes it back by itself: the band goes, the folder is read anew (a photo
// added meanwhile shows), and the finish sheet offers the undo of the finish the kill cut off, which gives back every
// byte. The program's own token is used here, as a user's start has none given. The band speaks the page's language,
// and a program started with another token, which refuses the page, is told apart.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { startBackend } from "./backend.mjs";
import { launch } from "./browser.mjs";
import { PAGE_SOURCE } from "./host.mjs";
import { addExif, disk, SONY, writeJpegs } from "./photos.mjs";
import { startProxy } from "./proxy.mjs";
import { dropFolder } from "./screen.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const STOPPED = "Corvane has stopped. Start it again; nothing is lost.";


let tmp;
let photos;
let backend;
let proxy;
let browser;
let page;

/** The program over the test's data, at `port` (0: any free one), with the token it keeps. */
async function startProgram(port, env = {}) {
  backend = await startBackend({ tmp, keep: true, port, token: null, env });
  // The page's own address: the proxy in front of the program serves the freshly built page and stays up while the
  // program is down, answering 502 for it, as a gateway would.
  if (PAGE_SOURCE === "dist" && !proxy) proxy = await startProxy({ distDir, backend });
  return backend;
}

before(async () => {
  tmp = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-stopped-"));
  photos = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-stopped-photos-"));
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(60_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
});
after(async () => {
  await browser?.close();
  await proxy?.close();
  await backend?.close();
  for (const dir of [tmp, photos]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const card = (name) => page.locator(".cv-card", { hasText: name });
const sheet = () => page.locator(".cv-apply");
const band = () => page.getByRole("alert").filter({ hasText: STOPPED });

async function decide(name, key) {
  await card(name).click();
  const command = key === "x" ? "review_set_decision" : "review_rotate";
  const answered = page.waitForResponse((r) => r.url().includes(`/invoke/${command}`) && r.ok());
  await page.keyboard.press(key);
  await answered;
  const plan = await page.waitForRequest((r) => r.url().includes("/invoke/finish_plan"));
  await plan.response();
}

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

describe("a stopped program", () => {
  it("is said in a band while it is down, and taken back with its cut-off finish to undo once it is started again", async () => {
    const shoot = path.join(photos, "Stopped");
    const names = writeJpegs(shoot, "IMG", 4, { width: 240, height: 160 });
    names.forEach((name, i) => addExif(path.join(shoot, name), { ...SONY, taken: `2026:06:14 09:30:0${i}`, orientation: 1 }));
    const before = disk(shoot);
    await startProgram(0, { CORVANE_TEST_FINISH_STEP_DELAY_MS: "700" });
    const { origin, token } = backend;
    await page.goto(proxy?.url ?? backend.url);
    await dropFolder(page, shoot);
    await card("IMG_0001.JPG").waitFor();
    await backend.waitForLog(/Read the text on the shoot's photos/);
    await decide("IMG_0001.JPG", "r");
    await decide("IMG_0002.JPG", "x");
    await openFromMenu("Apply changes (2)");
    await sheet().getByText("Corvane will:").waitFor();
    await sheet().getByLabel("Rename photos").check();
    await sheet().getByText("Rename 3 photos in Stopped/").waitFor();
    await sheet().getByRole("button", { name: /^Apply \(\d+ changes\)$/ }).click();
    // Once the renames have begun, the turn and the move to Rejected/ are done and journalled.
    await sheet().getByText(/^Rename · 1 of 3/).waitFor();

    await backend.kill("SIGKILL");
    await band().waitFor();
    // The band is the one thing said: the cut-off run and the plan asked for after it say nothing of their own.
    for (const text of ["Could not prepare the plan", "Something went wrong", "Could not undo", "An unexpected error occurred"])
      assert.equal(await page.getByText(text).count(), 0, `"${text}" is shown`);
    assert.ok(await band().isVisible());
    const bandBox = await band().boundingBox();
    assert.ok(bandBox && bandBox.y === 0 && bandBox.width === page.viewportSize().width, JSON.stringify(bandBox));
    // What would ask the program something is disabled, in the sheet and behind it.
    await sheet().getByRole("button").first().waitFor();
    for (const button of await sheet().getByRole("button").all()) assert.ok(await button.isDisabled(), await button.innerText());
    assert.ok(await page.getByRole("button", { name: "Settings" }).isDisabled());
    assert.ok(await card("IMG_0003.JPG").evaluate((el) => el.closest("[inert]") !== null), "a card takes clicks while the program is down");

    // A photo added while the program is down shows once it is back: the page reads its folder again.
    writeJpegs(path.join(photos, "Stopped"), "NEW", 1, { width: 240, height: 160 });
    await startProgram(Number(new URL(origin).port));
    assert.equal(backend.origin, origin, "the program came back at another address");
    assert.equal(backend.token, token, "the program came back with another token");
    await band().waitFor({ state: "detached" });
    await card("NEW_0001.JPG").waitFor();
    const last = sheet().locator(".cv-apply__last");
    await sheet().getByText("The last changes applied to this shoot can still be undone").waitFor();
    await last.getByRole("button", { name: "Undo all" }).click();
    await sheet().getByText("Changes undone").waitFor();
    await last.waitFor({ state: "detached" });
    const now = disk(shoot);
    delete now["NEW_0001.JPG"];
    assert.deepEqual(now, before, "every file as it was");
    await page.keyboard.press("Escape");
    await sheet().waitFor({ state: "detached" });
  });
  it("says it in the page's language, and says to open the new address when the program came back with another token", async () => {
    await page.evaluate(() => localStorage.setItem("corvane-language", "uk"));
    await page.reload();
    await page.getByRole("button", { name: "Налаштування" }).waitFor();
    const port = Number(new URL(backend.origin).port);
    const stopped = page.getByRole("alert").filter({ hasText: "Corvane зупинився. Запустіть його знову — нічого не втрачено." });
    await backend.kill("SIGKILL");
    await stopped.waitFor();
    assert.ok(await page.getByRole("button", { name: "Налаштування" }).isDisabled());
    await startProgram(port);
    await stopped.waitFor({ state: "detached" });
    assert.ok(await page.getByRole("button", { name: "Налаштування" }).isEnabled());

    // Another token: the program answers, but not this page, which cannot come back by itself.
    await backend.kill("SIGKILL");
    await stopped.waitFor();
    await startProgram(port, { CORVANE_TOKEN: "0123456789abcdef0123456789abcdef" });
    await page.getByRole("alert").filter({ hasText: "Corvane запущено знову за іншою адресою. Відкрийте адресу, яку він показав, — нічого не втрачено." }).waitFor();
    assert.ok(await page.getByRole("button", { name: "Налаштування" }).isDisabled());
  });
});
