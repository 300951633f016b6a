import { useEffect, useEffectEvent } from "react";

/** Reloads the open folder 500 ms after the window regains focus, so changes made elsewhere show up. */
export function useFocusRefresh(reload: () => void) {
  const reloadNow = useEffectEvent(() => reload());
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const onFocus = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => reloadNow(), 500);
    };
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      if (timer) clearTimeout(timer);
    };
  }, []);
}
