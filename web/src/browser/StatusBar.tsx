import type { Decision } from "../api/types";
import { Button, cx } from "../components/kit";
import type { BrowserEntry } from "../grid/entries";
import { formatBytes } from "../grid/format";
import { useTranslation } from "../i18n/useTranslation";
import type { Transfer } from "../state/libraryOps";
import type { StatusNote } from "./useStatusNote";
import { useAnalysisProgress } from "../review/useFolderDecisions";
import { usePeople, type ScanState } from "../people/usePeople";

type FileItem = Extract<BrowserEntry, { kind: "file" }>;

type Props = {
  /** The folder's counts are shown: a folder is open and has something to count. */
  counting: boolean;
  itemCount: number;
  fileCount: number;
  focused: BrowserEntry | null;
  selectedFiles: FileItem[] | null;
  /** The decision counters are shown while the folder has a shoot. */
  showCounters: boolean;
  decisionCounts: Record<Decision, number>;
  decisionFilter: ReadonlySet<Decision>;
  onToggleDecision: (d: Decision) => void;
  note: StatusNote | null;
  transfer: Transfer | null;
  onStopTransfer: () => void;
  /** The search's coverage and model-pack hints, already in the page's language. */
  hints?: string[];
  /** The open folder's analysis, when not the one the page runs; its line and Stop show while it runs. */
  analysis?: { running: boolean; processed: number; total: number; stopped?: { done: number; total: number } | null };
  onStopAnalysis?: () => void;
  /** The open folder's face scan, when not the one the page runs; its line shows while it counts photos. */
  faceScan?: ScanState;
  onStopScan?: () => void;
};

const COUNTERS = [
  ["kept", "library.statusPicked"],
  ["rejected", "library.statusRejected"],
  ["unreviewed", "library.statusUnreviewed"],
] as const;

/** The foot of the folder view: what is listed or selected, the decision counters, the last note and a transfer. */
export function StatusBar(props: Props) {
  const { t, language } = useTranslation();
  const { selectedFiles, focused, decisionFilter } = props;
  const progressOfPage = useAnalysisProgress();
  const analysis = props.analysis ?? progressOfPage;
  const scanOfPage = usePeople((s) => s.scan);
  const stopScanOfPage = usePeople((s) => s.stopScan);
  const onStopScan = props.faceScan ? props.onStopScan : stopScanOfPage;
  const faceScan = props.faceScan ?? scanOfPage;
  const progress = props.transfer?.progress ?? null;
  const transferText = () => {
    const transfer = props.transfer;
    if (!transfer || !progress) return "";
    const key = transfer.kind === "copy" ? "library.transferCopy" : transfer.kind === "folder" ? "library.transferFolder" : "library.transferMove";
    return t(key, {
      done: progress.files_done,
      total: progress.files_total,
      bytesDone: formatBytes(progress.bytes_done, language),
      bytesTotal: formatBytes(progress.bytes_total, language),
    });
  };
  return (
    <footer className="cv-browser__status">
      {props.counting && (
        <>
          {selectedFiles && selectedFiles.length > 1 ? (
            <span>
              {t("library.selectedOf", {
                count: selectedFiles.length,
                total: props.fileCount,
                size: formatBytes(selectedFiles.reduce((s, e) => s + e.file.size_bytes, 0), language),
              })}
            </span>
          ) : (
            <span>
              {t("library.items", { count: props.itemCount })}
              {focused ? ` · ${focused.name}` : ""}
            </span>
          )}
          {props.showCounters && (
            <span className="cv-browser__counters">
              {COUNTERS.map(([d, key]) => (
                <button
                  key={d}
                  type="button"
                  className={cx("cv-browser__counter", `cv-browser__counter--${d}`, decisionFilter.has(d) && "is-active")}
                  aria-pressed={decisionFilter.has(d)}
                  onClick={() => props.onToggleDecision(d)}
                >
                  {t(key, { count: props.decisionCounts[d] })}
                </button>
              ))}
            </span>
          )}
        </>
      )}
      {props.hints?.map((h) => (
        <span key={h} className="cv-browser__search-hint" title={h}>
          {h}
        </span>
      ))}
      <span className="cv-browser__note" role="status" aria-live="polite" title={props.note?.detail ? `${props.note.text}\n${props.note.detail}` : props.note?.text}>
        {props.note?.text ?? ""}
        {props.note?.detail && <small className="cv-failure__detail cv-browser__note-detail">{props.note.detail}</small>}
      </span>
      {progress && (
        <span className="cv-browser__transfer">
          <span>{transferText()}</span>
          <Button size="sm" onClick={props.onStopTransfer}>
            {t("library.transferStop")}
          </Button>
        </span>
      )}
      {faceScan.running && faceScan.total > 0 && (
        <span className="cv-browser__face-scan">
          <span>{t("library.findingPeople", { scanned: faceScan.scanned, total: faceScan.total })}</span>
          {onStopScan && (
            <Button size="sm" onClick={onStopScan}>
              {t("library.analyzeStop")}
            </Button>
          )}
        </span>
      )}
      {!faceScan.running && faceScan.stopped && (
        <span className="cv-browser__face-scan">{t("progress.stoppedAfter", { done: faceScan.scanned, count: faceScan.total })}</span>
      )}
      {analysis.running && (
        <span className="cv-browser__analysis">
          <span>
            {analysis.total > 0
              ? t("library.analyzing", { processed: analysis.processed, total: analysis.total })
              : t("library.analyzingNow")}
          </span>
          <Button size="sm" onClick={props.onStopAnalysis}>
            {t("library.analyzeStop")}
          </Button>
        </span>
      )}
      {!analysis.running && analysis.stopped && (
        <span className="cv-browser__analysis">{t("progress.stoppedAfter", { done: analysis.stopped.done, count: analysis.stopped.total })}</span>
      )}
    </footer>
  );
}
