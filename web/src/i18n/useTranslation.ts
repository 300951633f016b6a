import { useCallback } from "react";
import { settingsStore } from "../prefs/settingsStore";
import { translate } from "./translate";
import type { Params } from "./types";

export function useTranslation() {
  const language = settingsStore((s) => s.language);
  const setLanguage = settingsStore((s) => s.setLanguage);
  const t = useCallback((key: string, params?: Params) => translate(language, key, params), [language]);
  return { t, language, setLanguage };
}
