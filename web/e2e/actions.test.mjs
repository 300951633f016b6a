// End-to-end: acting on the library browser's entries by hand — clicks, keys, the context menu, the page clipboard,
// dragging, the move and copy dialog — in Debian's Chromium against the real `corvane --serve`. Every test works on
// folders of its own, written to disk for it, and checks the files on disk, not only the screen.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterEach, beforeEach, describe, it } from "node:test";
import { launch } from "./browser.mjs";
import { startHost } from "./host.mjs";
import { writeJpegs } from "./photos.mjs";

/** Photos in the transfers that are stopped part-way. */
const TRANSFERRED = 1000;

const here = path.dirname(new URL(import.meta.url).pathname);
const distDir = path.resolve(here, "../dist");

let base;
let host;
let browser;
let page;
let invoked;
let answered;
/** Checks run after every answer, each until it holds. */
let onAnswer;

beforeEach(async () => {
  base = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-actions-"));
  host = await startHost({ distDir });
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(30_000);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  // Every command the page sends, with its arguments, in order.
  invoked = [];
  answered = [];
  onAnswer = [];
  const command = (r) => /\/invoke\/([a-z_]+)$/.exec(new URL(r.url()).pathname)?.[1];
  page.on("request", (r) => command(r) && invoked.push({ cmd: command(r), args: JSON.parse(r.postData() || "{}") }));
  page.on("requestfinished", (r) => {
    if (!command(r)) return;
    answered.push(command(r));
    for (const check of [...onAnswer]) check();
  });
});
afterEach(async () => {
  await browser?.close();
  browser = undefined;
  await host?.close();
  host = undefined;
  rmSync(base, { recursive: true, force: true });
});

const jpgs = (dir) => (existsSync(dir) ? readdirSync(dir).filter((n) => n.endsWith(".JPG")).sort() : []);
const hashOf = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");
/** Name → content hash of every photo in the folders given. */
const hashes = (...dirs) => {
  const out = new Map();
  for (const d of dirs) for (const n of jpgs(d)) out.set(`${path.basename(d)}/${n}`, hashOf(path.join(d, n)));
  return out;
};

/** Adds `folder` as a library root by dropping it on the home view, as a file manager does, and opens it. */
async function openRoot(folder) {
  await page.goto(host.url);
  await page.locator(".cv-home__drop").evaluate((el, uri) => {
    const data = new DataTransfer();
    data.setData("text/uri-list", uri);
    for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
  }, new URL(`file://${folder}`).href);
  await page.locator(".cv-crumb__current", { hasText: path.basename(folder) }).waitFor();
}

const card = (name) => page.locator(".cv-card", { hasText: name });
const chip = (name) => page.locator(".cv-folder", { hasText: name });
const selectedNames = () => page.locator(".cv-card.is-selected .cv-card__name").allTextContents();
const focusedName = () => page.locator(".cv-card.is-focused .cv-card__name, .cv-folder.is-focused .cv-folder__name").allTextContents();
const toast = (text) => page.locator(".cv-toast", { hasText: text });
const note = (text) => page.locator(".cv-browser__note", { hasText: text });
const dialog = () => page.getByRole("dialog");

/** Chooses the page's language in the settings, named in that language, as a photographer does. */
async function chooseLanguage(name) {
  await page.locator("button[aria-label='Settings'], button[aria-label='Налаштування']").first().click();
  await page.getByRole("tab", { name }).click();
  await page.keyboard.press("Escape");
  await page.locator(".cv-settings-popover").waitFor({ state: "detached" });
}

/** An HTML drag from one element onto another, carrying what the page's own drag start puts in. */
async function drag(from, to, { alt = false } = {}) {
  const target = await to.elementHandle();
  await from.evaluate(
    (src, [dst, altKey]) => {
      const data = new DataTransfer();
      src.dispatchEvent(new DragEvent("dragstart", { bubbles: true, cancelable: true, dataTransfer: data }));
      for (const type of ["dragenter", "dragover", "drop"]) {
        dst.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data, altKey }));
      }
      src.dispatchEvent(new DragEvent("dragend", { bubbles: true, dataTransfer: data }));
    },
    [target, alt],
  );
}

