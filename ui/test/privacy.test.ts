import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/lib/ipc';
import type { LedgerRow, NetMeterStatus } from '../src/lib/types';
import { formatLedgerBytes, groupByDay, pillSummary, sortRows, startNetMeterPoll } from '../src/views/privacyMeter';
import { FakeBridge, flush } from './fake_bridge';

const row = (ts: number, purpose = 'update_check'): LedgerRow => ({ ts_ms: ts, purpose, host: 'h', sent: 1, recv: 2, in_flight: false });
const status = (over: Partial<NetMeterStatus>): NetMeterStatus => ({
  available: true,
  session_active: true,
  offline: false,
  connections: 0,
  unexplained: 0,
  rows: [],
  open_remote_now: 0,
  last_error: null,
  ...over,
});

describe('ledger', () => {
  it.each([
    [null, '-'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10239, '10.0 KB'],
    [10240, '10 KB'],
    [1048575, '1024 KB'],
    [1572864, '1.5 MB'],
    [1073741824, '1.00 GB'],
  ])('bytes %s read %s', (n, want) => {
    expect(formatLedgerBytes(n)).toBe(want);
  });

  it('orders rows by time and groups them by local day in row order', () => {
    const day1 = new Date(2026, 2, 17, 23, 59).getTime();
    const day2 = new Date(2026, 2, 18, 0, 1).getTime();
    expect(sortRows([row(day2), row(day1)]).map((r) => r.ts_ms)).toEqual([day1, day2]);
    const groups = groupByDay([row(day1), row(day1 + 1), row(day2)]);
    expect(groups.map((g) => [g.label, g.rows.length])).toEqual([
      ['Mar 17, 2026', 2],
      ['Mar 18, 2026', 1],
    ]);
  });

  it.each([
    [{ available: false, connections: 3 }, 'Meter unavailable', 'grey', 'warn'],
    [{ connections: 0 }, 'This meeting: no network connections', 'accent', 'check'],
    [{ connections: 1 }, 'This meeting: 1 connection, all explained', 'accent', 'shield'],
    [{ connections: 1, unexplained: 1 }, 'This meeting: 1 connection, 1 unexplained', 'amber', 'shield'],
    [{ connections: 4, unexplained: 2, offline: true }, 'This meeting: 4 connections, 2 unexplained · offline', 'amber', 'shield'],
  ])('pill for %o', (over, text, tone, icon) => {
    expect(pillSummary(status(over))).toEqual({ text, tone, icon });
  });
});

describe('status poll', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = new FakeBridge();
    setBridge(bridge);
  });
  afterEach(() => vi.useRealTimers());

  it('reads unavailable while the command fails, recovers after, and stops when asked', async () => {
    let fail = true;
    bridge.handlers.set('net_meter_status', () => {
      if (fail) throw 'no socket table';
      return status({ connections: 2 });
    });
    const seen: NetMeterStatus[] = [];
    const stop = startNetMeterPoll((s) => seen.push(s));
    await flush();
    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatchObject({ available: false, last_error: 'status command failed', rows: [] });
    fail = false;
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen[1]).toMatchObject({ available: true, connections: 2 });
    stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen).toHaveLength(2);
  });
});
