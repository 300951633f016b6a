// The command client's transport for unit tests: answers from a table of handlers and records every call.
import { setTransport, type Transport } from "../src/api/transport";

export type Call = { cmd: string; args: Record<string, unknown> };
export type Handler = (args: Record<string, unknown>) => unknown;

export function host(handlers: Record<string, Handler>) {
  const calls: Call[] = [];
  const t: Transport = {
    kind: "loopback",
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
