// Writes commandIndex.ts from the command table the backend's index is written from
// (apps/desktop/commands.json), so that a command added to the table reaches the page's typed calls and
// the two sides cannot name different commands or keys; and the automatic cull's default mapping from the
// file the backend's defaults are written from (libs/core/src/auto_cull/default_mapping.json). Run before every page build;
// `--check` only reports whether the file in the tree is still what the table gives; the unit tests ask
// `indexIsCurrent` in their own process, which costs nothing on a loaded machine.
import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const TABLE = here("../../../apps/desktop/commands.json");
const CULL_MAPPING = here("../../../libs/core/src/auto_cull/default_mapping.json");
const OUT = here("./commandIndex.ts");

const q = (s) => JSON.stringify(s);

export function render(table, cullDefaults) {
  const commands = table.sections.flatMap((s) => s.commands);
  const typeNames = new Set();
  for (const c of commands)
    for (const t of [c.result, ...c.args.map((a) => a.type)])
      for (const m of t.matchAll(/\b[A-Z][A-Za-z0-9]*\b/g)) typeNames.add(m[0]);
  typeNames.add("CullCategory").add("CullMark");

  const lines = [
    "// Generated from apps/desktop/commands.json by generateCommandIndex.mjs: edit the table, not this file.",
    "// The backend's command index: every command the page may send, with the argument keys the backend reads.",
    "// Keys marked optional may be left out (an optional choice the user has not made).",
  ];
  if (typeNames.size) lines.push(`import type { ${[...typeNames].sort().join(", ")} } from "./types";`);
  lines.push("", "export type CommandKeys = { readonly keys: readonly string[]; readonly optional?: readonly string[] };", "");
  lines.push("export const COMMAND_INDEX = {");
  for (const c of commands) {
    const keys = c.args.map((a) => q(a.name)).join(", ");
    const optional = c.args.filter((a) => a.optional).map((a) => q(a.name));
    lines.push(`  ${c.name}: { keys: [${keys}]${optional.length ? `, optional: [${optional.join(", ")}]` : ""} },`);
  }
  lines.push("} as const satisfies Record<string, CommandKeys>;", "", "export type CommandName = keyof typeof COMMAND_INDEX;", "");
  lines.push("/** Each command as the page calls it: its arguments in key order, and what it answers. */");
  lines.push("export type CommandSignatures = {");
  for (const c of commands) {
    const params = c.args.map((a) => `${a.name}${a.optional ? "?" : ""}: ${a.type}`).join(", ");
    lines.push(`  ${c.name}: (${params}) => Promise<${c.result}>;`);
  }
  lines.push("};", "");
  lines.push("/** The automatic cull's default mark per category, the same the backend takes when the settings name none. */");
  lines.push("export const DEFAULT_CULL_MAPPING = {");
  for (const [category, mark] of Object.entries(cullDefaults.mapping))
    lines.push(`  ${category}: { rating: ${JSON.stringify(mark.rating)}, color: ${q(mark.color)} },`);
  lines.push("} as const satisfies Readonly<Record<CullCategory, CullMark>>;", "");
  return lines.join("\n");
}

const renderFromFiles = () => render(JSON.parse(readFileSync(TABLE, "utf8")), JSON.parse(readFileSync(CULL_MAPPING, "utf8")));

/** Whether the file in the tree is what the tables give. */
export function indexIsCurrent() {
  return readFileSync(OUT, "utf8") === renderFromFiles();
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  if (process.argv.includes("--check")) {
    if (!indexIsCurrent()) {
      console.error("web/src/api/commandIndex.ts is not what apps/desktop/commands.json gives: run `npm run build` in web/");
      process.exit(1);
    }
  } else {
    writeFileSync(OUT, renderFromFiles());
  }
}
