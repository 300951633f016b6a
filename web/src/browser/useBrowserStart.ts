// What the browser does once it is shown: it reads the library, reads it again when the window comes back to the
// front and when the program is back after it stopped, asks once for the model pack's status and the tag names,
// and follows the window's width for its panels.
import { useEffect, useState } from "react";
import { useModelPackStore } from "../search/modelPackStore";
import { useTaxonomy } from "../search/taxonomyStore";
import { useHostReturns } from "../util/useHostReturns";
import { useFocusRefresh } from "./useFocusRefresh";

/** Whether the window is wide enough for the wider side panels. */
export function useBrowserStart(start: () => Promise<void>, reload: () => Promise<void>): boolean {
  const [wide, setWide] = useState(() => window.innerWidth > 1180);
  useEffect(() => void start(), [start]);
  useFocusRefresh(reload);
  useHostReturns(() => void reload());
  useEffect(() => {
    const onResize = () => setWide(window.innerWidth > 1180);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  const refreshPack = useModelPackStore((s) => s.refresh);
  const loadTaxonomy = useTaxonomy((s) => s.load);
  useEffect(() => {
    void refreshPack();
    loadTaxonomy();
  }, [refreshPack, loadTaxonomy]);
  return wide;
}
