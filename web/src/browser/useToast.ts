import { useCallback, useState } from "react";

export type ToastState = { key: string; message: string; undo?: () => void; extra?: { label: string; onClick: () => void } };

/** The browser's one toast: a new one replaces the last; taking one back by its key leaves a newer one standing. */
export function useToast() {
  const [toast, setToast] = useState<ToastState | null>(null);
  const sayToast = useCallback(
    (message: string, key: string, undo?: () => void, extra?: ToastState["extra"]) => setToast({ key, message, undo, extra }),
    [],
  );
  const unsay = useCallback((key: string) => setToast((cur) => (cur?.key === key ? null : cur)), []);
  const say = useCallback((message: string, undo: () => void) => sayToast(message, `say:${Date.now()}`, undo), [sayToast]);
  return { toast, sayToast, unsay, say };
}
