// The dialog that finishes a shoot: the plan with a choice per part, the run with its progress and
// Stop, what was done, and the undo of the whole run or of one part. The plan also brings the
// shoot's last run that can still be undone (one a crash cut off, or one of an earlier start), which
// the plan offers to undo as the result of a run does. While one change of the shoot is out (here or from the
// toast after a finish), the buttons that would start another wait, and the plan is read again once it is over.
import { useCallback, useEffect, useEffectEvent, useId, useMemo, useState, type ReactNode } from "react";
import { reviewApi } from "../api/apis";
import { isHostStopped, useHostLink } from "../api/hostLink";
import { Button, ErrorState, ProgressBar, RadioGroup } from "../components/kit";
import { failureText } from "../i18n/failures";
import { useTranslation } from "../i18n/useTranslation";
import { useLatestAnswer } from "../util/useLatestAnswer";
import {
  changeCount,
  failureLines,
  keptText,
  refusedLines,
  renameConfig,
  resultCount,
  sample,
  sectionName,
  sectionsAfterUndo,
  undoLines,
  type Choices,
  type FinishPlan,
  type FinishProgress,
  type FinishResult,
  type FinishSection,
  type SectionUndo,
} from "./finishTypes";
import { changeShoot, useShootChanges } from "./shootChanges";

type Props = {
  sessionId: string;
  shootName: string;
  renameAtFirst: boolean;
  /** A folder shoot keeps its photos in its folder itself, named here; an import shoot's go to Photos/ (null). */
  keptFolder?: string | null;
  externalVolume: boolean;
  onClose: () => void;
  onDone: (result: FinishResult) => void;
};

type Phase = "plan" | "running" | "result";

// Only the box and the title toggle a part: a label around the whole part would take the clicks meant for the
// controls inside it (a template's text chose nothing), as labels may not hold labels.
function Part(props: { checked: boolean; onToggle: (on: boolean) => void; label: string; title: ReactNode; children?: ReactNode }) {
  const id = useId();
  return (
    <div className="cv-apply__part">
      <input id={id} type="checkbox" checked={props.checked} aria-label={props.label} onChange={(e) => props.onToggle(e.target.checked)} />
      <span className="cv-apply__part-body">
        <label htmlFor={id} className="cv-apply__part-title">
          {props.title}
        </label>
        {props.children}
      </span>
    </div>
  );
}

