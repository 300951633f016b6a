// What each filter value is called in the menu and on its chip.
import type { Language } from "../i18n/types";
import { formatDate } from "../grid/format";
import type { TaxonomyTag } from "./query";
import type { FilterGroup } from "./filters";

type T = (key: string, params?: Record<string, string | number>) => string;

const FIXED: Partial<Record<FilterGroup, Record<string, string>>> = {
  types: { photo: "library.typePhoto", video: "library.typeVideo", raw: "library.typeRaw", jpeg: "library.typeJpeg", pair: "library.typePair" },
  decisions: { kept: "library.decisionKept", rejected: "library.decisionRejected", unreviewed: "library.actionUnreviewed" },
  colors: { red: "library.colorRed", yellow: "library.colorYellow", green: "library.colorGreen", blue: "library.colorBlue", purple: "library.colorPurple" },
  ai: { blurry: "library.hintBlurry", eyes: "library.hintEyes", rotation: "library.hintRotation", similar: "library.filterSeries" },
};

export const GROUP_TITLES: Record<FilterGroup, string> = {
  types: "library.filterType",
  decisions: "library.filterDecision",
  ratings: "library.filterRating",
  colors: "library.filterColor",
  ai: "library.filterAi",
  cull: "autoCull.title",
  tags: "library.filterTags",
  cameras: "library.filterCamera",
  lenses: "library.filterLens",
  days: "library.filterDay",
};

/** A local "YYYY-MM-DD" day as the page writes dates: noon of that day, so no time zone moves it. */
const dayTime = (day: string) => {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y, m - 1, d, 12).getTime();
};

export function filterLabel(group: FilterGroup, value: string, t: T, language: Language, tags: ReadonlyMap<string, TaxonomyTag>): string {
  const key = FIXED[group]?.[value];
  if (key) return t(key);
  switch (group) {
    case "ratings":
      return t("library.ratingAtLeast", { count: Number(value) });
    case "cull":
      return t(`autoCull.${value}`);
    case "days":
      return formatDate(dayTime(value), language) || value;
    case "tags": {
      const tag = tags.get(value);
      return (language === "uk" ? tag?.uk[0] : tag?.en[0]) ?? value;
    }
    default:
      return value;
  }
}
