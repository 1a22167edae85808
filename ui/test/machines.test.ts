import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/lib/ipc';
import { resetReportingSession } from '../src/lib/reporting';
import { resetSettingsSession } from '../src/lib/settings';
import type { CalendarEvent } from '../src/lib/types';
import { runEnrolment, type VoicePhase } from '../src/settings/ownerVoice';
import { armRetro, MIC_UNAVAILABLE } from '../src/settings/retroRules';
import { AutoRecordMachine, type Pending } from '../src/views/autoRecordMachine';
import { Finder, type FindState } from '../src/views/searchRunner';
import { loadTodos, tickTodo, type Todo } from '../src/views/TodosView';
import { UpdateMachine, type UpdateState } from '../src/views/updateMachine';
import { FakeBridge, flush } from './fake_bridge';

const last = <T>(xs: T[]): T | undefined => xs[xs.length - 1];

let bridge: FakeBridge;
const T0 = 1_700_000_000_000;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  bridge = new FakeBridge();
  setBridge(bridge);
  resetSettingsSession();
  resetReportingSession();
  bridge.handlers.set('record_app_error', () => null);
});
afterEach(() => {
  vi.useRealTimers();
  setBridge(null);
});

const attendees = [{ email: 'me@x', is_self: true }, { email: 'bo@x', is_self: false }];
const event = (id: string, inMs: number): CalendarEvent => ({ id, title: id, start_ms: T0 + inMs, end_ms: T0 + inMs + 3_600_000, attendees, platform: 'meet' });

describe('auto-record watcher', () => {
  function machine(events: () => CalendarEvent[]) {
    const started: string[] = [];
    const shown: (Pending | null)[] = [];
    bridge.handlers.set('calendar_upcoming', () => events());
    const m = new AutoRecordMachine((e) => started.push(e.id), (p) => shown.push(p));
    return { m, started, shown };
  }

  it('offers with lead 1 an event 59 s away, not one 61 s away, asking for 2 minutes', async () => {
    const { m } = machine(() => [event('late', 61_000), event('soon', 59_000)]);
    m.startPolling(1);
    await flush();
    expect(bridge.commands('calendar_upcoming')[0].args).toEqual({ withinMinutes: 2 });
    expect(m.pending?.event.id).toBe('soon');
    m.stopPolling();
    const five = machine(() => []);
    five.m.startPolling(5);
    await flush();
    expect(last(bridge.commands('calendar_upcoming'))!.args).toEqual({ withinMinutes: 6 });
    five.m.stopPolling();
  });

  it('counts down 20 s and starts once; a cancelled event is never offered again', async () => {
    const { m, started } = machine(() => [event('a', 30_000)]);
    m.startPolling(1);
    await flush();
    await vi.advanceTimersByTimeAsync(19_000);
    expect(m.pending?.secondsLeft).toBe(1);
    expect(started).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(started).toEqual(['a']);
    expect(m.pending).toBeNull();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(m.pending).toBeNull();

    const c = machine(() => [event('b', 30_000)]);
    c.m.startPolling(1);
    await flush();
    c.m.cancel();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(c.m.pending).toBeNull();
    expect(c.started).toEqual([]);
    c.m.stopPolling();
    m.stopPolling();
  });

  it('starts at once on the back end event mid-countdown, and ignores it afterwards', async () => {
    const { m, started } = machine(() => [event('a', 30_000)]);
    m.startPolling(1);
    await flush();
    await vi.advanceTimersByTimeAsync(5_000);
    m.backendEvent(event('a', 30_000));
    expect(started).toEqual(['a']);
    expect(m.pending).toBeNull();
    await vi.advanceTimersByTimeAsync(30_000);
    m.backendEvent(event('a', 30_000));
    m.backendEvent({ id: 'x', title: 'no start' });
    expect(started).toEqual(['a']);
    m.stopPolling();
  });

  it('drops a countdown when stopped, unhandled, so a later poll offers it again', async () => {
    const { m, started } = machine(() => [event('a', 30_000)]);
    m.startPolling(1);
    await flush();
    m.stopPolling();
    expect(m.pending).toBeNull();
    m.startPolling(1);
    await flush();
    expect(m.pending?.event.id).toBe('a');
    expect(started).toEqual([]);
    m.stopPolling();
  });

  it('drops an answer that arrives after polling stopped', async () => {
    const { m } = machine(() => [event('a', 30_000)]);
    const held = bridge.hold('calendar_upcoming');
    m.startPolling(1);
    m.stopPolling();
    held.resolve([event('a', 30_000)]);
    await flush();
    expect(m.pending).toBeNull();
  });
});

