// The tag taxonomy, asked for once per page load: it names the tags in the filter menu and gives the search box its
// synonym phrases.
import { create } from "zustand";
import { searchApi } from "../api/apis";
import { compileVocabulary, setVocabulary, type Taxonomy, type TaxonomyTag } from "./query";

type TaxonomyStore = {
  tags: ReadonlyMap<string, TaxonomyTag>;
  /** Raised when the vocabulary has been compiled, so that matches made before it are made again. */
  version: number;
  load: () => void;
};

let asked = false;

export const useTaxonomy = create<TaxonomyStore>()((set) => ({
  tags: new Map(),
  version: 0,
  load: () => {
    if (asked) return;
    asked = true;
    searchApi.taxonomy().then(
      (answer) => {
        const taxonomy = answer as Taxonomy | null;
        if (!taxonomy || !Array.isArray(taxonomy.groups)) return;
        setVocabulary(compileVocabulary(taxonomy));
        const tags = new Map<string, TaxonomyTag>();
        for (const g of taxonomy.groups) for (const t of g.tags ?? []) tags.set(t.id, t);
        set((s) => ({ tags, version: s.version + 1 }));
      },
      (e: unknown) => console.error("Taxonomy failed:", e),
    );
  },
}));
