// End-to-end: what is drawn. Photos of every shape and every Exif orientation must lie whole in the viewer's stage,
// the grid's cards and the details panel at their own aspect; grid rows never overlap; the viewer's header keeps
// its counter, controls and close button apart; the status bar's counters filter; failures are shown. Measured in
// Debian's Chromium at the desktop window's default size and two more, with the side panels open and closed,
// against one `corvane --serve` over folders written for the run.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { addExif, SONY, writeJpegs } from "./photos.mjs";
import { dropFolder, showsWhole } from "./screen.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");

const SIZES = [
  { width: 1100, height: 760 },
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
];
const PANELS = [true, false];

// Photos by shape, each name's aspect as the user should see it.
const SHAPES = [
  { prefix: "LAND", width: 3000, height: 2000 },
  { prefix: "PORT", width: 2000, height: 3000 },
  { prefix: "SQUARE", width: 2400, height: 2400 },
  { prefix: "PANO", width: 4000, height: 1000 },
  { prefix: "SMALL", width: 600, height: 800 },
];
// Every orientation below and above the 1920 px preview bound: 5 to 8 turn the stored pixels a quarter.
const ORIENTED = [];
for (let o = 1; o <= 8; o++) {
  ORIENTED.push({ prefix: `O${o}S`, width: 1200, height: 800, orientation: o });
  ORIENTED.push({ prefix: `O${o}L`, width: 3000, height: 2000, orientation: o });
}
const shownAspect = (p) => (p.orientation >= 5 ? p.height / p.width : p.width / p.height);
const ASPECT = new Map([...SHAPES, ...ORIENTED].map((p) => [`${p.prefix}_0001.JPG`, shownAspect(p)]));

let base;
let host;
let browser;
let page;
let lib;

before(async () => {
  base = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-layout-"));
  lib = path.join(base, "Lib");
  writeJpegs(lib, "TOP", 30, { width: 300, height: 200 });
  for (const p of SHAPES) writeJpegs(path.join(lib, "Shapes"), p.prefix, 1, p);
  for (const p of ORIENTED) {
    const dir = path.join(lib, "Turned");
    writeJpegs(dir, p.prefix, 1, p);
    addExif(path.join(dir, `${p.prefix}_0001.JPG`), { ...SONY, orientation: p.orientation });
  }
  // A camera and lens whose names break in the narrow details panel: hyphens inside their words.
  writeJpegs(path.join(lib, "Named"), "NAMED", 1, { width: 1200, height: 800 });
  addExif(path.join(lib, "Named", "NAMED_0001.JPG"), { ...SONY, make: "FUJIFILM", model: "X-T4", lens: "XF16-80mmF4 R OIS WR Lens-Edition" });
  // A name too long for the narrow details column, and one too long for the viewer's header beside its controls.
  writeJpegs(path.join(lib, "Named"), "NAMED_CEREMONY", 1, { width: 1200, height: 800 });
  writeJpegs(path.join(lib, "Named"), "NAMED_AT_THE_EVENING_CEREMONY", 1, { width: 2000, height: 3000 });
  host = await startHost({ distDir });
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
  await browser?.close();
  await host?.close();
  rmSync(base, { recursive: true, force: true });
});

const card = (name) => page.locator(".cv-card", { hasText: name });

/** Focuses the photo's card (the grid scrolls it into view) and opens it with Enter. */
async function view(name) {
  await card(name).click();
  await page.keyboard.press("Enter");
  await page.locator(".cv-viewer-overlay").waitFor();
}

async function closeViewer() {
  if (await page.locator(".cv-viewer-overlay").count()) {
    await page.keyboard.press("Escape");
    await page.locator(".cv-viewer-overlay").waitFor({ state: "detached" });
  }
}

/** Opens Lib or one of its subfolders: from the folder tree when it is shown, else by the crumbs and the chips. */
async function openFolder(name) {
  await closeViewer();
  const row = (n) => page.locator(".cv-tree__row", { hasText: n }).first();
  if (await page.locator(".cv-tree").count()) {
    // A tree shown anew loads the open folder's ancestors first: until it marks that folder, Lib's children may
    // still be on their way, and its chevron would fold it instead.
    await page.locator(".cv-tree__row.is-current").first().waitFor();
    if (name !== "Lib" && (await row(name).count()) === 0) await row("Lib").locator(".cv-tree__chevron").click();
    await row(name).click();
  } else {
    const up = page.locator(".cv-crumb__link", { hasText: "Lib" });
    if (await up.count()) await up.click();
    else if (name === "Lib") await page.getByRole("button", { name: "Projects" }).click(), await page.locator(".cv-home__open", { hasText: "Lib" }).click();
    await page.locator(".cv-crumb__current", { hasText: "Lib" }).waitFor();
    if (name !== "Lib") await page.locator(".cv-folder", { hasText: name }).dblclick();
  }
  await page.locator(".cv-crumb__current", { hasText: name }).waitFor();
  await page.locator(".cv-card").first().waitFor();
}

