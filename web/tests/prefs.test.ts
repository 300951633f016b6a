import { beforeEach, describe, expect, it, vi } from "vitest";
import { readPersistent } from "../src/prefs/persistentValue";
import { parseSort, readCardSize } from "../src/prefs/viewPrefs";

beforeEach(() => {
  localStorage.clear();
  vi.resetModules();
  document.documentElement.removeAttribute("data-theme");
});

async function freshStore() {
  return (await import("../src/prefs/settingsStore")).settingsStore;
}

describe("settings store", () => {
  it("starts dark with nothing stored, stores the detected language at once and leaves the theme unwritten", async () => {
    const store = await freshStore();
    expect(store.getState().theme).toBe("dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(localStorage.getItem("corvane-theme")).toBeNull();
    expect(localStorage.getItem("corvane-language")).toBe(store.getState().language);
  });

  it("keeps theme, language and backup folder across a reload", async () => {
    const first = await freshStore();
    first.getState().setTheme("light");
    first.getState().setLanguage("uk");
    first.getState().setDefaultBackupFolder("/home/ann/Backups");
    vi.resetModules();
    document.documentElement.removeAttribute("data-theme");
    const second = await freshStore();
    expect(second.getState()).toMatchObject({ theme: "light", language: "uk", defaultBackupFolder: "/home/ann/Backups" });
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
  });

  it.each([
    ["sepia", "dark"],
    ["system", "system"],
  ])("reads a stored theme %s as %s", async (stored, theme) => {
    localStorage.setItem("corvane-theme", stored);
    expect((await freshStore()).getState().theme).toBe(theme);
  });

  it("replaces an unknown stored language by the detected one", async () => {
    localStorage.setItem("corvane-language", "de");
    const store = await freshStore();
    expect(["en", "uk"]).toContain(store.getState().language);
    expect(localStorage.getItem("corvane-language")).toBe(store.getState().language);
  });

  it("keeps working when storage refuses every write", async () => {
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    const store = await freshStore();
    store.getState().setTheme("light");
    expect(store.getState().theme).toBe("light");
    spy.mockRestore();
  });
});

describe("stored view preferences", () => {
  it.each([
    ["yes", true, false],
    ["true", false, true],
    [null, true, true],
  ])("a true-or-false key stored as %s with default %s reads %s", (stored, fallback, value) => {
    if (stored !== null) localStorage.setItem("corvane-browser-left", stored);
    expect(readPersistent("corvane-browser-left", fallback)).toBe(value);
  });

  it.each([
    ["1000", 360],
    ["125", 130],
    ["abc", 240],
    ["", 240],
  ])("card size %s reads as %d", (stored, size) => {
    localStorage.setItem("corvane-browser-card", stored);
    expect(readCardSize()).toBe(size);
  });

  it("takes over the older card size key once", () => {
    localStorage.setItem("corvane-browser-size", "medium");
    expect(readCardSize()).toBe(210);
    expect(localStorage.getItem("corvane-browser-card")).toBe("210");
    expect(localStorage.getItem("corvane-browser-size")).toBeNull();
  });

  it.each([
    ["size:desc", { key: "size", dir: "desc" }],
    ["size:up", { key: "name", dir: "asc" }],
    ["colour:asc", { key: "name", dir: "asc" }],
    [null, { key: "name", dir: "asc" }],
  ])("sort %s", (raw, sort) => {
    expect(parseSort(raw)).toEqual(sort);
  });
});
