// The command client's transport for unit tests: answers from a table of handlers and records every call.
import { setTransport, type Transport } from "../src/api/transport";

export type Call = { cmd: string; args: Record<string, unknown> };
export type Handler = (args: Record<string, unknown>) => unknown;

/** `kind`: the window ("desktop", with the system's folder dialog) or a browser ("loopback", the default). */
export function host(handlers: Record<string, Handler>, kind: Transport["kind"] = "loopback") {
  const calls: Call[] = [];
  const t: Transport = {
    kind,
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      const h = handlers[cmd];
      if (!h) throw `command ${cmd} not found`;
      return h(args);
    },
    listen: async () => () => undefined,
    imageUrl: (r) => `/corvane/${r}`,
  };
  setTransport(t);
  return { calls, of: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}
