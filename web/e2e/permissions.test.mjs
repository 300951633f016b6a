// End-to-end: the folder-permissions dialog as the user sees it, granted and with a refused folder, against one
// `corvane --serve` whose home folder is written for the run. A refusal is made with chmod; as root, where every
// folder can be read, the backend's answer for the refused folder is stood in for at the page's transport.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { writeJpegs } from "./photos.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const isRoot = process.getuid?.() === 0;

let base;
let home;
let host;
let browser;
let page;

before(async () => {
  base = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-perm-"));
  home = path.join(base, "home");
  for (const dir of ["Documents", "Pictures", "Desktop", "Downloads"]) mkdirSync(path.join(home, dir), { recursive: true });
  const lib = path.join(base, "Lib");
  writeJpegs(lib, "TOP", 2, { width: 300, height: 200 });
  host = await startHost({ distDir, env: { HOME: home } });
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(30_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(host.url);
  await page.locator(".cv-home__drop").evaluate((el, uri) => {
    const data = new DataTransfer();
    data.setData("text/uri-list", uri);
    for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
  }, new URL(`file://${lib}`).href);
  await page.locator(".cv-crumb__current", { hasText: "Lib" }).waitFor();
});
after(async () => {
  if (home) chmodSync(path.join(home, "Documents"), 0o755);
  await browser?.close();
  await host?.close();
  rmSync(base, { recursive: true, force: true });
});

const dialog = () => page.getByRole("dialog", { name: "Storage & Disk Permissions" });
const button = (name) => dialog().getByRole("button", { name, exact: true });
const row = (id) => dialog().locator(`.cv-perm__item[data-id=${id}]`);

async function openDialog() {
  await page.getByRole("button", { name: "Permissions", exact: true }).click();
  await dialog().waitFor();
}

async function visibleTexts(locator) {
  return (await locator.allInnerTexts()).map((t) => t.trim());
}

describe("permissions dialog", () => {
  it("with every folder readable shows the granted layout and closes with Continue", async () => {
    await openDialog();
    await button("Continue →").waitFor();
    assert.ok(await dialog().getByText("Corvane requires disk permissions to import from SD cards and SSDs.").isVisible());
    assert.equal(await dialog().locator(".cv-perm__shield").getAttribute("data-granted"), "true");
    assert.equal(await dialog().getByRole("alert").count(), 0);
    for (const id of ["volumes", "documents", "pictures", "desktop", "downloads"]) {
      assert.equal((await row(id).locator(".cv-perm__badge").innerText()).trim(), "Access Granted", id);
      assert.ok(await row(id).locator(".cv-perm__item-name").isVisible(), id);
    }
    assert.equal((await row("documents").locator(".cv-perm__item-path").innerText()).trim(), "~/Documents");
    assert.deepEqual(await visibleTexts(dialog().getByRole("button")), ["Re-check Permissions", "Close", "Continue →"]);
    // Its mark is an icon of the page's own, drawn whatever fonts the system has, not an emoji they may lack.
    const mark = await button("Re-check Permissions").locator("svg").boundingBox();
    assert.ok(mark && mark.width >= 12 && mark.height >= 12, `re-check icon ${JSON.stringify(mark)}`);
    await button("Continue →").click();
    await dialog().waitFor({ state: "detached" });
  });

  it("with a refused folder shows the banner, the Linux tip, Skip and the request button", async () => {
    const documents = path.join(home, "Documents");
    if (isRoot) {
      await page.route("**/invoke/check_folder_permissions", async (route) => {
        const real = await (await route.fetch()).json();
        for (const item of real.items) if (item.id === "documents") Object.assign(item, { accessible: false, denied: true });
        await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ...real, all_granted: false, any_denied: true }) });
      });
    } else {
      chmodSync(documents, 0);
    }
    await openDialog();
    await button("Skip").waitFor();
    const alert = dialog().getByRole("alert");
    assert.ok(await alert.getByText("Permission Required").isVisible());
    assert.ok(await alert.getByText("Let your user read the folder (chmod u+rx or ask its owner), or mount the card or drive, then re-check.").isVisible());
    assert.equal(await dialog().locator(".cv-perm__shield").getAttribute("data-granted"), "false");
    assert.equal((await row("documents").locator(".cv-perm__badge").innerText()).trim(), "Permission Required");
    assert.equal((await row("pictures").locator(".cv-perm__badge").innerText()).trim(), "Access Granted");
    assert.deepEqual(await visibleTexts(dialog().getByRole("button")), [
      "Show in File Manager…",
      "Re-check Permissions",
      "Show in File Manager…",
      "Skip",
      "Storage & Disk Permissions",
    ]);
    await button("Skip").click();
    await dialog().waitFor({ state: "detached" });
    if (isRoot) await page.unroute("**/invoke/check_folder_permissions");
    else chmodSync(documents, 0o755);
  });
});
