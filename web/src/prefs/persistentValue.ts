import { useCallback, useState } from "react";
import { readKey, writeKey } from "./storage";

/** Reads a stored preference the way every browser key is read: the stored text shaped by the default's type. */
type Widen<T> = T extends boolean ? boolean : T extends number ? number : string;

export function readPersistent<T extends string | number | boolean>(key: string, fallback: T): Widen<T>;
export function readPersistent(key: string, fallback: string | number | boolean): string | number | boolean {
  const raw = readKey(key);
  if (raw === null) return fallback;
  if (typeof fallback === "boolean") return raw === "true";
  if (typeof fallback === "number") {
    const n = raw.trim() === "" ? NaN : Number(raw);
    return Number.isFinite(n) ? n : fallback;
  }
  return raw;
}

/** A preference held in React state and written through to local storage on every change. */
export function usePersistentValue<T extends string | number | boolean>(key: string, fallback: T): [Widen<T>, (v: Widen<T>) => void] {
  const [value, setValue] = useState<Widen<T>>(() => readPersistent(key, fallback));
  const set = useCallback(
    (v: Widen<T>) => {
      writeKey(key, String(v));
      setValue(v);
    },
    [key],
  );
  return [value, set];
}
