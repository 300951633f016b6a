// End-to-end: the search model pack fetched, checked and installed by the real backend from a model server that this
// test runs on loopback, with an index signed by Debian's minisign, while the search shows each step beside a query
// that needs it; once the pack is ready, a query by meaning finds the photo of that colour.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { after, afterEach, before, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { dropFolder, showsWhole } from "./screen.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");
const TOWERS = path.resolve(here, "../../libs/ai/tests/make_tiny_towers.py");
const MINISIGN = process.env.CORVANE_MINISIGN ?? "/usr/bin/minisign";
const FFMPEG = process.env.CORVANE_FFMPEG ?? "ffmpeg";
const MODEL = "tiny-clip";
// The notice is padded so that the download has megabytes to count; the server stops half-way through it.
const NOTICE_BYTES = 6_000_000;
const HELD_AT = 3_000_000;

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const run = (file, args) => execFileSync(file, args, { stdio: ["ignore", "pipe", "pipe"], timeout: 120_000 });

/** A promise with its resolver, for a step the test lets happen. */
function gate() {
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  return { opened, open };
}

/**
 * A tiny but real pack as a model server offers it: its towers made by python3-onnx, the archives and the index
 * naming each file with its size and digest, and the index's minisign signature as Base64 of the signature file.
 */
function makePack(dir) {
  const towers = path.join(dir, "towers");
  const spec = {
    model_id: MODEL,
    dim: 4,
    seq_len: 64,
    image_size: 16,
    words: { red: [1, -1, -1, 0], green: [-1, 1, -1, 0], blue: [-1, -1, 1, 0] },
    colour: [
      [1, 0, 0, 0],
      [0, 1, 0, 0],
      [0, 0, 1, 0],
    ],
    text_output: "embedding",
    image_output: "embedding",
  };
  run("/usr/bin/python3", [TOWERS, towers, JSON.stringify(spec)]);
  const work = path.join(dir, "served");
  mkdirSync(work, { recursive: true });
  const tarGz = (name) => {
    const out = path.join(work, name);
    run("tar", ["-czf", out, "-C", towers, `${name}.onnx`]);
    return readFileSync(out);
  };
  const tokenizer = readFileSync(path.join(towers, "tokenizer.json"));
  const manifest = readFileSync(path.join(towers, "manifest.json"));
  const notice = Buffer.alloc(NOTICE_BYTES, "Tiny towers for a browser test.\n");
  const files = { manifest, image: tarGz("image"), text: tarGz("text"), tokenizer: gzipSync(tokenizer), notice };
  const installed =
    readFileSync(path.join(towers, "image.onnx")).length + readFileSync(path.join(towers, "text.onnx")).length + tokenizer.length + manifest.length + notice.length;
  const order = ["manifest", "image", "text", "tokenizer", "notice"];
  const index = JSON.stringify({
    format: 1,
    packs: [
      {
        model_id: MODEL,
        min_app: "0.1.0",
        min_macos: "1",
        download_size: order.reduce((n, name) => n + files[name].length, 0),
        installed_size: installed,
        files: order.map((name) => ({ name, url: `files/${MODEL}/${name}`, sha256: sha256(files[name]), size: files[name].length })),
      },
    ],
  });

  const pub = path.join(dir, "key.pub");
  const sec = path.join(dir, "key.sec");
  run(MINISIGN, ["-G", "-W", "-p", pub, "-s", sec]);
  const indexFile = path.join(dir, "index.json");
  writeFileSync(indexFile, index);
  // The installer takes only a signature whose trusted comment names the index file.
  run(MINISIGN, ["-S", "-s", sec, "-m", indexFile, "-x", `${indexFile}.minisig`, "-t", `timestamp:${Math.floor(Date.now() / 1000)}\tfile:index.json`]);
  return {
    files,
    index,
    signature: readFileSync(`${indexFile}.minisig`).toString("base64"),
    publicKey: readFileSync(pub).toString("base64"),
    downloadSize: order.reduce((n, name) => n + files[name].length, 0),
  };
}

