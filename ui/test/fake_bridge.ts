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

  // Page listeners by event; a held listen() completes only when released.
  listeners = new Map<string, Map<number, (e: EventMessage) => void>>();
  private nextListener = 1;
  private held = new Map<string, Held[]>();

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const waiting = this.held.get(cmd);
    if (waiting && waiting.length > 0) {
      const h = waiting.shift()!;
      h.args = args;
      return h.promise;
    }
    const h = this.handlers.get(cmd);
    if (!h) throw `unknown command \`${cmd}\``;
    return h(args);
  }
  async listen(event: string, cb: (e: EventMessage) => void): Promise<number> {
    const id = this.nextListener++;
    const gate = this.held.get(`listen:${event}`)?.shift();
    if (gate) await gate.promise;
    if (!this.listeners.has(event)) this.listeners.set(event, new Map());
    this.listeners.get(event)!.set(id, cb);
    return id;
  }
  async unlisten(event: string, id: number): Promise<void> {
    this.listeners.get(event)?.delete(id);
  }

  // Delivers a back-end event to every page listener of that name.
  fire(event: string, payload?: unknown): void {
    for (const [id, cb] of Array.from(this.listeners.get(event)?.entries() ?? [])) cb({ event, id, payload });
  }
  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  // The next call of cmd waits until the test answers it ("listen:<event>" holds a listen).
  hold(cmd: string): Held {
    const h = new Held();
    if (!this.held.has(cmd)) this.held.set(cmd, []);
    this.held.get(cmd)!.push(h);
    return h;
  }
  async emit(event: string, payload?: unknown): Promise<unknown> {
    this.emitted.push({ event, payload });
    return null;
  }

  commands(name: string) {
    return this.calls.filter((c) => c.cmd === name);
  }
}

export class Held {
  args: Record<string, unknown> | null = null;
  resolve!: (v: unknown) => void;
  reject!: (e: unknown) => void;
  readonly promise = new Promise<unknown>((res, rej) => {
    this.resolve = res;
    this.reject = rej;
  });
}

// Lets pending promise chains run.
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}

// Lets pending promise chains run without timers (for tests on fake timers).
export async function flush(rounds = 50): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