describe('update banner', () => {
  const status = { currentVersion: '1.0.0', version: '1.1.0', notes: '', mandatory: false };
  function machine() {
    const states: UpdateState[] = [];
    const m = new UpdateMachine((s) => states.push(s));
    return { m, states };
  }

  it('checks silently after 4 s; nothing found shows nothing, a failure leaves no trace', async () => {
    const { m, states } = machine();
    bridge.handlers.set('updater_check', () => null);
    m.start();
    await vi.advanceTimersByTimeAsync(3_999);
    expect(bridge.commands('updater_check')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.commands('updater_check')).toHaveLength(1);
    expect(states).toEqual([]);
    bridge.handlers.set('updater_check', () => {
      throw 'offline';
    });
    await m.check(false);
    expect(states).toEqual([]);
  });

  it('shows a manual result for 3.5 s unless the state changed meanwhile', async () => {
    const { m, states } = machine();
    bridge.handlers.set('updater_check', () => null);
    await m.check(true);
    expect(m.state.kind).toBe('upToDate');
    await vi.advanceTimersByTimeAsync(3_499);
    expect(m.state.kind).toBe('upToDate');
    await vi.advanceTimersByTimeAsync(1);
    expect(m.state.kind).toBe('idle');

    bridge.handlers.set('updater_check', () => {
      throw 'offline';
    });
    await m.check(true);
    expect(m.state.kind).toBe('checkFailed');
    await vi.advanceTimersByTimeAsync(2_000);
    bridge.handlers.set('updater_check', () => status);
    await m.check(true);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(m.state).toEqual({ kind: 'available', status });
    expect(states.map((s) => s.kind)).toEqual(['checking', 'upToDate', 'idle', 'checking', 'checkFailed', 'checking', 'available']);
  });

  it('installs with progress, shows a failed install, and keeps a mandatory update', async () => {
    const { m } = machine();
    bridge.handlers.set('updater_check', () => ({ ...status, mandatory: true }));
    await m.check(false);
    m.dismiss();
    expect(m.state.kind).toBe('available');
    const held = bridge.hold('updater_install');
    void m.install();
    expect(m.state).toMatchObject({ kind: 'downloading', progress: null });
    await m.check(true);
    expect(m.state.kind).toBe('downloading');
    m.progress({ downloaded: 10, total: 100, done: false });
    expect(m.state).toMatchObject({ kind: 'downloading', progress: { downloaded: 10 } });
    held.reject({ weird: true });
    await flush();
    expect(m.state).toMatchObject({ kind: 'error', message: 'The update could not be installed.' });
    m.progress({ downloaded: 20, total: 100 });
    expect(m.state.kind).toBe('error');
    bridge.handlers.set('updater_install', () => {
      throw 'signature mismatch';
    });
    await m.install();
    expect(m.state).toMatchObject({ kind: 'error', message: 'signature mismatch' });
    m.dismiss();
    expect(m.state.kind).toBe('error');
  });
});

