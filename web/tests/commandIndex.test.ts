// @vitest-environment node
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

// The page's index is written from the table the backend's index is built from; a table edited without
// rebuilding the page would leave the two sides naming different commands or keys.
describe("command index", () => {
  it("is what the backend's command table gives", () => {
    const script = fileURLToPath(new URL("../src/api/generateCommandIndex.mjs", import.meta.url));
    const run = spawnSync(process.execPath, [script, "--check"], { encoding: "utf8" });
    expect(run.stderr).toBe("");
    expect(run.status).toBe(0);
  });
});