/** The model server: it answers the index only once the test lets it, and stops the notice half-way until told. */
async function startModelServer(pack) {
  const index = gate();
  const indexAsked = gate();
  const rest = gate();
  const heldAt = gate();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const send = (status, body) => {
      res.writeHead(status, { "Content-Length": Buffer.byteLength(body) });
      res.end(body);
    };
    if (url.pathname === "/models/index.json") {
      indexAsked.open();
      index.opened.then(() => send(200, pack.index));
      return;
    }
    if (url.pathname === "/models/index.json.sig") return send(200, pack.signature);
    const m = /^\/models\/files\/tiny-clip\/(\w+)$/.exec(url.pathname);
    const bytes = m && pack.files[m[1]];
    if (!bytes) return send(404, "no");
    if (m[1] !== "notice") return send(200, bytes);
    res.writeHead(200, { "Content-Length": bytes.length });
    res.write(bytes.subarray(0, HELD_AT), () => heldAt.open());
    rest.opened.then(() => res.end(bytes.subarray(HELD_AT)));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    indexUrl: `http://127.0.0.1:${server.address().port}/models/index.json`,
    indexAsked: indexAsked.opened,
    releaseIndex: index.open,
    heldAt: heldAt.opened,
    releaseRest: rest.open,
    close: () => {
      index.open();
      rest.open();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

/** One photo of a plain colour per name, as a camera would name them. */
function writeColourPhotos(dir) {
  mkdirSync(dir, { recursive: true });
  const colours = { PHOTO_0001: "red", PHOTO_0002: "green", PHOTO_0003: "blue" };
  for (const [name, colour] of Object.entries(colours))
    run(FFMPEG, ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", `color=c=${colour}:s=160x120`, "-frames:v", "1", "-pix_fmt", "yuvj420p", path.join(dir, `${name}.JPG`)]);
}

let tmp;
let pack;
let models;
let host;
let browser;
let page;

before(() => {
  tmp = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-pack-"));
  pack = makePack(path.join(tmp, "pack"));
  writeColourPhotos(path.join(tmp, "Shoot"));
});
after(() => rmSync(tmp, { recursive: true, force: true }));
afterEach(async () => {
  await browser?.close();
  await host?.close();
  await models?.close();
});

const HINT = ".cv-browser__search-hint";
// The pack's own hints (off, still to come, on its way), not the one saying how much of the folder is embedded.
const PACK_HINT = /Search by meaning (is|comes)/;
const TEXTS = {
  checking: "Search by meaning is getting ready: the app is looking up its model.",
  downloading: /^Search by meaning is getting ready: downloading its model, (\d+) of (\d+) MB \((\d+)%\)\.$/,
  unpacking: "Search by meaning is getting ready: unpacking its model.",
  verifying: "Search by meaning is getting ready: checking the downloaded model.",
  preparing: "Search by meaning is getting ready: starting its model.",
};

describe("the search model pack", () => {
  it("is checked, downloaded, unpacked, verified and started with each step beside the search, then searches by meaning", async () => {
    models = await startModelServer(pack);
    const dataHome = path.join(tmp, "data");
    mkdirSync(dataHome);
    host = await startHost({
      distDir,
      env: {
        XDG_DATA_HOME: dataHome,
        CORVANE_MODEL_INDEX: models.indexUrl,
        CORVANE_MODEL_PUBKEY: pack.publicKey,
        // The steps on the machine take milliseconds: each is held long enough to be painted.
        CORVANE_TEST_PACK_STEP_DELAY_MS: "300",
      },
    });
    browser = await launch();
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    page.setDefaultTimeout(60_000);
    page.on("pageerror", (e) => console.error("page error:", e.message));
    // Every pack status the page hears from the backend, in order.
    await page.addInitScript(() => {
      const Base = window.EventSource;
      window.__packEvents = [];
      window.EventSource = class extends Base {
        constructor(...args) {
          super(...args);
          this.addEventListener("model_pack:progress", (e) => window.__packEvents.push(JSON.parse(e.data)));
        }
      };
    });

    await page.goto(host.url);
    const shoot = path.join(tmp, "Shoot");
    await dropFolder(page, shoot);
    await page.locator(".cv-card").nth(2).waitFor();
    const field = page.getByRole("searchbox", { name: "Search in this folder" });
    await field.fill("red");

    // Every text the hints show from here on, one entry per change.
    await page.evaluate((selector) => {
      window.__hints = [];
      const record = () => {
        const now = [...document.querySelectorAll(selector)].map((e) => e.textContent).join(" | ");
        if (window.__hints.at(-1) !== now) window.__hints.push(now);
      };
      record();
      new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
    }, HINT);

    // Some seconds after its start the backend asks for the index, which the server holds back until the check is
    // on screen. Nothing is found for a colour yet: no photo has a word for it.
    const checking = page.locator(HINT, { hasText: TEXTS.checking });
    await checking.waitFor();
    await models.indexAsked;
    assert.ok(await showsWhole(checking), "the checking hint is readable");
    await page.locator(".cv-browser__empty").getByText("Nothing found for “red”").waitFor();
    assert.equal(await page.locator(".cv-card").count(), 0);
    models.releaseIndex();

    // Half the notice is sent: the download stands with megabytes done of the whole.
    await models.heldAt;
    // The hint stands at the figures of the last step the page heard, at least a megabyte in.
    const last = await page
      .waitForFunction(
        (selector) => {
          const event = window.__packEvents.filter((e) => e.state === "downloading").at(-1);
          if (!event || event.done < 1e6) return null;
          const [done, total, percent] = [Math.floor(event.done / 1e6), Math.floor(event.total / 1e6), Math.floor((event.done * 100) / event.total)];
          const text = `Search by meaning is getting ready: downloading its model, ${done} of ${total} MB (${percent}%).`;
          return [...document.querySelectorAll(selector)].some((e) => e.textContent === text) ? event : null;
        },
        HINT,
        { polling: "raf" },
      )
      .then((handle) => handle.jsonValue());
    const downloading = page.locator(HINT, { hasText: "downloading its model" });
    assert.ok(await showsWhole(downloading), "the download's figures are readable");
    const [done, total, percent] = TEXTS.downloading.exec(await downloading.textContent()).slice(1).map(Number);
    assert.equal(last.total, pack.downloadSize, "the download counts the offer's whole size");
    assert.equal(total, 6);
    assert.ok(done >= 1 && last.done <= pack.downloadSize - NOTICE_BYTES + HELD_AT, `no more is counted than the server has sent: ${last.done}`);
    assert.ok(percent > 0 && percent < 100, `half-way, not ${percent}%`);
    models.releaseRest();

    // Ready: no hint about the pack is left, and the page heard every step in order.
    await page.waitForFunction(
      ({ selector, pattern }) => ![...document.querySelectorAll(selector)].some((e) => new RegExp(pattern).test(e.textContent)),
      { selector: HINT, pattern: PACK_HINT.source },
    );
    const states = (await page.evaluate(() => window.__packEvents.map((e) => e.state))).filter((s, i, all) => s !== all[i - 1]);
    assert.deepEqual(states, ["checking", "downloading", "unpacking", "verifying", "preparing", "ready"]);
    const ready = await page.evaluate(() => window.__packEvents.at(-1));
    assert.deepEqual(ready, { state: "ready", modelId: MODEL });

    // On screen, each step was shown in its order, and after the last one no hint about search by meaning stayed.
    const hints = await page.evaluate(() => window.__hints);
    const wanted = [TEXTS.checking, TEXTS.downloading, TEXTS.unpacking, TEXTS.verifying, TEXTS.preparing];
    let at = 0;
    for (const text of hints) {
      const step = wanted[at];
      if (step && (typeof step === "string" ? text === step : step.test(text))) at++;
    }
    assert.equal(at, wanted.length, `every step was shown in order:\n${hints.join("\n")}`);
    assert.ok(!PACK_HINT.test(hints.at(-1)), `no hint about the pack is left once it is ready:\n${hints.join("\n")}`);
    assert.equal((await host.backend.invoke("model_pack_status")).state, "ready");
    assert.ok(host.backend.log().split("\n").some((l) => l.includes("INFO") && l.includes("Model index") && l.includes(models.indexUrl) && l.includes("environment")), "the log names the index from the environment");
    // The pack landed whole in the data directory the backend was given.
    const [app] = readdirSync(dataHome);
    assert.equal(statSync(path.join(dataHome, app, "models", MODEL, "NOTICE.txt")).size, NOTICE_BYTES);

    // The library is embedded with the new pack; then a search by meaning finds the red photo alone.
    await host.backend.waitForLog(/Embedded photos for search/);
    await field.fill("");
    await field.fill("red");
    await page.waitForFunction(() => {
      const names = [...document.querySelectorAll(".cv-card .cv-card__name")].map((e) => e.textContent);
      return names.length === 1 && names[0] === "PHOTO_0001.JPG";
    });
    assert.ok(await showsWhole(page.locator(".cv-card", { hasText: "PHOTO_0001.JPG" })), "the red photo is on screen");
    assert.equal(await page.locator(HINT, { hasText: "Search by meaning" }).count(), 0, "no hint says search by meaning is off, on its way or partial");
  });
});
