import { useEffect, useEffectEvent, useRef } from "react";
import { useHostLink } from "../api/hostLink";

/** Runs `reread` each time the program behind the page is back after it stopped, for what a screen shows. */
export function useHostReturns(reread: () => void) {
  const returns = useHostLink((s) => s.returns);
  const seen = useRef(returns);
  const run = useEffectEvent(() => reread());
  useEffect(() => {
    if (returns === seen.current) return;
    seen.current = returns;
    run();
  }, [returns]);
}
