// The changes of a shoot's files that are out, by shoot: a finish, its undo, the undo of one of its sections. The
// backend runs one of them at a time per shoot and refuses another with BUSY, so the page sends none while one is
// out, wherever it was asked for (the finish sheet, the toast after a finish), and its buttons wait with it.
import { create } from "zustand";

export const useShootChanges = create<{ out: ReadonlySet<string> }>()(() => ({ out: new Set() }));

const release = (sessionId: string) => {
  const out = new Set(useShootChanges.getState().out);
  out.delete(sessionId);
  useShootChanges.setState({ out });
};

/**
 * Sends `send` unless a change of the shoot is out already; null when nothing was sent. The shoot is held from the
 * call itself, so that a second click in the same moment finds it held, and let go before the caller hears back.
 */
export function changeShoot<T>(sessionId: string, send: () => Promise<T>): Promise<T> | null {
  const { out } = useShootChanges.getState();
  if (out.has(sessionId)) return null;
  useShootChanges.setState({ out: new Set(out).add(sessionId) });
  let job: Promise<T>;
  try {
    job = send();
  } catch (e) {
    job = Promise.reject(e);
  }
  const done = () => release(sessionId);
  job.then(done, done);
  return job;
}
