// A stand-in for the page's bridge: records every call and answers from a handler table,
// with an in-memory key-value store behind the "plugin:store|..." functions.
import type { Bridge, EventMessage } from '../src/lib/ipc';

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export class FakeBridge implements Bridge {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  handlers = new Map<string, Handler>();
  // What the store holds in memory and on "disk".
  memory = new Map<string, unknown>();
  disk: Record<string, unknown> = {};
  emitted: { event: string; payload: unknown }[] = [];

  constructor() {
    this.handlers.set('plugin:store|load', () => 1);
    this.handlers.set('plugin:store|get', (a) => {
      const k = a.key as string;
      return this.memory.has(k) ? [this.memory.get(k), true] : [null, false];
    });
    this.handlers.set('plugin:store|set', (a) => {
      this.memory.set(a.key as string, a.value);
      return null;
    });
    this.handlers.set('plugin:store|reload', () => {
      this.memory = new Map(Object.entries(structuredClone(this.disk)));
      return null;
    });
    this.handlers.set('plugin:store|save', () => {
      this.disk = structuredClone(Object.fromEntries(this.memory));
      return null;
    });
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const h = this.handlers.get(cmd);
    if (!h) throw `unknown command \`${cmd}\``;
    return h(args);
  }
  async listen(_event: string, _cb: (e: EventMessage) => void): Promise<number> {
    return 1;
  }
  async unlisten(): Promise<void> {}
  async emit(event: string, payload?: unknown): Promise<unknown> {
    this.emitted.push({ event, payload });
    return null;
  }

  commands(name: string) {
    return this.calls.filter((c) => c.cmd === name);
  }
}

// Lets pending promise chains run.
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