/** The first half of a drag: it starts on `from` and rests over `to`, where it stays until `dropHere` or `leave`. */
async function dragOver(from, to) {
  const target = await to.elementHandle();
  await from.evaluate((src, dst) => {
    window.__drag = new DataTransfer();
    src.dispatchEvent(new DragEvent("dragstart", { bubbles: true, cancelable: true, dataTransfer: window.__drag }));
    for (const type of ["dragenter", "dragover"]) dst.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: window.__drag }));
  }, target);
}
const dropHere = (to) => to.evaluate((dst) => dst.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: window.__drag })));
const leave = (el) => el.evaluate((dst) => dst.dispatchEvent(new DragEvent("dragleave", { bubbles: true, dataTransfer: window.__drag })));

const isUndo = (cmd) => cmd === "library_undo_operation" || cmd === "review_undo_decision";
/** Resolves once `n` answers to the commands `which` takes have come back from the backend. */
function answersOf(which, n) {
  return new Promise((resolve) => {
    const check = () => {
      if (answered.filter(which).length < n) return;
      onAnswer = onAnswer.filter((c) => c !== check);
      resolve();
    };
    onAnswer.push(check);
    check();
  });
}
/** Ctrl+Z, then waits until the backend has answered that undo: only then are its files where they go. */
async function undoOnce() {
  const before = answered.filter(isUndo).length;
  await page.keyboard.press("Control+z");
  await answersOf(isUndo, before + 1);
  assert.equal(answered.filter(isUndo).length, before + 1, "one undo was answered");
}

/** Waits until the operation's toast is shown and the listing has caught up. */
async function done(text) {
  await toast(text).waitFor();
  await page.locator(".cv-browser__spinner").waitFor({ state: "detached" });
}