const TOGGLES = { en: ["Show or hide folders", "Show or hide details"], uk: ["Показати чи сховати папки", "Показати чи сховати деталі"] };

/** Shows or hides both side panels with the header's toggles, named in the page's language. */
async function setPanels(open, language = "en") {
  for (const label of TOGGLES[language]) {
    const toggle = page.getByRole("button", { name: label, exact: true }).first();
    if ((await toggle.getAttribute("aria-pressed")) !== String(open)) await toggle.click();
    assert.equal(await toggle.getAttribute("aria-pressed"), String(open));
  }
}

/** Chooses the page's language in the settings, named in that language. */
async function setLanguage(name) {
  await page.locator("button[aria-label='Settings'], button[aria-label='Налаштування']").first().click();
  await page.getByRole("tab", { name }).click();
  await page.keyboard.press("Escape");
  await page.locator(".cv-settings-popover").waitFor({ state: "detached" });
}

/** Waits until layout has settled: no animation runs and two frames have passed. */
async function settled() {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

/**
 * The rectangle in which an image's pixels are drawn, its frame and its natural size. For object-fit: contain the
 * photo is scaled into the content box and centred; otherwise it fills the element's box.
 */
function drawnIn(img, frameSelector) {
  const r = img.getBoundingClientRect();
  const frame = (frameSelector ? img.closest(frameSelector) : img.parentElement).getBoundingClientRect();
  const nw = img.naturalWidth;
  const nh = img.naturalHeight;
  let drawn = { left: r.left, top: r.top, width: r.width, height: r.height };
  if (getComputedStyle(img).objectFit === "contain") {
    const s = Math.min(r.width / nw, r.height / nh);
    drawn = { left: r.left + (r.width - nw * s) / 2, top: r.top + (r.height - nh * s) / 2, width: nw * s, height: nh * s };
  }
  const box = (b) => ({ left: b.left, top: b.top, width: b.width, height: b.height });
  return { drawn, frame: box(frame), natural: { width: nw, height: nh } };
}

/** The drawn photo lies inside its frame, at the aspect the user should see, filling the frame one way. */
function assertContained(m, aspect, what, { fills = m.frame } = {}) {
  const { drawn, frame, natural } = m;
  const at = `${what}: drawn ${JSON.stringify(drawn)} in ${JSON.stringify(frame)}`;
  assert.ok(Math.abs(natural.height * aspect - natural.width) <= Math.max(1.5, natural.width * 0.004), `${what}: the image is ${natural.width}×${natural.height}`);
  assert.ok(drawn.left >= frame.left - 1 && drawn.top >= frame.top - 1, at);
  assert.ok(drawn.left + drawn.width <= frame.left + frame.width + 1 && drawn.top + drawn.height <= frame.top + frame.height + 1, at);
  // The shorter side is within a pixel of what the longer side and the aspect make of it.
  const off = aspect >= 1 ? drawn.height - drawn.width / aspect : drawn.width - drawn.height * aspect;
  assert.ok(Math.abs(off) <= 1, `${at}: aspect ${drawn.width / drawn.height}, not ${aspect}`);
  assert.ok(drawn.width >= fills.width - 2 || drawn.height >= fills.height - 2, `${at}: it does not fill ${JSON.stringify(fills)}`);
}

const overlap = (a, b) => a.left < b.left + b.width - 0.5 && b.left < a.left + a.width - 0.5 && a.top < b.top + b.height - 0.5 && b.top < a.top + a.height - 0.5;

/** Every image of the visible cards, once loaded, measured against its thumbnail area. */
async function measureCards() {
  // Cards ask for their pictures once in view: those the grid keeps ready above and below have none yet.
  await page.waitForFunction(() => {
    const view = document.querySelector(".cv-grid").getBoundingClientRect();
    const imgs = [...document.querySelectorAll(".cv-card")]
      .filter((c) => {
        const r = c.getBoundingClientRect();
        return r.bottom > view.top && r.top < view.bottom;
      })
      .map((c) => c.querySelector(".cv-card__thumb > img"));
    return imgs.length > 0 && imgs.every((i) => i && i.complete && i.naturalWidth > 0);
  });
  await settled();
  return page.$$eval(
    ".cv-card",
    (cards, fn) => {
      const drawn = new Function(`return ${fn}`)();
      const view = document.querySelector(".cv-grid").getBoundingClientRect();
      return cards
        .filter((c) => {
          const r = c.getBoundingClientRect();
          return r.bottom > view.top && r.top < view.bottom;
        })
        .map((c) => ({ name: c.querySelector(".cv-card__name").textContent, ...drawn(c.querySelector(".cv-card__thumb > img"), ".cv-card__thumb") }));
    },
    drawnIn.toString(),
  );
}

describe("what is drawn", () => {
  it("lays grid rows under each other after folders with and without subfolders, opens each at its top, and a click picks the card under it", async () => {
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const panels of PANELS) {
        await openFolder("Lib");
        await setPanels(panels);
        // Down at the end of the folder, so that a folder opened next has to start at its top.
        // (Without the tree the chips are the way in, and they sit at the top.)
        if (panels) await page.locator(".cv-grid").evaluate((g) => g.scrollTo(0, g.scrollHeight));
        for (const folder of ["Shapes", "Lib", "Turned"]) {
          await openFolder(folder);
          await settled();
          const at = `${folder} at ${size.width}×${size.height}, panels ${panels ? "open" : "closed"}`;
          const layout = await page.evaluate(() => {
            const grid = document.querySelector(".cv-grid");
            const rows = [...document.querySelectorAll(".cv-grid__row")].map((r) => {
              const b = r.getBoundingClientRect();
              // A row is as tall as what it holds: the chips' block or its tallest card.
              const bottom = Math.max(b.top, ...[...r.children].map((c) => c.getBoundingClientRect().bottom));
              return { head: r.classList.contains("cv-grid__head"), top: b.top, bottom };
            });
            return { scrollTop: grid.scrollTop, rows: rows.sort((a, b) => a.top - b.top) };
          });
          assert.equal(layout.scrollTop, 0, `${at}: opened scrolled to ${layout.scrollTop}`);
          for (let i = 1; i < layout.rows.length; i++)
            assert.ok(layout.rows[i].top >= layout.rows[i - 1].bottom - 0.5, `${at}: row ${i} at ${layout.rows[i].top} overlaps the one above ending at ${layout.rows[i - 1].bottom}`);
          assert.equal(layout.rows[0].head, folder === "Lib", at);

          // A click on the middle of a card's picture focuses that very card.
          for (const which of [0, 1]) {
            const target = page.locator(".cv-card").nth(which);
            const name = await target.locator(".cv-card__name").textContent();
            const box = await target.locator(".cv-card__thumb").boundingBox();
            await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
            assert.deepEqual(await page.locator(".cv-card.is-focused .cv-card__name").allTextContents(), [name], at);
          }
        }
      }
    }
  });

  it("contains every shape and every orientation in the grid's cards and the details panel", async () => {
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const panels of PANELS) {
        await setPanels(panels);
        for (const folder of ["Shapes", "Turned"]) {
          await openFolder(folder);
          const at = `${folder} at ${size.width}×${size.height}, panels ${panels ? "open" : "closed"}`;
          const cards = await measureCards();
          assert.ok(cards.length >= (folder === "Shapes" ? SHAPES.length : 4), `${at}: ${cards.length} cards in view`);
          for (const c of cards) assertContained(c, ASPECT.get(c.name), `${at}, card ${c.name}`);
          if (!panels) continue;
          // The details panel's preview of each photo in view.
          for (const c of cards) {
            await card(c.name).click();
            await page.waitForFunction((n) => {
              const img = document.querySelector(".cv-inspector__preview > img");
              return document.querySelector(".cv-inspector__title")?.textContent === n && img?.complete && img.naturalWidth > 0;
            }, c.name);
            await settled();
            const m = await page.$eval(".cv-inspector__preview > img", (img, fn) => new Function(`return ${fn}`)()(img, ".cv-inspector__preview"), drawnIn.toString());
            assertContained(m, ASPECT.get(c.name), `${at}, details of ${c.name}`);
          }
        }
      }
    }
  });

  it("gives a turned photo's size as shown and breaks camera, lens and file names at blanks only", async () => {
    await page.setViewportSize(SIZES[0]);
    await setPanels(true);
    const value = (row) => page.locator(".cv-inspector__row", { has: page.locator(".cv-inspector__label", { hasText: row }) }).locator(".cv-inspector__value");
    await openFolder("Turned");
    for (const p of ORIENTED.filter((o) => o.width === 1200)) {
      const name = `${p.prefix}_0001.JPG`;
      await card(name).click();
      await page.locator(".cv-inspector__title", { hasText: name }).waitFor();
      const [w, h] = p.orientation >= 5 ? [p.height, p.width] : [p.width, p.height];
      await value("Dimensions").filter({ hasText: new RegExp(`^${w} × ${h} · `) }).waitFor();
    }

    await openFolder("Named");
    for (const [photo, row, text] of [
      ["NAMED_0001.JPG", "Camera", "FUJIFILM X-T4"],
      ["NAMED_0001.JPG", "Lens", "XF16-80mmF4 R OIS WR Lens-Edition"],
      ["NAMED_CEREMONY_0001.JPG", "Files", "NAMED_CEREMONY_0001.JPG"],
    ]) {
      await card(photo).click();
      await value(row).filter({ hasText: text }).waitFor();
      // Each word's glyphs lie on one line; the name as a whole may take more than one.
      const lines = await value(row).evaluate((el) => {
        const range = document.createRange();
        const spots = [];
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode())
          for (let i = 0; i < n.textContent.length; i++) {
            range.setStart(n, i);
            range.setEnd(n, i + 1);
            spots.push({ char: n.textContent[i], top: Math.round(range.getBoundingClientRect().top) });
          }
        const words = [];
        let word = [];
        for (const s of [...spots, { char: " " }]) {
          if (s.char === " ") {
            if (word.length) words.push({ text: word.map((c) => c.char).join(""), tops: [...new Set(word.map((c) => c.top))] });
            word = [];
          } else word.push(s);
        }
        return { words, all: new Set(spots.map((s) => s.top)).size };
      });
      for (const word of lines.words) assert.equal(word.tops.length, 1, `${row}: "${word.text}" broken over lines ${word.tops}`);
      if (row === "Lens") assert.ok(lines.all > 1, "the lens's name is long enough to wrap in the panel");
    }
  });

  /** Views each photo of the folder in turn and checks it lies whole in the stage; `names` filters them. */
  async function viewEach(folder, keep) {
    const failures = [];
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const panels of PANELS) {
        await setPanels(panels);
        await openFolder(folder);
        const names = (await page.locator(".cv-card__name").allTextContents()).filter(keep);
        for (const name of names) {
          await view(name);
          const at = `${name} in the viewer at ${size.width}×${size.height}, panels ${panels ? "open" : "closed"}`;
          await page
            .waitForFunction((n) => {
              const img = document.querySelector(".cv-viewer-image");
              return document.querySelector(".cv-viewer-filename")?.textContent === n && img?.complete && img.naturalWidth > 0;
            }, name)
            .catch(async (e) => {
              const seen = await page.evaluate(() => {
                const img = document.querySelector(".cv-viewer-image");
                return { name: document.querySelector(".cv-viewer-filename")?.textContent, src: img?.src, complete: img?.complete, natural: img && [img.naturalWidth, img.naturalHeight], style: img?.style.cssText };
              });
              throw new Error(`${at}: the viewer never showed it (${e.message}): ${JSON.stringify(seen)}`);
            });
          await settled();
          const m = await page.$eval(".cv-viewer-image", (img, fn) => new Function(`return ${fn}`)()(img, ".cv-viewer-stage"), drawnIn.toString());
          const layout = await page.evaluate(() => {
            const r = (s) => document.querySelector(s)?.getBoundingClientRect();
            return { stage: r(".cv-viewer-stage"), strip: r(".cv-viewer-filmstrip"), header: r(".cv-viewer-header") };
          });
          assert.ok(layout.stage.top >= layout.header.bottom - 0.5 && layout.stage.bottom <= layout.strip.top + 0.5, at);
          // The box is 85% of the stage, at most 1400 by 900 pixels: the photo fills it one way.
          const fills = { width: Math.min(m.frame.width * 0.85, 1400), height: Math.min(m.frame.height * 0.85, 900) };
          try {
            assertContained(m, ASPECT.get(name), at, { fills });
          } catch (e) {
            failures.push(e.message);
          }
          await page.keyboard.press("Escape");
          await page.locator(".cv-viewer-overlay").waitFor({ state: "detached" });
        }
      }
    }
    assert.deepEqual(failures, []);
  }

  it("fits landscape, portrait, square and panorama photos whole in the viewer's stage", () => viewEach("Shapes", () => true));
  it("fits every Exif orientation, below and above the preview bound, whole in the viewer's stage", () =>
    viewEach("Turned", () => true),
  );

  it("fits a photo with a pending quarter turn in the stage, turned", async () => {
    await page.setViewportSize(SIZES[0]);
    await setPanels(true);
    await openFolder("Shapes");
    await card("LAND_0001.JPG").click();
    await page.keyboard.press("r");
    await page.waitForFunction(() => document.querySelector(".cv-card[title^='LAND_0001.JPG'] .cv-card__thumb > img")?.style.transform.includes("rotate(90deg)"));
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await view("LAND_0001.JPG");
      await page.waitForFunction(() => {
        const img = document.querySelector(".cv-viewer-image");
        return img?.complete && img.naturalWidth > 0;
      });
      await settled();
      const m = await page.$eval(".cv-viewer-image", (img, fn) => new Function(`return ${fn}`)()(img, ".cv-viewer-stage"), drawnIn.toString());
      // Turned a quarter, the 3:2 photo stands 2:3; its bounding box is what the user sees.
      const turned = { ...m, natural: { width: m.natural.height, height: m.natural.width } };
      assertContained(turned, 2000 / 3000, `turned photo at ${size.width}×${size.height}`, { fills: { width: m.frame.width * 0.85, height: m.frame.height * 0.85 } });
      await page.keyboard.press("Escape");
      await page.locator(".cv-viewer-overlay").waitFor({ state: "detached" });
    }
    await card("LAND_0001.JPG").click();
    await page.keyboard.press("Shift+r");
    await page.waitForFunction(() => !document.querySelector(".cv-card[title^='LAND_0001.JPG'] .cv-card__thumb > img")?.style.transform);
  });

  it("draws a turned square, landscape and portrait photo as large as its card, list row and filmstrip slot allow", async () => {
    await page.setViewportSize(SIZES[0]);
    await setPanels(false);
    await openFolder("Shapes");
    const turned = ["LAND_0001.JPG", "PORT_0001.JPG", "SQUARE_0001.JPG"];
    for (const name of turned) {
      await card(name).click();
      await page.keyboard.press("r");
      await page.waitForFunction((n) => document.querySelector(`.cv-card[title^='${n}'] .cv-card__thumb > img`)?.style.transform.includes("rotate(90deg)"), name);
    }
    // Turned a quarter, a photo stands with its sides swapped: what the user sees lies whole in the card's box at the
    // turned aspect, touching two opposite sides of it.
    await measureCards();
    for (const name of turned) {
      const m = await card(name)
        .locator(".cv-card__thumb > img")
        .evaluate((img) => {
          // Before its turn the element is as wide as its turned box is high; contain fits the picture in that.
          const r = img.getBoundingClientRect();
          const f = img.closest(".cv-card__thumb").getBoundingClientRect();
          const s = Math.min(r.height / img.naturalWidth, r.width / img.naturalHeight);
          const width = img.naturalHeight * s;
          const height = img.naturalWidth * s;
          return {
            drawn: { left: r.left + (r.width - width) / 2, top: r.top + (r.height - height) / 2, width, height },
            frame: { left: f.left, top: f.top, width: f.width, height: f.height },
            natural: { width: img.naturalHeight, height: img.naturalWidth },
          };
        });
      assertContained(m, 1 / ASPECT.get(name), `card of turned ${name}`);
    }
    await view("LAND_0001.JPG");
    for (const name of turned) {
      const slot = `.cv-filmstrip__slot[aria-label='${name}'] img`;
      await page.waitForFunction((sel) => {
        const img = document.querySelector(sel);
        return img?.complete && img.naturalWidth > 0;
      }, slot);
      await settled();
      // The slot's picture covers it: turned, its box is the slot's inner box, swapped into place.
      const m = await page.$eval(slot, (img) => {
        const r = img.getBoundingClientRect();
        const slot = img.parentElement;
        const b = slot.getBoundingClientRect();
        const f = { left: b.left + slot.clientLeft, top: b.top + slot.clientTop, width: slot.clientWidth, height: slot.clientHeight };
        return { r: { left: r.left, top: r.top, width: r.width, height: r.height }, f };
      });
      for (const k of ["left", "top", "width", "height"]) assert.ok(Math.abs(m.r[k] - m.f[k]) <= 1.5, `filmstrip slot of turned ${name}: ${JSON.stringify(m)}`);
    }
    await closeViewer();
    for (const name of turned) {
      await card(name).click();
      await page.keyboard.press("Shift+r");
      await page.waitForFunction((n) => !document.querySelector(`.cv-card[title^='${n}'] .cv-card__thumb > img`)?.style.transform, name);
    }
  });

  it("shows the grid's picture of a photo at once, whole, while its preview is on its way, and then the preview", async () => {
    await page.setViewportSize(SIZES[0]);
    await setPanels(true);
    await openFolder("Shapes");
    await measureCards();
    // The backend is slow to answer previews, as while an analysis runs: the preview is held until released.
    const held = [];
    let release;
    const asked = new Promise((r) => (release = r));
    await page.route("**/corvane/preview/**", (route) => {
      held.push(route);
      release();
    });
    try {
      await view("PORT_0001.JPG");
      await asked;
      await page.waitForFunction(() => {
        const img = document.querySelector(".cv-viewer-stand-in");
        return img?.complete && img.naturalWidth > 0 && img.style.width !== "";
      });
      await settled();
      const m = await page.$eval(".cv-viewer-stand-in", (img, fn) => new Function(`return ${fn}`)()(img, ".cv-viewer-stage"), drawnIn.toString());
      const fills = { width: Math.min(m.frame.width * 0.85, 1400), height: Math.min(m.frame.height * 0.85, 900) };
      assertContained(m, ASPECT.get("PORT_0001.JPG"), "the grid's picture while the preview is held", { fills });
      assert.ok(await showsWhole(page.locator(".cv-viewer-stand-in")), "the grid's picture is covered");
      for (const route of held.splice(0)) await route.continue();
      await page.locator(".cv-viewer-stand-in").waitFor({ state: "detached" });
      await page.waitForFunction(() => {
        const img = document.querySelector(".cv-viewer-image");
        return img?.complete && img.naturalWidth > 0 && img.style.opacity !== "0" && img.src.includes("/corvane/preview/");
      });
    } finally {
      await page.unroute("**/corvane/preview/**");
      for (const route of held) await route.continue();
      await closeViewer();
    }
  });

  it("keeps the viewer's name readable beside its counter, controls and close button, shows the rating given by key, is opaque and covers the browser's header", async () => {
    const LONG = "NAMED_AT_THE_EVENING_CEREMONY_0001.JPG";
    const DECISIONS = { en: ["Pick", "Reject", "Unreviewed"], uk: ["Вибрати", "Відхилити", "Не переглянуто"] };
    await openFolder("Named");
    const look = async (size, panels, language) => {
      await page.setViewportSize(size);
      await setPanels(panels, language);
      await view(LONG);
      const at = `${size.width}×${size.height}, panels ${panels ? "open" : "closed"}, ${language}`;
      await page.keyboard.press("3");
      await page.waitForFunction(() => document.querySelectorAll(".cv-viewer-header .cv-cull__star.is-lit").length === 3);
      await settled();
      const m = await page.evaluate(() => {
        const r = (s) => {
          const b = document.querySelector(s)?.getBoundingClientRect();
          return b && { left: b.left, top: b.top, width: b.width, height: b.height };
        };
        const header = document.querySelector(".cv-browser__header");
        const live = [...header.querySelectorAll("button")].filter((b) => {
          const x = b.getBoundingClientRect();
          const hit = document.elementFromPoint(x.left + x.width / 2, x.top + x.height / 2);
          return x.width > 0 && hit !== null && b.contains(hit);
        });
        // Where each glyph of the name is drawn, and whether the name's box lets it show.
        const name = document.querySelector(".cv-viewer-filename");
        const box = name.getBoundingClientRect();
        const range = document.createRange();
        const glyphs = [];
        const walker = document.createTreeWalker(name, NodeFilter.SHOW_TEXT);
        for (let text = walker.nextNode(); text; text = walker.nextNode()) {
          const shown = text.parentElement.getBoundingClientRect();
          for (let i = 0; i < text.textContent.length; i++) {
            range.setStart(text, i);
            range.setEnd(text, i + 1);
            const g = range.getBoundingClientRect();
            glyphs.push({ char: text.textContent[i], whole: g.width > 0 && g.left >= box.left - 0.5 && g.right <= Math.min(box.right, shown.right) + 0.5 });
          }
        }
        return {
          header: r(".cv-viewer-header"),
          name: r(".cv-viewer-filename"),
          text: name.textContent,
          glyphs,
          counter: r(".cv-viewer-counter"),
          bar: r(".cv-viewer-header .cv-cull"),
          stars: r(".cv-viewer-header .cv-cull__stars"),
          turns: r(".cv-viewer-header .cv-cull__turns"),
          close: r(".cv-viewer-close-btn"),
          overlayBg: getComputedStyle(document.querySelector(".cv-viewer-overlay")).backgroundColor,
          viewing: document.querySelector(".cv-browser").classList.contains("cv-browser--viewing"),
          inert: header.inert,
          live: live.map((b) => b.getAttribute("aria-label") ?? b.textContent),
        };
      });
      const parts = { name: m.name, counter: m.counter, bar: m.bar, close: m.close };
      for (const [name, b] of Object.entries(parts)) {
        assert.ok(b.left >= m.header.left - 0.5 && b.left + b.width <= m.header.left + m.header.width + 0.5, `${at}: ${name} leaves the header`);
      }
      for (const [a, b] of [["name", "counter"], ["counter", "bar"], ["counter", "close"], ["bar", "close"]])
        assert.ok(!overlap(parts[a], parts[b]), `${at}: ${a} ${JSON.stringify(parts[a])} overlaps ${b} ${JSON.stringify(parts[b])}`);
      // The name may be cut in its middle, never at its start or its frame number and extension.
      assert.equal(m.text, LONG, at);
      const shown = m.glyphs.map((g) => (g.whole ? g.char : "·")).join("");
      assert.ok(m.glyphs.slice(0, 8).every((g) => g.whole), `${at}: the name's start is hidden: ${shown}`);
      assert.ok(m.glyphs.slice(-8).every((g) => g.whole), `${at}: the name's end is hidden: ${shown}`);
      assert.ok(m.close.width >= 27.5 && m.close.height >= 27.5, `${at}: close button ${m.close.width}×${m.close.height}`);
      assert.ok(m.stars && m.stars.width > 0 && m.turns && m.turns.width > 0, `${at}: stars and turns hidden`);
      for (const decision of DECISIONS[language]) {
        const tab = page.locator(".cv-viewer-header").getByRole("tab", { name: decision, exact: true });
        assert.ok(await showsWhole(tab), `${at}: ${decision} is not drawn`);
      }
      assert.match(m.overlayBg, /^rgb\(\d+, \d+, \d+\)$/, `${at}: overlay background ${m.overlayBg} lets the browser show through`);
      assert.ok(m.viewing && m.inert, `${at}: the browser's header stays live beside the viewer`);
      assert.deepEqual(m.live, [], `${at}: header controls reachable: ${m.live}`);
      await page.keyboard.press("0");
      await page.waitForFunction(() => document.querySelectorAll(".cv-viewer-header .cv-cull__star.is-lit").length === 0);
      await page.keyboard.press("Escape");
      await page.locator(".cv-viewer-overlay").waitFor({ state: "detached" });
    };
    for (const size of SIZES) for (const panels of PANELS) await look(size, panels, "en");
    await setLanguage("Українська");
    try {
      for (const panels of PANELS) await look(SIZES[0], panels, "uk");
    } finally {
      await closeViewer();
      await setLanguage("English");
    }
  });

  it("names the computer's disk once above two folders on it, each removed from its own row", async () => {
    await page.setViewportSize(SIZES[0]);
    await openFolder("Lib");
    await setPanels(true);
    const other = path.join(base, "Other");
    writeJpegs(other, "OTHER", 1, { width: 300, height: 200 });
    await page.getByRole("button", { name: "Projects" }).click();
    await dropFolder(page, other);
    await page.locator(".cv-crumb__current", { hasText: "Other" }).waitFor();
    const tree = () =>
      page.$$eval(".cv-tree__root", (blocks) =>
        blocks.map((b) => ({ heading: b.querySelector(".cv-tree__volume").textContent, roots: [...b.querySelectorAll("[role=tree] > li > .cv-tree__row .cv-tree__name")].map((n) => n.textContent) })),
      );
    assert.deepEqual(await tree(), [{ heading: "This Computer", roots: ["Lib", "Other"] }]);
    await page.locator(".cv-tree__row", { hasText: "Lib" }).first().click();
    await page.locator(".cv-crumb__current", { hasText: "Lib" }).waitFor();
    const row = page.locator(".cv-tree__row", { hasText: "Other" });
    await row.hover();
    const remove = row.getByRole("button", { name: "Remove from library: Other" });
    assert.ok(await showsWhole(remove), "the root's remove button is not drawn on its row");
    await remove.click();
    await row.waitFor({ state: "detached" });
    assert.deepEqual(await tree(), [{ heading: "This Computer", roots: ["Lib"] }]);
  });

  it("counts Picked, Rejected and Unreviewed in the status bar and filters by them", async () => {
    await page.setViewportSize(SIZES[0]);
    await setPanels(true);
    await openFolder("Shapes");
    const counter = (name) => page.locator(".cv-browser__status").getByRole("button", { name: new RegExp(`^${name} \\d+$`) });
    await card("LAND_0001.JPG").click();
    await page.keyboard.press("p");
    await card("PORT_0001.JPG").click();
    await page.keyboard.press("x");
    // Both decisions travel to the backend in turn: wait for the last one to be counted.
    await counter("Picked").filter({ hasText: "Picked 1" }).waitFor();
    await counter("Rejected").filter({ hasText: "Rejected 1" }).waitFor();
    assert.deepEqual(
      await page.locator(".cv-browser__counter").allTextContents(),
      ["Picked 1", "Rejected 1", `Unreviewed ${SHAPES.length - 2}`],
    );
    const names = () => page.locator(".cv-card__name").allTextContents();
    await counter("Picked").click();
    assert.equal(await counter("Picked").getAttribute("aria-pressed"), "true");
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 1);
    assert.deepEqual(await names(), ["LAND_0001.JPG"]);
    await counter("Rejected").click();
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 2);
    assert.deepEqual((await names()).sort(), ["LAND_0001.JPG", "PORT_0001.JPG"]);
    await counter("Picked").click();
    await counter("Rejected").click();
    assert.equal(await counter("Picked").getAttribute("aria-pressed"), "false");
    await page.waitForFunction((n) => document.querySelectorAll(".cv-card").length === n, SHAPES.length);
    for (const name of ["LAND_0001.JPG", "PORT_0001.JPG"]) {
      await card(name).click();
      await page.keyboard.press("u");
    }
    await page.locator(".cv-browser__counter", { hasText: `Unreviewed ${SHAPES.length}` }).waitFor();
  });

  it("shows why the folder chooser, the file manager, the default app and a video did not open", async () => {
    const refuse = (cmd, message) =>
      page.route(`**/invoke/${cmd}`, (route) =>
        route.fulfill({ status: 422, contentType: "application/json", body: JSON.stringify({ code: "INVALID_INPUT", message, details: null }) }),
      );
    await refuse("browse_folder", "No folder can be looked at here");
    await refuse("library_reveal", "No file manager answered");
    await refuse("library_open_default", "No application opens this file");
    try {
      await openFolder("Shapes");
      await page.locator(".cv-browser__right").getByRole("button", { name: "Add folder" }).click();
      const sheet = page.getByRole("dialog", { name: "Choose folder" });
      await sheet.getByRole("textbox").press("Enter");
      // Said in the page's words; the backend's own text follows in small print.
      const alert = sheet.getByRole("alert").filter({ hasText: "That could not be done with what is chosen." });
      await alert.locator("small", { hasText: "No folder can be looked at here" }).waitFor();
      await sheet.getByRole("button", { name: "Cancel" }).click();
      await sheet.waitFor({ state: "detached" });
      for (const [item, message] of [
        ["Show in File Manager", "No file manager answered"],
        ["Open in Default App", "No application opens this file"],
      ]) {
        await card("SQUARE_0001.JPG").click({ button: "right" });
        await page.getByRole("menuitem", { name: new RegExp(`^${item}$`, "i") }).click();
        const said = page.locator(".cv-browser__note", { hasText: "That did not work: That could not be done with what is chosen." });
        await said.locator("small", { hasText: message }).waitFor();
      }
      await page.getByRole("button", { name: "Projects" }).click();
      await page.getByRole("button", { name: "Choose folder" }).click();
      await sheet.getByRole("textbox").press("Enter");
      await sheet.getByRole("alert").filter({ hasText: "That could not be done with what is chosen." }).locator("small", { hasText: "No folder can be looked at here" }).waitFor();
      await page.keyboard.press("Escape");
      await sheet.waitFor({ state: "detached" });
    } finally {
      await page.unrouteAll();
    }
  });

  it("keeps the home view alive with a stored recent entry no date can show, presses the details toggle only with a folder open, names the version and serves the favicon", async () => {
    await page.setViewportSize(SIZES[0]);
    await page.evaluate(() =>
      localStorage.setItem(
        "corvane-browser-recent",
        JSON.stringify([{ path: "/nowhere/Broken", openedAt: 1e300, files: 3 }, { path: "/nowhere/Fine", openedAt: Date.UTC(2026, 0, 2), files: 2 }]),
      ),
    );
    await page.evaluate(() => localStorage.setItem("corvane-browser-reopen-last", "false"));
    await page.reload();
    await page.locator(".cv-home__drop").waitFor();
    assert.equal(await page.locator(".cv-crash").count(), 0);
    assert.deepEqual(await page.locator(".cv-home__name").allTextContents(), ["Fine"]);
    const details = page.getByRole("button", { name: "Show or hide details", exact: true });
    assert.equal(await details.getAttribute("aria-pressed"), "false");
    await page.getByRole("button", { name: "Settings" }).click();
    await page.locator(".cv-settings-popover", { hasText: /Version \d+\.\d+\.\d+/ }).waitFor();
    await page.keyboard.press("Escape");
    const icon = await page.evaluate(async () => {
      const res = await fetch("/favicon.ico");
      return { status: res.status, bytes: (await res.arrayBuffer()).byteLength };
    });
    assert.equal(icon.status, 200);
    assert.ok(icon.bytes > 0);
  });
});
