// One request for a burst of changes, and only the newest request's answer. The callers' queries change at each
// key press or click; the backend is asked once the query has held still for the pause, and an answer to a query
// that has since been replaced, or that comes after the component has gone, is dropped unseen.
import { useEffect, useEffectEvent } from "react";

export type LatestAnswer<Q, A> = {
  /** The answer to the query still current. */
  answer: (answer: A, query: Q) => void;
  /** The current query's request failed. */
  failed?: (error: unknown, query: Q) => void;
  /** Names the request in the console when it fails, as "<logAs> failed:". */
  logAs?: string;
  /** How long the query must hold still before it is sent; none sends at once. */
  delayMs?: number;
};

/**
 * Sends `send(query)` once `query` has held still for the pause and hands its answer over only while that query is
 * the newest. A query is a new one when it is another value (`Object.is`): callers build it with `useMemo` from what
 * it is made of, the values whose change alone asks again included. `null` asks nothing and drops what is on its way.
 */
export function useLatestAnswer<Q, A>(query: Q | null, send: (query: Q) => Promise<A>, on: LatestAnswer<Q, A>): void {
  const delayMs = on.delayMs ?? 0;
  const ask = useEffectEvent((q: Q) => send(q));
  const answered = useEffectEvent((a: A, q: Q) => on.answer(a, q));
  const failed = useEffectEvent((e: unknown, q: Q) => {
    if (on.logAs) console.error(`${on.logAs} failed:`, e);
    on.failed?.(e, q);
  });
  useEffect(() => {
    if (query === null) return;
    let live = true;
    const go = () => {
      ask(query).then(
        (a) => live && answered(a, query),
        (e: unknown) => live && failed(e, query),
      );
    };
    const timer = delayMs > 0 ? setTimeout(go, delayMs) : null;
    if (timer === null) go();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [query, delayMs]);
}
