import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { API_OBJECTS, diagnosticsApi, libraryApi, systemApi } from "../src/api/apis";
import { callCommand, toCommandError } from "../src/api/client";
import { COMMAND_INDEX } from "../src/api/commandIndex";
import { setTransport, type Transport } from "../src/api/transport";
import { BY_CODE, BY_KIND, failureText, failureWords } from "../src/i18n/failures";

type Call = { cmd: string; args: Record<string, unknown> };

function recorder(reject?: unknown) {
  const calls: Call[] = [];
  const t: Transport = {
    kind: "loopback",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (reject !== undefined) throw reject;
      return null;
    },
    listen: async () => () => undefined,
    imageUrl: (r) => `/corvane/${r}`,
  };
  setTransport(t);
  return calls;
}

afterEach(() => setTransport(null));

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("API objects", () => {
  it("send every command with exactly the argument keys of the command index", async () => {
    const calls = recorder();
    const sent = new Set<string>();
    for (const [objName, obj] of Object.entries(API_OBJECTS)) {
      for (const [opName, op] of Object.entries(obj)) {
        if (/^on[A-Z]/.test(opName)) continue;
        const before = calls.length;
        const fn = op as (...a: unknown[]) => unknown;
        const arity = Math.max(fn.length, 4);
        const result = fn(...Array.from({ length: arity }, (_, i) => `v${i}`));
        await Promise.resolve(result).catch(() => undefined);
        await flush();
        expect(calls.length, `${objName}.${opName} sent one command`).toBe(before + 1);
        const { cmd, args } = calls[calls.length - 1];
        const entry = COMMAND_INDEX[cmd as keyof typeof COMMAND_INDEX];
        expect(entry, `${objName}.${opName} sends a command of the index (${cmd})`).toBeDefined();
        expect(Object.keys(args), `${objName}.${opName} → ${cmd}`).toEqual(entry.keys);
        sent.add(cmd);
      }
    }
    expect([...sent].sort()).toEqual(Object.keys(COMMAND_INDEX).sort());
    // The index holds the table's rows, each once: a command added to the table or lost from it shows here.
    const table = JSON.parse(readFileSync(resolve(__dirname, "../../apps/desktop/commands.json"), "utf8")) as { sections: { commands: { name: string }[] }[] };
    expect(Object.keys(COMMAND_INDEX)).toEqual(table.sections.flatMap((s) => s.commands.map((c) => c.name)));
  });

  it("leaves out an optional choice the user has not made", async () => {
    const calls = recorder();
    await libraryApi.moveFolder("/a", "/b");
    await libraryApi.moveFolder("/a", "/b", "merge");
    expect(calls.map((c) => c.args)).toEqual([
      { path: "/a", target: "/b" },
      { path: "/a", target: "/b", clash: "merge" },
    ]);
  });

  it("sends an empty shoot id of the session statistics as null", async () => {
    const calls = recorder();
    await systemApi.getSessionStats("");
    expect(calls[0].args).toEqual({ sessionId: null });
  });

  it("swallows a failed error report", async () => {
    recorder("backend gone");
    expect(() => diagnosticsApi.logFrontendError("error", "m", null, null)).not.toThrow();
    await flush();
  });

  it("hands rejections of the direct commands over unchanged", async () => {
    recorder("plain");
    await expect(systemApi.checkPathExists("/x")).rejects.toBe("plain");
  });
});

describe("callCommand errors", () => {
  it.each([
    ["a plain text", "no such command", { code: "INTERNAL_ERROR", message: "no such command", details: '"no such command"' }],
    ["a number", 42, { code: "INTERNAL_ERROR", message: "An unexpected error occurred", details: "42" }],
    ["an object without message", { code: "X" }, { code: "INTERNAL_ERROR", message: "An unexpected error occurred", details: '{"code":"X"}' }],
    [
      "an AppError",
      { code: "NOT_FOUND", message: "Asset with ID 'a' was not found", details: "d" },
      { code: "NOT_FOUND", message: "Asset with ID 'a' was not found", details: "d" },
    ],
  ])("turns %s into a command error", async (_name, rejection, expected) => {
    recorder(rejection);
    await expect(callCommand("library_roots")).rejects.toEqual({ ...expected, command: "library_roots" });
    expect(toCommandError(rejection)).toEqual(expected);
  });
});

