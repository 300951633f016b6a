import { transport } from "./transport";

/**
 * `command` names the command that failed, when the rejection came through `callCommand`; `kind`, where the
 * backend gives one, tells apart failures of one code (a file the system has no application for).
 */
export type CommandError = { code: string; message: string; details?: string | null; kind?: string | null; command?: string };

export function isCommandError(e: unknown): e is CommandError {
  return typeof e === "object" && e !== null && "code" in e && "message" in e;
}

/** Every rejection a screen sees has a code and a message: anything else becomes INTERNAL_ERROR. */
export function toCommandError(rejection: unknown): CommandError {
  if (isCommandError(rejection)) return rejection;
  let details: string;
  try {
    details = JSON.stringify(rejection) ?? String(rejection);
  } catch {
    details = String(rejection);
  }
  return {
    code: "INTERNAL_ERROR",
    message: typeof rejection === "string" ? rejection : "An unexpected error occurred",
    details,
  };
}

/** The shell's own invoke: rejections reach the caller unchanged. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(cmd, args) as Promise<T>;
}

export async function callCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await transport().invoke(cmd, args)) as T;
  } catch (e) {
    // The command goes with the error so that the page can tell a failure it knows by where it came from.
    throw { ...toCommandError(e), command: cmd };
  }
}

/** The argument object of a command: keys paired with values, a value left undefined is left out. */
export function argsOf(keys: readonly string[], values: readonly unknown[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  keys.forEach((k, i) => {
    if (values[i] !== undefined) out[k] = values[i];
  });
  return out;
}

export function errorMessage(e: unknown): string | undefined {
  if (isCommandError(e) && typeof e.message === "string" && e.message) return e.message;
  return undefined;
}
