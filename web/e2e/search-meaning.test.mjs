// End-to-end: search by meaning once a model pack is installed, in Debian's Chromium against `corvane --serve`.
// The pack is the tests' tiny pair of towers (libs/ai/tests/make_tiny_towers.py): the image tower maps a photo's
// average colour to its vector and the text tower a word to the vector given here, so which photo a word finds, and
// in what order, follows from the colours alone. The photos are plain-colour PNGs written here, exact to the byte.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import zlib from "node:zlib";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { dropFolder, showsWhole } from "./screen.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const TOWERS = path.resolve(here, "../../libs/ai/tests/make_tiny_towers.py");
// Debian's own interpreter, where python3-onnx and python3-numpy are installed (as the C++ tests use it).
const PYTHON = process.env.CORVANE_PYTHON ?? "/usr/bin/python3";

// Red against green and blue: a red photo's normalised channel means point along (1, -1, -1), the direction both
// words take. The more green a red photo holds, the further it turns from that direction: the cosines are about
// 1.000 (wall), 0.982 (door) and 0.962 (roof), all within the five hundredths below the best that a meaning search
// keeps; green and blue point away and are never found by meaning.
const RED = [1, -1, -1, 0];
const SPEC = {
  model_id: "tiny-colours",
  dim: 4,
  seq_len: 16,
  image_size: 16,
  words: { scarlet: RED, crimson: RED },
  colour: [
    [1, 0, 0, 0],
    [0, 1, 0, 0],
    [0, 0, 1, 0],
  ],
};
const PHOTOS = {
  "wall.png": [230, 20, 20],
  "door.png": [230, 60, 20],
  // Its name holds a word that the text tower also knows: found both ways.
  "crimson-roof.png": [230, 75, 20],
  "leaf.png": [20, 230, 20],
  "sea.png": [20, 20, 230],
};

/** A PNG of one colour: eight-bit RGB rows, each behind its "no filter" byte, deflated into one IDAT chunk. */
function plainPng([r, g, b], width = 48, height = 32) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "latin1");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

let scratch;
let shoot;
let dataHome;
let host;
let browser;
let page;

before(() => {
  scratch = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-meaning-"));
  // The backend takes the first pack folder under its models directory that opens.
  dataHome = path.join(scratch, "data");
  execFileSync(PYTHON, [TOWERS, path.join(dataHome, "com.corvane.desktop", "models", SPEC.model_id), JSON.stringify(SPEC)], {
    stdio: ["ignore", "ignore", "pipe"],
    timeout: 60_000,
  });
  shoot = path.join(scratch, "Colours");
  mkdirSync(shoot);
  for (const [name, rgb] of Object.entries(PHOTOS)) writeFileSync(path.join(shoot, name), plainPng(rgb));
  writeFileSync(path.join(shoot, "torn.png"), plainPng([128, 128, 128]).subarray(0, 40));
});
after(() => rmSync(scratch, { recursive: true, force: true }));
afterEach(async () => {
  await browser?.close();
  await host?.close();
});

const field = () => page.getByRole("searchbox", { name: "Search in this folder" });
const cardNames = () => page.locator(".cv-card .cv-card__name").allTextContents();
const hints = () => page.locator(".cv-browser__search-hint").allTextContents();

/** The card's thumbnail has loaded and its drawn pixels lie inside the card's thumbnail box. */
async function thumbnailWhole(card) {
  const img = card.locator(".cv-card__thumb img");
  await img.evaluate((el) => (el.complete && el.naturalWidth > 0) || new Promise((resolve) => el.addEventListener("load", resolve, { once: true })));
  return img.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const box = el.closest(".cv-card__thumb").getBoundingClientRect();
    let d = r;
    if (getComputedStyle(el).objectFit === "contain") {
      const s = Math.min(r.width / el.naturalWidth, r.height / el.naturalHeight);
      d = { left: r.left + (r.width - el.naturalWidth * s) / 2, top: r.top + (r.height - el.naturalHeight * s) / 2, width: el.naturalWidth * s, height: el.naturalHeight * s };
    }
    return d.width > 0 && d.left >= box.left - 1 && d.top >= box.top - 1 && d.left + d.width <= box.right + 1 && d.top + d.height <= box.bottom + 1;
  });
}

/** Types the query and waits for both of its searches to be answered, then for the grid to show `want` in order. */
async function search(query, want) {
  const answered = (cmd) => page.waitForResponse((r) => r.url().includes(`/invoke/${cmd}`) && JSON.parse(r.request().postData() || "{}").text === query);
  const both = Promise.all([answered("search_words"), answered("search_meaning")]);
  await field().fill(query);
  for (const r of await both) assert.equal(r.status(), 200, `${query}: ${r.url()}`);
  // Waited for on screen; on a timeout the comparison below says what the grid showed instead.
  await page
    .waitForFunction((names) => JSON.stringify([...document.querySelectorAll(".cv-card .cv-card__name")].map((e) => e.textContent)) === JSON.stringify(names), want, { timeout: 30_000 })
    .catch(() => {});
  assert.deepEqual(await cardNames(), want, query);
}

describe("search by meaning with an installed pack", () => {
  it("ranks the photos by what the words mean, says how much of the folder it covers, and adds what names match", async () => {
    host = await startHost({ distDir, env: { XDG_DATA_HOME: dataHome } });
    browser = await launch();
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    page.setDefaultTimeout(60_000);
    page.on("pageerror", (e) => console.error("page error:", e.message));
    await page.goto(host.url);
    const analysed = page.waitForResponse((r) => r.url().includes("/invoke/review_analyze"));
    await dropFolder(page, shoot);
    await page.locator(".cv-card").first().waitFor();
    assert.equal((await analysed).status(), 200);
    await page.locator(".cv-browser__status").getByText(/^Analyzing/).waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 6);

    // Only the meaning ranks these: the reddest photo first, then the ones that turn towards green; the torn file has
    // no vector, so the search says that five of the six photos are covered, and nothing says meaning is off.
    const coverage = "Search by meaning: 5 of 6 photos ready";
    await search("scarlet", ["wall.png", "door.png", "crimson-roof.png"]);
    assert.deepEqual(await hints(), [coverage], "the coverage is the only hint: meaning is on");
    assert.ok(await showsWhole(page.locator(".cv-browser__search-hint", { hasText: coverage })), "the coverage hint is readable in the status bar");
    const first = page.locator(".cv-card").first();
    assert.ok(await showsWhole(first.locator(".cv-card__name")), "the first card's name is readable");
    assert.ok(await thumbnailWhole(first), "the first card's photo lies whole in its box");

    const cases = [
      // The same meaning, and one photo's name holds the word: found both ways, it comes before the others.
      ["crimson", ["crimson-roof.png", "wall.png", "door.png"]],
      // A word the text tower does not know means nothing; the name alone finds the photo.
      ["leaf", ["leaf.png"]],
      // A name that holds only one of the words is not kept: the meaning of the whole text decides.
      ["sea scarlet", ["wall.png", "door.png", "crimson-roof.png"]],
    ];
    for (const [query, want] of cases) {
      await search(query, want);
      assert.deepEqual(await hints(), [coverage], query);
    }

    // Two letters are too few for meaning: only names are matched, and no coverage is told.
    await field().fill("se");
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 1);
    assert.deepEqual(await cardNames(), ["sea.png"]);
    assert.deepEqual(await hints(), []);

    await field().fill("");
    await page.waitForFunction(() => document.querySelectorAll(".cv-card").length === 6);
    assert.deepEqual(await hints(), []);
  });
});