describe("what the page says of a failure", () => {
  // The backend's messages are English: a failure the page knows is said in its own words, in its language.
  const pickerFailed = { code: "INTERNAL_ERROR", message: "Failed to open folder picker: No folder dialog is available here", command: "pick_folder" };
  it.each<[string, unknown, "en" | "uk", string | undefined]>([
    ["the folder dialog, in Ukrainian", pickerFailed, "uk", "Тут не вдалося відкрити діалог вибору папки: перетягніть папку на сторінку."],
    ["the folder dialog, in English", pickerFailed, "en", "The folder dialog could not be opened here: drop a folder onto the page instead."],
    ["a full disk", { code: "DISK_FULL", message: "Not enough space at the destination" }, "uk", "Диск заповнено."],
    ["a refusal", { code: "PERMISSION_DENIED", message: "Filesystem I/O error occurred" }, "uk", "Corvane не має дозволу читати чи писати там."],
    ["the catalogue", { code: "DATABASE_ERROR", message: "Database operation failed" }, "en", "The catalog could not be read or written."],
    ["any other code, in the page's words", { code: "INVALID_INPUT", message: "A folder of that name exists" }, "uk", "Це не вдалося зробити з вибраним."],
    ["a failure without a message", { code: "INTERNAL_ERROR", message: "" }, "en", "Something went wrong inside Corvane."],
    ["a kind tells apart failures of one code", { code: "INTERNAL_ERROR", message: "Failed to open: x", kind: "no_application" }, "uk", "На цьому комп’ютері немає програми, що відкриває такі файли."],
    ["a rejection of the host's own text", "The Corvane backend is not connected", "uk", "Сталася помилка."],
  ])("%s", (_name, e, language, text) => expect(failureText(e, language)).toBe(text));

  it("keeps the system's own text apart, for the small print", () => {
    const e = { code: "PERMISSION_DENIED", message: "Filesystem I/O error occurred", details: "Permission denied (os error 13)" };
    expect(failureWords(e, "uk")).toEqual({ text: "Corvane не має дозволу читати чи писати там.", detail: "Permission denied (os error 13)" });
    expect(failureWords({ code: "NOT_FOUND", message: "Path not found: /a" }, "en")).toEqual({ text: "The file or folder is no longer there.", detail: "Path not found: /a" });
    expect(failureWords({ code: "INTERNAL_ERROR", message: "" }, "en")).toEqual({ text: "Something went wrong inside Corvane." });
  });

  // No failure of the backend reaches the Ukrainian page in English: every code and kind has its Ukrainian words.
  it.each([...Object.keys(BY_CODE).map((code) => ({ code })), ...Object.keys(BY_KIND).map((kind) => ({ code: "INTERNAL_ERROR", kind }))])(
    "%o is said in Ukrainian",
    (e) => {
      const uk = failureText({ ...e, message: "Some English text" }, "uk");
      const en = failureText({ ...e, message: "Some English text" }, "en");
      expect(uk).toMatch(/[а-яіїєґ]/i);
      expect(uk.replaceAll("Corvane", "")).not.toMatch(/[A-Za-z]/);
      expect(en).not.toBe(uk);
      expect(en).not.toMatch(/^errors\./);
    },
  );

  it("a folder dialog that failed is known by its command through callCommand", async () => {
    recorder({ code: "INTERNAL_ERROR", message: "Failed to open folder picker: no dialog" });
    const e = await callCommand("pick_folder", { prompt: "p" }).catch((x: unknown) => x);
    expect(failureText(e, "uk")).toBe("Тут не вдалося відкрити діалог вибору папки: перетягніть папку на сторінку.");
  });
});
