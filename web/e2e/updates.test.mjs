// End-to-end update notice: the built page in Debian's Chromium against the real backend, with the update check's
// answer scripted and the check's clock shortened through the page's address. The corner toast, its dismissal and a
// newer version showing again are checked on screen.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");

let host;
let browser;
let page;
let offered = "1.1.0";
let checks = 0;

before(async () => {
  host = await startHost({ distDir, env: {} });
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(30_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.route("**/invoke/update_check", (route) => {
    checks++;
    return route.fulfill({
      status: 200,
      contentType: "application/json",
      body: JSON.stringify({ version: offered, current_version: "0.6.0", notes: null }),
    });
  });
});

after(async () => {
  await browser?.close();
  await host?.close();
});

const toast = () => page.locator(".cv-toast--corner");
const answered = () => page.waitForResponse((r) => r.url().includes("/invoke/update_check") && r.ok());

describe("update notice", () => {
  it("offers the update after the first check, keeps a dismissed version hidden and shows a newer one", async () => {
    const first = answered();
    await page.goto(`${host.url}&updateClock=1500,3000`);
    await first;
    await toast().getByText(`Version 1.1.0 is available`).waitFor();
    await toast().getByRole("button", { name: "Install and Restart" }).waitFor();
    await toast().getByRole("button", { name: "Close" }).click();
    await toast().waitFor({ state: "detached" });
    const again = answered();
    await again;
    assert.ok(checks >= 2);
    assert.equal(await toast().count(), 0);
    offered = "1.2.0";
    await answered();
    await toast().getByText("Version 1.2.0 is available").waitFor();
  });
});
