// The IPC bridge as the front end sees it: command calls, back-end events, front-end
// events. The bridge itself is the page's first script (window.__TQ__).

export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (e: EventMessage) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  emit(event: string, payload?: unknown): Promise<unknown>;
}

export type UnlistenFn = () => void;

let override: Bridge | null = null;

// Tests put a fake in place of the page's bridge.
export function setBridge(b: Bridge | null): void {
  override = b;
}

function bridge(): Bridge {
  if (override) return override;
  const b = (globalThis as { __TQ__?: Bridge }).__TQ__;
  if (!b) throw new Error('the IPC bridge is not loaded');
  return b;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

export async function listen<T = unknown>(event: string, cb: (e: EventMessage<T>) => void): Promise<UnlistenFn> {
  const b = bridge();
  const id = await b.listen(event, cb as (e: EventMessage) => void);
  return () => {
    b.unlisten(event, id).catch(() => {});
  };
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await bridge().emit(event, payload);
}

// The text of a rejection: commands reject with a string, a few with {code, message}.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string')
    return (e as { message: string }).message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