export function FinishSheet(props: Props) {
  const { sessionId, shootName } = props;
  const { t } = useTranslation();
  const [choices, setChoices] = useState<Choices>({ rotate: true, move: true, rename: props.renameAtFirst, marks: true, template: "name", name: shootName });
  const [plan, setPlan] = useState<FinishPlan | null>(null);
  const [planFailed, setPlanFailed] = useState(false);
  const [phase, setPhase] = useState<Phase>("plan");
  const [progress, setProgress] = useState<FinishProgress | null>(null);
  const [result, setResult] = useState<FinishResult | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [undone, setUndone] = useState<string[]>([]);
  const [planTick, setPlanTick] = useState(0);
  /** The undo this sheet has out: a section's, or the whole run's. */
  const [pending, setPending] = useState<FinishSection | "all" | null>(null);
  const busy = useShootChanges((s) => s.out.has(sessionId));
  // A plan is read again when the program is back after it stopped: a finish it cut off is offered for undo.
  const returns = useHostLink((s) => s.returns);
  const config = renameConfig(choices, shootName);
  const configKey = JSON.stringify(config);
  // The texts that name where kept photos stay: Photos/ for an import shoot, the folder itself otherwise.
  const keptFolder = props.keptFolder ?? null;
  const kept = (key: Parameters<typeof keptText>[0], count: number) => keptText(key, keptFolder, t, { count });
  const nameOf = (s: FinishSection) => sectionName(s, keptFolder, t);

  // A new plan whenever the rename settings change in the plan phase, Retry is pressed, or a change of the shoot is
  // over (which brings what is left of an undone run); none is read while the shoot's files are being changed.
  const planAsk = useMemo(
    () => (phase === "plan" && !busy ? { sessionId, configKey, planTick, returns } : null),
    [phase, busy, sessionId, configKey, planTick, returns],
  );
  useLatestAnswer(planAsk, (q) => reviewApi.finishPlan(q.sessionId, config), {
    answer: (p) => {
      setPlan(p as FinishPlan);
      setPlanFailed(false);
    },
    // A plan the stopped program could not answer is asked for again once it is back; the band says why meanwhile.
    failed: (e) => setPlanFailed(!isHostStopped(e)),
    logAs: "Apply plan",
  });

  useEffect(() => {
    if (phase !== "running") return;
    let stop: (() => void) | null = null;
    let gone = false;
    void reviewApi.onFinishProgress((p) => setProgress(p as FinishProgress)).then((unsubscribe) => {
      if (gone) unsubscribe();
      else stop = unsubscribe;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, [phase]);

  const apply = useCallback(async () => {
    const job = changeShoot(sessionId, () => reviewApi.finishRun(sessionId, { rotate: choices.rotate, move_rejected: choices.move, rename: config, editor_marks: choices.marks }),
    );
    if (!job) return;
    setPhase("running");
    setProgress(null);
    setMessage(null);
    setUndone([]);
    try {
      const done = (await job) as FinishResult;
      setResult(done);
      setPhase("result");
    } catch (e) {
      console.error("Apply failed:", e);
      // The program stopped under the run: the band says so, and the plan read once it is back offers the undo.
      setMessage(isHostStopped(e) ? null : failureText(e) || t("errors.generic"));
      setPhase("plan");
    }
  }, [sessionId, choices.rotate, choices.move, choices.marks, config, t]);

  const lastRun = phase === "plan" && !result ? (plan?.last_run ?? null) : null;
  const undo = useCallback(
    async (section: FinishSection | null) => {
      const run = result ?? lastRun;
      if (!run) return;
      const job = changeShoot(sessionId, () => reviewApi.finishUndo(sessionId, run.run_id, section));
      if (!job) return;
      setPending(section ?? "all");
      try {
        const taken = (await job) as SectionUndo[];
        const left = sectionsAfterUndo(run, section, taken);
        setUndone(undoLines(taken, t, keptFolder));
        if (!result) {
          // The plan read again now that the shoot is free brings what is left of the run.
          const partly = taken.some((u) => u.failed > 0);
          setMessage(left.length === 0 ? t("finish.undoneAll") : partly || !section ? t("finish.undoPartly") : t("finish.undoneSection", { section: sectionName(section, keptFolder, t) }));
        } else if (left.length > 0) {
          // A section whose undo left files behind stays, so that it can be undone again.
          setResult({ ...result, sections: left });
          const partly = taken.some((u) => u.failed > 0);
          setMessage(partly || !section ? t("finish.undoPartly") : t("finish.undoneSection", { section: sectionName(section, keptFolder, t) }));
        } else {
          setMessage(t("finish.undoneAll"));
          setResult(null);
          setPlan(null);
          setPhase("plan");
        }
      } catch (e) {
        console.error("Apply undo failed:", e);
        const reason = failureText(e);
        setUndone([]);
        if (isHostStopped(e)) {
          // What the undo did before the program stopped shows in the plan read once it is back.
          setMessage(null);
          if (result) {
            setResult(null);
            setPhase("plan");
          }
        } else setMessage(reason ? t("finish.undoFailedReason", { reason }) : t("finish.undoFailed"));
      } finally {
        setPending(null);
      }
    },
    [result, lastRun, sessionId, t, keptFolder],
  );

  // Escape answers the phase the sheet is in when the key comes.
  const onEscape = useEffectEvent(() => {
    if (phase === "running") return;
    if (phase === "result" && result) props.onDone(result);
    else props.onClose();
  });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      onEscape();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const count = changeCount(plan, choices);
  // Photos the run will record failed with the reason the plan already knows.
  const unturnable = (plan?.rotate ?? []).flatMap((p) => (p.reason ? [{ filename: p.filename, message: p.reason }] : []));
  const runSections = (run: FinishResult) => (
    <ul className="cv-apply__results">
      {run.sections.map((s) => {
        const reasons = failureLines(s.failures, t);
        return (
          <li key={s.section} className="cv-apply__result" data-section={s.section}>
            <span className="cv-apply__result-name">{nameOf(s.section)}</span>
            <span className="cv-apply__result-count">{resultCount(s, t)}</span>
            <Button size="sm" variant="tertiary" isLoading={pending === s.section} disabled={busy} onClick={() => void undo(s.section)}>
              {t("finish.undoSection")}
            </Button>
            {reasons.length > 0 && (
              <ul className="cv-apply__failures">
                {reasons.map((line, i) => (
                  <li key={i}>{line}</li>
                ))}
              </ul>
            )}
          </li>
        );
      })}
    </ul>
  );
  const undoneList =
    undone.length > 0 ? (
      <ul className="cv-apply__undone">
        {undone.map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ul>
    ) : null;
  let title: string;
  let body: ReactNode;
  let footer: ReactNode;
  if (planFailed && phase === "plan") {
    title = t("finish.planFailed");
    body = (
      <ErrorState
        title={title}
        description={t("review.loadFailedDesc")}
        actions={
          <Button variant="primary" onClick={() => setPlanTick((n) => n + 1)}>
            {t("common.retry")}
          </Button>
        }
      />
    );
    footer = <Button onClick={props.onClose}>{t("common.cancel")}</Button>;
  } else if (phase === "running") {
    title = t("finish.running");
    const percent = progress && progress.total > 0 ? Math.round((progress.done / progress.total) * 100) : null;
    body = (
      <>
        <ProgressBar value={percent} />
        {progress && (
          <p className="cv-apply__progress">
            {nameOf(progress.section)} · {t("finish.progress", { done: progress.done, total: progress.total })}
            {progress.current ? ` · ${progress.current}` : ""}
          </p>
        )}
      </>
    );
    footer = <Button onClick={() => void reviewApi.finishCancel()}>{t("common.cancel")}</Button>;
  } else if (phase === "result" && result) {
    title = result.cancelled ? t("finish.resultCancelled") : t("finish.resultTitle");
    body = (
      <>
        {message && <p className="cv-apply__message">{message}</p>}
        {undoneList}
        {runSections(result)}
      </>
    );
    footer = (
      <>
        {result.sections.length > 0 && (
          <Button isLoading={pending === "all"} disabled={busy} onClick={() => void undo(null)}>
            {t("finish.undoAll")}
          </Button>
        )}
        <Button variant="primary" onClick={() => props.onDone(result)}>
          {t("library.applyDone")}
        </Button>
      </>
    );
  } else {
    title = t("finish.title", { name: shootName });
    const set = (patch: Partial<Choices>) => setChoices((c) => ({ ...c, ...patch }));
    body = (
      <>
        {/* What was done, and what can still be undone, are said on their own, before what a finish would do now. */}
        {message && <p className="cv-apply__message">{message}</p>}
        {busy && pending === null && <p className="cv-apply__info">{t("errors.shootBusy")}</p>}
        {undoneList}
        {lastRun && lastRun.sections.length > 0 && (
          <div className="cv-apply__last" data-run={lastRun.run_id}>
            <p className="cv-apply__info">{t("finish.lastRun")}</p>
            {runSections(lastRun)}
            <Button size="sm" isLoading={pending === "all"} disabled={busy} onClick={() => void undo(null)}>
              {t("finish.undoAll")}
            </Button>
          </div>
        )}
        <p className="cv-apply__subtitle">{t("finish.subtitle")}</p>
                {plan && plan.rotate.length > 0 && (
          <Part checked={choices.rotate} onToggle={(on) => set({ rotate: on })} label={t("finish.section_rotate")} title={t("finish.rotateTitle", { count: plan.rotate.length })}>
            <span className="cv-apply__desc">{t("finish.rotateDesc")}</span>
            <span className="cv-apply__sample">{sample(plan.rotate.map((p) => p.filename))}</span>
          </Part>
        )}
        {plan && (plan.reject.length > 0 || plan.restore.length > 0) && (
          <Part
            checked={choices.move}
            onToggle={(on) => set({ move: on })}
            label={t("finish.section_reject")}
            title={
              <>
                {plan.reject.length > 0 && <span className="cv-apply__line">{t("finish.rejectTitle", { count: plan.reject.length })}</span>}
                {plan.restore.length > 0 && <span className="cv-apply__line">{kept("restoreTitle", plan.restore.length)}</span>}
              </>
            }
          >
            <span className="cv-apply__desc">{t("finish.moveDesc")}</span>
            <span className="cv-apply__sample">{sample([...plan.reject, ...plan.restore].map((p) => p.filename))}</span>
          </Part>
        )}
        {plan && (
          <Part
            checked={choices.rename}
            onToggle={(on) => set({ rename: on })}
            label={t("finish.renameToggle")}
            title={choices.rename ? kept("renameTitle", plan.rename.length) : t("finish.renameToggle")}
          >
            {choices.rename && (
              <>
                <span className="cv-apply__desc">{t("finish.renameDesc")}</span>
                <label className="cv-apply__field">
                  <span>{t("finish.renameName")}</span>
                  <input type="text" spellCheck={false} value={choices.name} onChange={(e) => set({ name: e.target.value })} />
                </label>
                <RadioGroup
                  name="apply-template"
                  direction="horizontal"
                  value={choices.template}
                  onChange={(v) => set({ template: v === "date" ? "date" : "name" })}
                  options={[
                    { value: "name", label: t("finish.templateName") },
                    { value: "date", label: t("finish.templateDate") },
                  ]}
                />
                {plan.rename.length > 0 && (
                  <span className="cv-apply__sample">{t("finish.renameExample", { from: plan.rename[0].from, to: plan.rename[0].to })}</span>
                )}
              </>
            )}
          </Part>
        )}
        {plan && plan.marks.length + plan.marks_refused.length + plan.marks_skipped.length > 0 && (
          <Part
            checked={choices.marks}
            onToggle={(on) => set({ marks: on })}
            label={t("finish.section_marks")}
            title={
              <>
                <span className="cv-apply__line">{t("finish.marksToggle")}</span>
                {plan.marks.length > 0 && <span className="cv-apply__line">{t("finish.marksCount", { count: plan.marks.length })}</span>}
              </>
            }
          >
            <span className="cv-apply__desc">{t("finish.marksDesc")}</span>
            {plan.marks.length > 0 && <span className="cv-apply__sample">{sample(plan.marks.map((p) => p.filename))}</span>}
            {plan.marks_skipped.length > 0 && <span className="cv-apply__desc cv-apply__marks-skipped">{t("finish.marksSkipped", { count: plan.marks_skipped.length })}</span>}
            {plan.marks_refused.length > 0 && choices.marks && (
              <span className="cv-apply__warning cv-apply__marks-refused">
                {[t("finish.marksRefused", { count: plan.marks_refused.length }), ...failureLines(plan.marks_refused, t)].join(" ")}
              </span>
            )}
          </Part>
        )}
        {plan && plan.unreviewed > 0 && choices.rename && <p className="cv-apply__info">{kept("unreviewedInfo", plan.unreviewed)}</p>}
        {plan && plan.rotate_refused.length > 0 && (
          <div className="cv-apply__warning cv-apply__refused">
            {refusedLines(plan.rotate_refused, t).map((line, i) =>
              i === 0 ? (
                <p key={i}>{line}</p>
              ) : (
                <p key={i} className="cv-apply__failures">
                  {line}
                </p>
              ),
            )}
          </div>
        )}
        {plan && plan.missing.length > 0 && <p className="cv-apply__warning">{t("finish.missingInfo", { count: plan.missing.length })}</p>}
        {unturnable.length > 0 && choices.rotate && (
          <p className="cv-apply__warning">
            {t("finish.unturnableInfo", { count: unturnable.length, reasons: failureLines(unturnable, t).join("; ") })}
          </p>
        )}
        {props.externalVolume && <p className="cv-apply__warning">{t("finish.externalVolumeWarning")}</p>}
        {plan && count === 0 && (
          <p className="cv-apply__nothing">
            <strong>{t("finish.nothingTitle")}</strong> {t("finish.nothingDesc")}
          </p>
        )}
      </>
    );
    footer = (
      <>
        <Button onClick={props.onClose}>{t("common.cancel")}</Button>
        <Button variant="primary" disabled={!plan || count === 0 || busy} onClick={() => void apply()}>
          {t("finish.apply", { count })}
        </Button>
      </>
    );
  }

  return (
    <div className="cv-apply-backdrop">
      <div className="cv-apply" role="dialog" aria-modal="true" aria-label={title}>
        <div className="cv-apply__body">
          {!(planFailed && phase === "plan") && <h2 className="cv-apply__title">{title}</h2>}
          {body}
        </div>
        <div className="cv-apply__footer">{footer}</div>
      </div>
    </div>
  );
}
