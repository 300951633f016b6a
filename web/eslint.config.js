// The page's lint: JavaScript's and TypeScript's recommended rules, and the React hooks rules as errors, since a
// hook called out of order or an effect reading a stale value breaks the page without a type error.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "e2e/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { globals: globals.browser },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    // The build's own scripts run in Node.
    files: ["**/*.mjs", "vite.config.ts"],
    languageOptions: { globals: globals.node },
  },
  {
    // Loaded as a plain script before the bundle, to report a page that failed to start.
    files: ["public/**/*.js"],
    languageOptions: { sourceType: "script", globals: globals.browser },
    // Written for engines older than the bundle's, so a catch names its error even when it does not use it.
    rules: { "@typescript-eslint/no-unused-vars": ["error", { caughtErrors: "none" }] },
  },
);
