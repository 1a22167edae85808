// The network meter's data as the views show it: byte counts, purposes, day groups, and
// the status poll.
import { api } from '../lib/api';
import type { LedgerRow, NetMeterStatus } from '../lib/types';
import { plural } from './format';

const PURPOSES: Record<string, string> = {
  update_check: 'Update check',
  crash_report: 'Crash report (opted in)',
  usage_stats: 'Usage statistics (opted in)',
  model_download: 'Model download',
  calendar_sync: 'Calendar sync',
  unlabeled: 'Unlabeled',
};

export const purposeLabel = (p: string): string => PURPOSES[p] ?? p;

// Binary units, unlike the decimal sizes elsewhere.
export function formatLedgerBytes(n: number | null | undefined): string {
  if (n === null || n === undefined) return '-';
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(n < 10240 ? 1 : 0)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

export const sortRows = (rows: LedgerRow[]): LedgerRow[] => rows.slice().sort((a, b) => a.ts_ms - b.ts_ms);

export interface DayGroup {
  label: string;
  rows: LedgerRow[];
}

export function groupByDay(rows: LedgerRow[]): DayGroup[] {
  const groups = new Map<string, LedgerRow[]>();
  for (const r of rows) {
    const label = new Date(r.ts_ms).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
    const g = groups.get(label);
    if (g) g.push(r);
    else groups.set(label, [r]);
  }
  return Array.from(groups, ([label, rows]) => ({ label, rows }));
}

export const UNAVAILABLE: Readonly<NetMeterStatus> = Object.freeze({
  available: false,
  session_active: false,
  offline: false,
  connections: 0,
  unexplained: 0,
  rows: [],
  open_remote_now: 0,
  last_error: 'status command failed',
});

export async function readNetMeterStatus(): Promise<NetMeterStatus> {
  try {
    return await api.netMeterStatus<NetMeterStatus>();
  } catch {
    return { ...UNAVAILABLE, rows: [] };
  }
}

// Asks at once and then every interval until stopped; an answer after the stop is dropped.
export function startNetMeterPoll(onStatus: (s: NetMeterStatus) => void, intervalMs = 1000): () => void {
  let stopped = false;
  const ask = () => {
    void readNetMeterStatus().then((s) => {
      if (!stopped) onStatus(s);
    });
  };
  ask();
  const timer = setInterval(ask, intervalMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

export function recordMeterOpened(surface: 'settings' | 'recording' | 'note'): void {
  try {
    api.recordActivationEvent('network_meter_opened', `surface=${surface}`).catch(() => {});
  } catch {
    // No bridge: nothing to record.
  }
}

export type PillTone = 'grey' | 'amber' | 'accent';

export function pillSummary(s: NetMeterStatus): { text: string; tone: PillTone; icon: 'warn' | 'check' | 'shield' } {
  if (!s.available) return { text: 'Meter unavailable', tone: 'grey', icon: 'warn' };
  let text: string;
  if (s.connections === 0) text = 'This meeting: no network connections';
  else if (s.unexplained === 0) text = `This meeting: ${plural(s.connections, 'connection')}, all explained`;
  else text = `This meeting: ${plural(s.connections, 'connection')}, ${s.unexplained} unexplained`;
  if (s.offline) text += ' · offline';
  const warn = s.unexplained > 0;
  return { text, tone: warn ? 'amber' : 'accent', icon: s.connections === 0 ? 'check' : 'shield' };
}

export const UNAVAILABLE_TEXT =
  'Meter unavailable. Tarnquill could not read network accounting from the system just now. This does not affect recording.';