describe('search as you type', () => {
  it('sends one search 180 ms after the last change; emptying asks nothing', async () => {
    const seen: Partial<FindState>[] = [];
    bridge.handlers.set('search_meetings', (a) => [{ meeting_id: 'm', title: 't', started_at: 1, snippet: String(a.query), rank: 1 }]);
    const f = new Finder((s) => seen.push(s));
    for (const q of ['p', 'pr', 'pri', 'pric ']) {
      f.change(q);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(bridge.commands('search_meetings')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(80);
    expect(bridge.commands('search_meetings').map((c) => c.args)).toEqual([{ query: 'pric' }]);
    expect(last(seen)).toMatchObject({ searched: true, searching: false, hits: [{ snippet: 'pric' }] });
    f.change('x');
    f.change('   ');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(bridge.commands('search_meetings')).toHaveLength(1);
    expect(last(seen)).toEqual({ hits: [], searched: false, searching: false });
  });

  it('treats a failed search as no hits', async () => {
    const seen: Partial<FindState>[] = [];
    bridge.handlers.set('search_meetings', () => {
      throw 'db locked';
    });
    const f = new Finder((s) => seen.push(s));
    f.change('q');
    await vi.advanceTimersByTimeAsync(180);
    expect(last(seen)).toEqual({ hits: [], searched: true, searching: false });
  });
});

describe('to-dos', () => {
  it('lists only after the backfill answered, with the owner aliases', async () => {
    bridge.memory.set('ownerName', '  Ana Ruiz ');
    const backfill = bridge.hold('backfill_todos');
    bridge.handlers.set('list_todos', () => []);
    const p = loadTodos();
    await flush();
    expect(bridge.commands('list_todos')).toHaveLength(0);
    backfill.reject('scan failed');
    expect(await p).toEqual([]);
    expect(bridge.commands('list_todos')[0].args).toEqual({ ownerAliases: ['Ana Ruiz'] });
    bridge.handlers.set('list_todos', () => {
      throw 'no db';
    });
    bridge.handlers.set('backfill_todos', () => 0);
    expect(await loadTodos()).toBeNull();
  });

  it('reverts a refused tick', async () => {
    const t: Todo = { id: 't1', meeting_id: 'm', text: 'x', done: false, meeting_title: '', meeting_started_at: 0 };
    const flips: boolean[] = [];
    bridge.handlers.set('set_todo_done', () => {
      throw 'gone';
    });
    await tickTodo(t, (_, d) => flips.push(d));
    expect(flips).toEqual([true, false]);
    expect(bridge.commands('set_todo_done')[0].args).toEqual({ id: 't1', done: true });
  });
});

describe('arming Duvez-Ureved', () => {
  it('shows the microphone error after 5 s, and a late success replaces it', async () => {
    const log: string[] = [];
    let resolve!: (v: string) => void;
    const p = armRetro(() => new Promise<string>((r) => (resolve = r)), {
      arming: (on) => log.push(`arming ${on}`),
      error: (e) => log.push(`error ${e ? e.message : 'none'}`),
      armed: (st) => log.push(`armed ${st}`),
      failed: () => log.push('failed'),
    });
    await vi.advanceTimersByTimeAsync(4_999);
    expect(log).toEqual(['arming true', 'error none']);
    await vi.advanceTimersByTimeAsync(1);
    expect(log.slice(2)).toEqual(['arming false', `error ${MIC_UNAVAILABLE}`]);
    resolve('status');
    await p;
    expect(log.slice(4)).toEqual(['arming false', 'error none', 'armed status']);
  });

  it('reads a coded rejection, and shows anything else as the microphone error', async () => {
    const errors: (string | null)[] = [];
    const hooks = { arming: () => {}, error: (e: { code: string } | null) => errors.push(e?.code ?? null), armed: () => {}, failed: () => {} };
    await armRetro(() => Promise.reject({ code: 'recording_active', message: 'busy' }), hooks);
    await armRetro(() => Promise.reject('plain text'), hooks);
    expect(errors).toEqual([null, 'recording_active', null, 'mic_unavailable']);
  });
});

describe('owner voice enrolment', () => {
  function run() {
    const phases: VoicePhase[] = [];
    const seconds: number[] = [];
    let phase: VoicePhase = 'idle';
    const done = runEnrolment({
      phaseNow: () => phase,
      phase: (p) => {
        phase = p;
        phases.push(p);
      },
      seconds: (n) => seconds.push(n),
      status: () => {},
      error: () => {},
      timer: () => {},
    });
    return { done, phases, seconds, now: () => phase };
  }

  it('returns to idle at once when the answer beats the countdown', async () => {
    bridge.handlers.set('diarizer_prepare', () => null);
    const enrol = bridge.hold('enroll_owner_voice');
    const r = run();
    await flush();
    await vi.advanceTimersByTimeAsync(4_000);
    enrol.resolve({ enrolled: true, meeting_count: 1 });
    await r.done;
    expect(r.phases).toEqual(['preparing', 'recording', 'idle']);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(r.seconds).toEqual([10, 9, 8, 7, 6]);
  });

  it('shows saving after 10 s until a late answer, never a negative count', async () => {
    bridge.handlers.set('diarizer_prepare', () => null);
    const enrol = bridge.hold('enroll_owner_voice');
    const r = run();
    await flush();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(r.now()).toBe('saving');
    expect(Math.min(...r.seconds)).toBe(0);
    enrol.resolve({ enrolled: true, meeting_count: 2 });
    await r.done;
    expect(r.phases).toEqual(['preparing', 'recording', 'saving', 'idle']);
  });
});
