import { useEffect, useEffectEvent } from "react";
import { useAnalysisProgress } from "./useFolderDecisions";

/**
 * Analyses the open folder on its own: whenever its path, its number of photos or the loaded state of its decisions
 * changes and it has photos whose decisions have loaded. `afterwards` runs once that analysis has ended, while the
 * same folder is still open and unless it was stopped (the face scan follows the analysis). An analysis that already
 * runs for the folder is not started twice; `analyze` sees to that.
 */
export function useFolderAnalysis(opts: {
  path: string | null;
  photos: number;
  loaded: boolean;
  analyze: () => Promise<void>;
  currentPath: () => string | null;
  afterwards?: (path: string) => void;
}) {
  const { path, photos, loaded } = opts;
  const run = useEffectEvent((folder: string) => {
    void opts.analyze().then(() => {
      // An analysis the photographer stopped stops the work on the folder: what follows waits for the next one.
      if (opts.currentPath() === folder && !useAnalysisProgress.getState().stopped) opts.afterwards?.(folder);
    });
  });
  useEffect(() => {
    if (path !== null && photos > 0 && loaded) run(path);
  }, [path, photos, loaded]);
}
