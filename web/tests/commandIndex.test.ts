// @vitest-environment node
import { describe, expect, it } from "vitest";
import { indexIsCurrent } from "../src/api/generateCommandIndex.mjs";

// The page's index is written from the table the backend's index is built from; a table edited without
// rebuilding the page would leave the two sides naming different commands or keys.
describe("command index", () => {
  it("is what the backend's command table gives", () => {
    expect(indexIsCurrent()).toBe(true);
  });
});