describe("browser actions", () => {
  it("picks with Shift and Ctrl clicks, walks the grid with the arrows and selects all; keys rest while a menu is open", async () => {
    const root = path.join(base, "Pick");
    writeJpegs(root, "P", 7);
    mkdirSync(path.join(root, "A"));
    mkdirSync(path.join(root, "B"));
    await openRoot(root);
    await card("P_0007.JPG").waitFor();

    await card("P_0002.JPG").click();
    await card("P_0005.JPG").click({ modifiers: ["Shift"] });
    assert.deepEqual(await selectedNames(), ["P_0002.JPG", "P_0003.JPG", "P_0004.JPG", "P_0005.JPG"]);
    await page.getByText("4 of 7 selected").waitFor();
    await card("P_0003.JPG").click({ modifiers: ["Control"] });
    assert.deepEqual(await selectedNames(), ["P_0002.JPG", "P_0004.JPG", "P_0005.JPG"]);
    // The anchor moved to the Ctrl-clicked file: Shift extends from there.
    await card("P_0001.JPG").click({ modifiers: ["Shift"] });
    assert.deepEqual(await selectedNames(), ["P_0001.JPG", "P_0002.JPG", "P_0003.JPG"]);

    // Ctrl-clicking a second file while the first is merely focused selects both.
    await card("P_0006.JPG").click();
    assert.deepEqual(await selectedNames(), []);
    await card("P_0004.JPG").click({ modifiers: ["Control"] });
    assert.deepEqual(await selectedNames(), ["P_0004.JPG", "P_0006.JPG"]);
    // Shift-clicking a folder never selects a range.
    await chip("B").click({ modifiers: ["Shift"] });
    assert.deepEqual(await selectedNames(), []);
    assert.deepEqual(await focusedName(), ["B"]);

    // The arrow walk across the folder chips and the file rows.
    await page.keyboard.press("Escape");
    assert.deepEqual(await focusedName(), []);
    const columns = await page.locator(".cv-grid__row:not(.cv-grid__head)").first().locator(".cv-card").count();
    assert.ok(columns >= 2 && columns < 7, `columns: ${columns}`);
    const walk = [
      ["ArrowDown", "A"],
      ["ArrowRight", "B"],
      ["ArrowDown", "P_0001.JPG"],
      ["ArrowDown", `P_000${1 + columns}.JPG`],
      ["ArrowUp", "P_0001.JPG"],
      ["ArrowUp", "B"],
      ["ArrowUp", "B"],
      ["ArrowLeft", "A"],
      ["ArrowLeft", "A"],
    ];
    for (const [key, expected] of walk) {
      await page.keyboard.press(key);
      assert.deepEqual(await focusedName(), [expected], `after ${key}`);
    }
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Shift+ArrowRight");
    await page.keyboard.press("Shift+ArrowRight");
    assert.deepEqual(await selectedNames(), ["P_0001.JPG", "P_0002.JPG", "P_0003.JPG"]);

    await page.keyboard.press("Control+a");
    assert.equal((await selectedNames()).length, 7);
    await page.keyboard.press("Escape");

    // While the context menu is open the browser's keys reach nothing.
    await card("P_0003.JPG").click({ button: "right" });
    await page.getByRole("menu").waitFor();
    for (const key of ["Control+a", "ArrowRight", "Shift+ArrowRight", "p"]) await page.keyboard.press(key);
    assert.deepEqual(await selectedNames(), []);
    assert.deepEqual(await focusedName(), ["P_0003.JPG"]);
    assert.equal(invoked.filter((c) => c.cmd === "review_set_decision").length, 0);
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    await page.keyboard.press("Control+a");
    assert.equal((await selectedNames()).length, 7);
  });

  it("copies and moves with the page clipboard by its rules, and Ctrl+Z takes everything back newest first", async () => {
    const root = path.join(base, "Clip");
    writeJpegs(root, "C", 4);
    writeJpegs(path.join(root, "Sub"), "S", 1);
    mkdirSync(path.join(root, "Dest"));
    const before = hashes(root, path.join(root, "Sub"));
    await openRoot(root);
    await card("C_0004.JPG").waitFor();

    // A decision first, so that the stack interleaves a decision with the operations after it.
    await card("C_0003.JPG").click();
    await page.keyboard.press("p");
    await page.waitForFunction(() => document.querySelector(".cv-card[title^='C_0003.JPG'] [aria-label='Picked']"));

    // A folder on the clipboard: Ctrl+V says it is not copied, Alt+Ctrl+V moves it and empties the clipboard.
    await chip("Sub").click();
    await page.keyboard.press("Control+c");
    await note("1 item copied: Ctrl+V pastes a copy, Alt+Ctrl+V moves it here").waitFor();
    await chip("Dest").dblclick();
    await page.locator(".cv-crumb__current", { hasText: "Dest" }).waitFor();
    await page.keyboard.press("Control+v");
    await note("Folders are not copied: Alt+Ctrl+V moves them here").waitFor();
    assert.ok(!existsSync(path.join(root, "Dest", "Sub")));
    await page.keyboard.press("Control+Alt+v");
    await done("“Sub” moved to “Dest”");
    assert.deepEqual(jpgs(path.join(root, "Dest", "Sub")), ["S_0001.JPG"]);
    const pastes = invoked.length;
    await page.keyboard.press("Control+v");
    await page.keyboard.press("Control+Alt+v");
    assert.equal(invoked.slice(pastes).filter((c) => c.cmd.startsWith("library_m") || c.cmd === "library_copy").length, 0);

    // Photos copied in one folder paste into another: the clipboard outlives opening folders.
    await page.keyboard.press("Control+ArrowUp");
    await card("C_0001.JPG").click();
    await card("C_0002.JPG").click({ modifiers: ["Shift"] });
    await page.keyboard.press("Control+c");
    await note("2 items copied: Ctrl+V pastes copies, Alt+Ctrl+V moves them here").waitFor();
    await page.locator(".cv-tree__row", { hasText: "Dest" }).click();
    await page.locator(".cv-crumb__current", { hasText: "Dest" }).waitFor();
    await page.keyboard.press("Control+v");
    await done("2 copied to “Dest”");
    assert.deepEqual(jpgs(path.join(root, "Dest")), ["C_0001.JPG", "C_0002.JPG"]);
    // Moving the same photos here finds their names taken: the moved ones get numbers, nothing is replaced.
    await page.keyboard.press("Control+Alt+v");
    await done("2 moved to “Dest”");
    assert.equal(jpgs(path.join(root, "Dest")).length, 4);
    assert.deepEqual(jpgs(root), ["C_0003.JPG", "C_0004.JPG"]);

    // Ctrl+Z: the move, then the copy, then the folder move, then the decision.
    const undo = async (n) => {
      await page.keyboard.press("Control+z");
      // The files are back once the backend has answered the n-th undo.
      await answersOf(isUndo, n);
      assert.equal(answered.filter(isUndo).length, n);
    };
    await undo(1);
    assert.deepEqual(jpgs(root), ["C_0001.JPG", "C_0002.JPG", "C_0003.JPG", "C_0004.JPG"]);
    assert.deepEqual(jpgs(path.join(root, "Dest")), ["C_0001.JPG", "C_0002.JPG"]);
    await undo(2);
    assert.deepEqual(jpgs(path.join(root, "Dest")), []);
    await undo(3);
    assert.ok(!existsSync(path.join(root, "Dest", "Sub")));
    assert.deepEqual(jpgs(path.join(root, "Sub")), ["S_0001.JPG"]);
    await undo(4);
    const order = invoked.filter((c) => c.cmd === "library_undo_operation" || c.cmd === "review_undo_decision").map((c) => c.cmd);
    assert.deepEqual(order, ["library_undo_operation", "library_undo_operation", "library_undo_operation", "review_undo_decision"]);
    const scope = await host.backend.invoke("library_scope", { path: root, create: false });
    const items = await host.backend.invoke("review_items", { sessionId: scope.session_id });
    assert.ok(items.every((i) => i.decision === "unreviewed"), JSON.stringify(items.map((i) => i.decision)));
    assert.deepEqual(hashes(root, path.join(root, "Sub")), before);
  });

  it("keeps the clipboard through a Move Here left unconfirmed, pastes once for a held Ctrl+V, and follows a renamed folder", async () => {
    const root = path.join(base, "Keep");
    writeJpegs(root, "K", 51);
    writeJpegs(path.join(root, "Sub"), "S", 1);
    mkdirSync(path.join(root, "Dest"));
    await openRoot(root);
    await card("K_0001.JPG").waitFor();
    await card("K_0001.JPG").click();
    await page.keyboard.press("Control+a");
    await page.keyboard.press("Control+c");
    await note("51 items copied").waitFor();
    await chip("Dest").dblclick();
    await page.locator(".cv-crumb__current", { hasText: "Dest" }).waitFor();

    // Alt+Ctrl+V of 51 photos asks first; cancelling the question keeps the clipboard.
    await page.keyboard.press("Control+Alt+v");
    await dialog().getByText("Move 51 files to “Dest”?").waitFor();
    await page.keyboard.press("Escape");
    await dialog().waitFor({ state: "detached" });
    // Ctrl+V held past its first paste: the key's repeats paste nothing more.
    await page.keyboard.down("Control");
    await page.keyboard.down("v");
    await done("51 copied to “Dest”");
    await page.keyboard.down("v");
    await page.keyboard.up("v");
    await page.keyboard.up("Control");
    assert.equal(jpgs(path.join(root, "Dest")).length, 51);
    // While a question is open the toast of the copy lies under its backdrop: its Undo cannot be clicked.
    await page.keyboard.press("Control+Alt+v");
    await dialog().getByText("Move 51 files to “Dest”?").waitFor();
    const reachable = await toast("51 copied to “Dest”")
      .getByRole("button", { name: "Undo" })
      .evaluate((button) => {
        const r = button.getBoundingClientRect();
        return button.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
      });
    assert.equal(reachable, false);
    await page.keyboard.press("Escape");
    await dialog().waitFor({ state: "detached" });

    // A folder on the clipboard that is renamed afterwards is moved under its new name.
    await page.keyboard.press("Control+ArrowUp");
    await chip("Sub").click();
    await page.keyboard.press("Control+c");
    await note("1 item copied").waitFor();
    await chip("Sub").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename" }).click();
    const editor = page.locator(".cv-folder input");
    await editor.fill("Sub2");
    await editor.press("Enter");
    await done("Renamed to “Sub2”");
    await chip("Dest").dblclick();
    await page.locator(".cv-crumb__current", { hasText: "Dest" }).waitFor();
    await page.keyboard.press("Control+Alt+v");
    await done("“Sub2” moved to “Dest”");
    assert.deepEqual(jpgs(path.join(root, "Dest", "Sub2")), ["S_0001.JPG"]);
    assert.equal(invoked.filter((c) => c.cmd === "library_copy").length, 1);
    assert.equal(jpgs(path.join(root, "Dest")).length, 51);
  });

  it("asks before a drop of 51 photos, moves and trashes from the context menu's selection, and undoes each", async () => {
    const root = path.join(base, "Many");
    writeJpegs(root, "M", 51);
    mkdirSync(path.join(root, "Target"));
    const before = hashes(root);
    await openRoot(root);
    await card("M_0001.JPG").waitFor();
    await card("M_0001.JPG").click();
    await page.keyboard.press("Control+a");
    await page.getByText("51 of 51 selected").waitFor();

    await drag(card("M_0001.JPG"), chip("Target"));
    await dialog().getByText("Move 51 files to “Target”?").waitFor();
    // Keys rest while the question is open; Enter answers with the focused button, here Cancel.
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Escape");
    await dialog().waitFor({ state: "detached" });
    await page.getByText("51 of 51 selected").waitFor();
    await drag(card("M_0001.JPG"), chip("Target"));
    await dialog().getByRole("button", { name: "Cancel" }).focus();
    await page.keyboard.press("Enter");
    await dialog().waitFor({ state: "detached" });
    assert.equal(jpgs(path.join(root, "Target")).length, 0);
    assert.equal(invoked.filter((c) => c.cmd === "library_move").length, 0);

    await drag(card("M_0001.JPG"), chip("Target"));
    await dialog().getByRole("button", { name: "Move" }).click();
    await done("51 moved to “Target”");
    assert.equal(jpgs(path.join(root, "Target")).length, 51);
    await page.keyboard.press("Control+z");
    await page.getByText("52 items").waitFor();
    assert.equal(jpgs(root).length, 51);

    // Alt copies, without asking, only what is dragged: a file outside the selection goes alone.
    await card("M_0006.JPG").click();
    await drag(card("M_0008.JPG"), chip("Target"), { alt: true });
    await done("1 copied to “Target”");
    assert.deepEqual(jpgs(path.join(root, "Target")), ["M_0008.JPG"]);
    assert.equal(jpgs(root).length, 51);

    // The context menu acts on the selection it was opened on.
    await card("M_0002.JPG").click();
    await card("M_0003.JPG").click({ modifiers: ["Shift"] });
    await card("M_0003.JPG").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Move to…" }).click();
    await dialog().getByText("Move 2 to…").waitFor();
    // The list shows once the whole walk has finished.
    await dialog().getByRole("option", { name: "Target" }).waitFor();
    const offered = await dialog().getByRole("option").allTextContents();
    assert.deepEqual(offered, ["Many", "Target"]);
    assert.equal(await dialog().getByRole("option", { name: "Many" }).getAttribute("aria-disabled"), "true");
    await dialog().getByRole("option", { name: "Target" }).click();
    await dialog().getByRole("button", { name: "Move" }).click();
    await done("2 moved to “Target”");
    assert.deepEqual(jpgs(path.join(root, "Target")), ["M_0002.JPG", "M_0003.JPG", "M_0008.JPG"]);

    await card("M_0004.JPG").click();
    await card("M_0005.JPG").click({ modifiers: ["Control"] });
    await card("M_0005.JPG").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Move to Trash" }).click();
    await dialog().getByText("Move 2 to the Trash?").waitFor();
    await page.keyboard.press("Enter");
    await done("2 moved to the Trash");
    assert.ok(!jpgs(root).includes("M_0004.JPG") && !jpgs(root).includes("M_0005.JPG"));

    for (const left of [49, 51]) {
      await undoOnce();
      assert.equal(jpgs(root).length, left);
    }
    await undoOnce();
    assert.deepEqual(jpgs(path.join(root, "Target")), []);
    assert.deepEqual(hashes(root), before);
  });

  it("moves the selection to the Trash with Delete or Backspace after the question Ctrl+Delete asks, never from a text field", async () => {
    const root = path.join(base, "Keys");
    writeJpegs(root, "K", 3, { width: 160, height: 120 });
    await openRoot(root);
    await card("K_0003.JPG").waitFor();
    await card("K_0001.JPG").click();
    for (const key of ["Delete", "Backspace", "Control+Delete"]) {
      await page.keyboard.press(key);
      await dialog().getByText("Move 1 to the Trash?").waitFor();
      await dialog().getByRole("button", { name: "Move to Trash" }).waitFor();
      await page.keyboard.press("Escape");
      await dialog().waitFor({ state: "detached" });
    }
    assert.equal(jpgs(root).length, 3, "a question left unanswered trashes nothing");
    // The same question in Ukrainian.
    await chooseLanguage("Українська");
    await card("K_0001.JPG").click();
    await page.keyboard.press("Backspace");
    await dialog().getByText("Перемістити 1 в Кошик?").waitFor();
    await dialog().getByRole("button", { name: "Перемістити в Кошик" }).waitFor();
    await page.keyboard.press("Escape");
    await dialog().waitFor({ state: "detached" });
    await chooseLanguage("English");
    await card("K_0001.JPG").click();

    // In the search field the keys edit its text: no question, and the selection stays where it was.
    const field = page.getByRole("searchbox", { name: "Search" });
    await field.fill("K_00");
    for (const key of ["Backspace", "Home", "Delete"]) await field.press(key);
    assert.equal(await field.inputValue(), "_0");
    assert.equal(await dialog().count(), 0, "a key in the search field asked to trash");
    await field.fill("");
    assert.deepEqual(jpgs(root), ["K_0001.JPG", "K_0002.JPG", "K_0003.JPG"]);

    await card("K_0001.JPG").click();
    await card("K_0002.JPG").click({ modifiers: ["Control"] });
    await page.keyboard.press("Backspace");
    await dialog().getByText("Move 2 to the Trash?").waitFor();
    await page.keyboard.press("Enter");
    await done("2 moved to the Trash");
    assert.deepEqual(jpgs(root), ["K_0003.JPG"]);
    await card("K_0003.JPG").click();
    await page.keyboard.press("Delete");
    await dialog().getByText("Move 1 to the Trash?").waitFor();
    await dialog().getByRole("button", { name: "Move to Trash" }).click();
    await done("1 moved to the Trash");
    assert.deepEqual(jpgs(root), []);
  });

  it("asks once when a moved folder meets one of its name, sends the move again with keep-both, and undoes it", async () => {
    const root = path.join(base, "Clash");
    writeJpegs(path.join(root, "Day"), "D", 2);
    writeJpegs(path.join(root, "Target", "Day"), "T", 1);
    await openRoot(root);
    await chip("Target").waitFor();

    await drag(chip("Day"), chip("Target"));
    await dialog().getByText("“Target” already has a folder “Day”").waitFor();
    assert.equal(await dialog().getByRole("radio", { name: /Merge/ }).isChecked(), true);
    await dialog().getByText("Keep both").click();
    await dialog().getByRole("button", { name: "Move" }).click();
    await done("“Day 2” moved to “Target”");
    assert.equal(await dialog().count(), 0);
    const moves = invoked.filter((c) => c.cmd === "library_move_folder").map((c) => c.args);
    assert.deepEqual(moves, [
      { path: path.join(root, "Day"), target: path.join(root, "Target") },
      { path: path.join(root, "Day"), target: path.join(root, "Target"), clash: "keep_both" },
    ]);
    assert.deepEqual(jpgs(path.join(root, "Target", "Day 2")), ["D_0001.JPG", "D_0002.JPG"]);
    assert.deepEqual(jpgs(path.join(root, "Target", "Day")), ["T_0001.JPG"]);

    await page.keyboard.press("Control+z");
    await note("Undone").waitFor();
    await chip("Day").waitFor();
    assert.deepEqual(jpgs(path.join(root, "Day")), ["D_0001.JPG", "D_0002.JPG"]);
    assert.ok(!existsSync(path.join(root, "Target", "Day 2")));
  });

  it("stops a large copy and a large move half-way: the copies are whole, and no photo is lost", async () => {
    // A local transfer of a thousand photos can be over before a loaded machine's page has drawn its Stop button,
    // and a Stop pressed at its first step can come before any photo went: this backend waits after the 990th file
    // until Stop comes, and Stop is pressed once the line shows that file.
    const held = TRANSFERRED - 10;
    await host.close();
    host = await startHost({ distDir, env: { CORVANE_TEST_TRANSFER_HOLD_AT: String(held) } });
    const root = path.join(base, "Large");
    writeJpegs(root, "L", TRANSFERRED, { width: 320, height: 240 });
    mkdirSync(path.join(root, "Copies"));
    mkdirSync(path.join(root, "Moved"));
    const before = hashes(root);
    await openRoot(root);
    await card("L_0001.JPG").waitFor();

    const transfer = async (menuItem, folder, kind, command) => {
      await card("L_0001.JPG").click();
      await page.keyboard.press("Control+a");
      await card("L_0001.JPG").click({ button: "right" });
      const all = TRANSFERRED.toLocaleString("en-US");
      await page.getByText(`${all} of ${all} selected`).waitFor();
      await page.getByRole("menuitem", { name: menuItem }).click();
      // The Stop button is pressed the moment the transfer line shows the file the backend waits after.
      await page.evaluate(
        ([kind, at]) => {
          const watch = new MutationObserver(() => {
            const line = document.querySelector(".cv-browser__transfer");
            if (!line || !line.textContent.includes(`${kind} ${at} of`)) return;
            watch.disconnect();
            line.querySelector("button").click();
          });
          watch.observe(document.body, { childList: true, subtree: true, characterData: true });
        },
        [kind, held.toLocaleString("en-US")],
      );
      const answered = page.waitForResponse((r) => r.url().includes(`/invoke/${command}`));
      await dialog().getByRole("option", { name: folder }).dblclick();
      // The transfer is over, and the next one may start, once the backend has answered it; the folder is read
      // again after that, which with a thousand photos on a loaded machine can take a while.
      await answered;
      await page.locator(".cv-browser__transfer").waitFor({ state: "detached" });
    };

    await transfer("Copy to…", "Copies", "Copying", "library_copy");
    const copied = await toast(/copied to “Copies” · stopped/).textContent();
    const count = Number(/^([\d,]+)/.exec(copied)[1].replace(/,/g, ""));
    assert.ok(count >= held && count < TRANSFERRED, copied);
    const copies = hashes(path.join(root, "Copies"));
    assert.equal(copies.size, count);
    for (const [name, hash] of copies) assert.equal(hash, before.get(`Large/${path.basename(name)}`), name);
    assert.equal(readdirSync(path.join(root, "Copies")).length, count, "no partial or hidden files are left behind");

    await transfer("Move to…", "Moved", "Moving", "library_move");
    const moved = await toast(/moved to “Moved” · stopped/).textContent();
    const movedCount = Number(/^([\d,]+)/.exec(moved)[1].replace(/,/g, ""));
    assert.ok(movedCount >= held && movedCount < TRANSFERRED, moved);
    const after = new Map([...hashes(root), ...hashes(path.join(root, "Moved"))].map(([k, v]) => [path.basename(k), v]));
    assert.deepEqual(after, new Map([...before].map(([k, v]) => [path.basename(k), v])));
    assert.equal(jpgs(path.join(root, "Moved")).length, movedCount);

    await undoOnce();
    assert.equal(jpgs(root).length, TRANSFERRED);
    await undoOnce();
    assert.deepEqual(jpgs(path.join(root, "Copies")), []);
    assert.deepEqual(jpgs(path.join(root, "Moved")), []);
    assert.deepEqual(hashes(root), before);
  });

  it("opens a folder under a resting drag, drops on tree rows, creates and renames folders in place, and undoes all", async () => {
    const root = path.join(base, "Tree");
    writeJpegs(root, "T", 3);
    writeJpegs(path.join(root, "Outer", "Inner"), "I", 1);
    writeJpegs(path.join(root, "Other", "Deep"), "D", 1);
    const before = hashes(root, path.join(root, "Outer", "Inner"));
    await openRoot(root);
    await card("T_0003.JPG").waitFor();
    const row = (name) => page.locator(".cv-tree__row", { hasText: new RegExp(`^${name}$`) });
    await row("Tree").locator(".cv-tree__chevron").click();
    await row("Outer").waitFor();

    // A drag that moves on before 700 ms opens nothing; one that rests opens the folder under it.
    await dragOver(card("T_0001.JPG"), row("Other"));
    await leave(row("Other"));
    await page.waitForTimeout(900);
    assert.equal(await row("Deep").count(), 0);
    await dragOver(card("T_0001.JPG"), row("Outer"));
    await row("Inner").waitFor();
    assert.ok(await row("Outer").evaluate((el) => el.classList.contains("is-drop-target")));
    await dropHere(row("Inner"));
    await done("1 moved to “Inner”");
    assert.deepEqual(jpgs(path.join(root, "Outer", "Inner")), ["I_0001.JPG", "T_0001.JPG"]);
    // Photos dropped on the open folder's own row stay where they are: by the time the next command (the new
    // folder below) is answered, the page has long handled the drop and sent no move for it.
    const moves = invoked.filter((c) => c.cmd === "library_move").length;
    await drag(card("T_0002.JPG"), row("Tree"));

    // Shift+Ctrl+N names a new folder in the grid.
    await page.keyboard.press("Control+Shift+N");
    const editor = page.locator(".cv-folder.is-new input");
    await editor.fill("Fresh");
    await editor.press("Enter");
    await done("Folder “Fresh” created");
    assert.ok(existsSync(path.join(root, "Fresh")));
    assert.equal(invoked.filter((c) => c.cmd === "library_move").length, moves);

    // Renaming the open folder's parent in the tree keeps the open folder open under its new path.
    await row("Inner").click();
    await page.locator(".cv-crumb__current", { hasText: "Inner" }).waitFor();
    await row("Outer").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename" }).click();
    const renaming = page.locator(".cv-tree input");
    await renaming.fill("Renamed");
    await renaming.press("Enter");
    await done("Renamed to “Renamed”");
    await page.locator(".cv-crumb__link", { hasText: "Renamed" }).waitFor();
    await page.locator(".cv-crumb__current", { hasText: "Inner" }).waitFor();
    assert.deepEqual(jpgs(path.join(root, "Renamed", "Inner")), ["I_0001.JPG", "T_0001.JPG"]);

    // Ctrl+Z, newest first: the rename (the open folder follows back), the new folder, the move.
    await undoOnce();
    await page.locator(".cv-crumb__link", { hasText: "Outer" }).waitFor();
    await page.locator(".cv-crumb__current", { hasText: "Inner" }).waitFor();
    assert.ok(existsSync(path.join(root, "Outer", "Inner")));
    await undoOnce();
    assert.ok(!existsSync(path.join(root, "Fresh")));
    await undoOnce();
    assert.deepEqual(hashes(root, path.join(root, "Outer", "Inner")), before);
  });
});
