// The update check and install, outside the page. The two updater commands are sent
// directly: the command table has no wrapper for them.
import { invoke } from '../lib/ipc';

export interface UpdateStatus {
  currentVersion: string;
  version: string;
  notes?: string | null;
  pubDate?: string | null;
  mandatory?: boolean;
}
export interface UpdateProgress {
  downloaded: number;
  total?: number | null;
  done?: boolean;
}

export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'upToDate' }
  | { kind: 'checkFailed' }
  | { kind: 'available'; status: UpdateStatus }
  | { kind: 'downloading'; status: UpdateStatus; progress: UpdateProgress | null }
  | { kind: 'error'; status: UpdateStatus; message: string };

export const SILENT_CHECK_MS = 4000;
export const NOTICE_MS = 3500;

export class UpdateMachine {
  state: UpdateState = { kind: 'idle' };
  private timers = new Set<ReturnType<typeof setTimeout>>();

  constructor(private changed: (s: UpdateState) => void) {}

  private set(s: UpdateState): void {
    this.state = s;
    this.changed(s);
    if (s.kind === 'upToDate' || s.kind === 'checkFailed') {
      // Back to idle only if nothing else happened meanwhile.
      this.later(() => {
        if (this.state === s) this.set({ kind: 'idle' });
      }, NOTICE_MS);
    }
  }

  private later(fn: () => void, ms: number): void {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  start(): void {
    this.later(() => void this.check(false), SILENT_CHECK_MS);
  }

  stop(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }

  // Through a call, so an await in between keeps the full type.
  private kind(): UpdateState['kind'] {
    return this.state.kind;
  }

  async check(manual: boolean): Promise<void> {
    if (this.kind() === 'downloading') return;
    if (manual) this.set({ kind: 'checking' });
    try {
      const status = await invoke<UpdateStatus | null>('updater_check');
      if (this.kind() === 'downloading') return;
      if (status) this.set({ kind: 'available', status });
      else if (manual) this.set({ kind: 'upToDate' });
    } catch {
      if (this.kind() === 'downloading') return;
      if (manual) this.set({ kind: 'checkFailed' });
      else if (this.kind() === 'checking') this.set({ kind: 'idle' });
    }
  }

  progress(p: UpdateProgress | null | undefined): void {
    if (this.state.kind !== 'downloading' || !p || typeof p.downloaded !== 'number') return;
    this.set({ ...this.state, progress: p });
  }

  async install(): Promise<void> {
    const s = this.state;
    if (s.kind !== 'available' && s.kind !== 'error') return;
    const status = s.status;
    this.set({ kind: 'downloading', status, progress: null });
    try {
      await invoke('updater_install');
    } catch (e) {
      this.set({ kind: 'error', status, message: typeof e === 'string' ? e : 'The update could not be installed.' });
    }
  }

  dismiss(): void {
    const s = this.state;
    if ((s.kind === 'available' || s.kind === 'error') && s.status.mandatory !== true) this.set({ kind: 'idle' });
  }
}
