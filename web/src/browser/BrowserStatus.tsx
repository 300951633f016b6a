// What the browser's status bar is fed: the folder's counts once there is something to count, the decision counters
// and their filter, the search's hints, the last note and a running transfer. Hidden while none of them has anything.
import { useMemo } from "react";
import type { Decision } from "../api/types";
import type { BrowserEntry } from "../grid/entries";
import { useTranslation } from "../i18n/useTranslation";
import { useFolderDecisions } from "../review/useFolderDecisions";
import { useTransfer } from "../state/libraryOps";
import { StatusBar } from "./StatusBar";
import type { useBrowserSearch } from "./useBrowserSearch";
import type { BrowserSelection } from "./useBrowserSelection";
import type { StatusNote } from "./useStatusNote";

type Props = {
  /** A folder is open and listed. */
  listed: boolean;
  entries: readonly BrowserEntry[];
  selection: BrowserSelection;
  search: ReturnType<typeof useBrowserSearch>;
  showCounters: boolean;
  note: StatusNote | null;
  onStopTransfer: () => void;
};

export function BrowserStatus({ listed, entries, selection, search, showCounters, note, onStopTransfer }: Props) {
  const { t } = useTranslation();
  const transfer = useTransfer((s) => s.transfer);
  const onStopAnalysis = useFolderDecisions((s) => s.stopAnalysis);
  const decisionFilter = useMemo(() => new Set(search.filters.decisions as Decision[]), [search.filters.decisions]);
  const filtering = search.filtersOn;
  const shown = (transfer?.progress ?? null) !== null || note !== null || (listed && (entries.length > 0 || filtering || search.hints.length > 0));
  if (!shown) return null;
  return (
    <StatusBar
      counting={listed && (entries.length > 0 || filtering)}
      itemCount={entries.length}
      fileCount={selection.fileKeys.length}
      focused={selection.focused}
      selectedFiles={selection.selectedFiles}
      showCounters={showCounters}
      decisionCounts={search.decisionCounts}
      decisionFilter={decisionFilter}
      onToggleDecision={search.toggleDecision}
      hints={search.hints.map((h) => t(h.key, h.params))}
      note={note}
      transfer={transfer}
      onStopTransfer={onStopTransfer}
      onStopAnalysis={onStopAnalysis}
    />
  );
}
