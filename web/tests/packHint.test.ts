import { describe, expect, it } from "vitest";
import { en } from "../src/i18n/en";
import { packHintOf, type PackStatus } from "../src/search/modelPackStore";

describe("the model-pack hint beside a search", () => {
  const cases: { status: PackStatus | null; key: string; params?: Record<string, number> }[] = [
    { status: null, key: "searchModel.hintWaiting" },
    { status: { state: "not_installed" }, key: "searchModel.hintWaiting" },
    { status: { state: "not_installed", noKey: true }, key: "searchModel.hintNoKey" },
    { status: { state: "checking" }, key: "searchModel.hintChecking" },
    { status: { state: "downloading", file: "image", done: 150_000_000, total: 600_000_000 }, key: "searchModel.hintDownloading", params: { done: 150, total: 600, percent: 25 } },
    { status: { state: "downloading", file: "image", done: 0, total: 0 }, key: "searchModel.hintPreparing" },
    { status: { state: "downloading", file: "notice", done: 10, total: 20 }, key: "searchModel.hintDownloading", params: { done: 0, total: 1, percent: 50 } },
    { status: { state: "unpacking" }, key: "searchModel.hintUnpacking" },
    { status: { state: "verifying" }, key: "searchModel.hintVerifying" },
    { status: { state: "preparing" }, key: "searchModel.hintLoading" },
  ];
  for (const c of cases)
    it(`${JSON.stringify(c.status)} → ${c.key}`, () => {
      expect(packHintOf(c.status)).toEqual(c.params ? { key: c.key, params: c.params } : { key: c.key });
    });

  it("names every figure the download hint fills", () => {
    const text = en.searchModel.hintDownloading;
    for (const name of ["done", "total", "percent"]) expect(text).toContain(`{${name}}`);
  });
});
