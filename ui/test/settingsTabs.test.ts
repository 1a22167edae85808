import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/lib/ipc';
import { DEFAULT_NOTES_PROMPT } from '../src/lib/prompt';
import { applyDownloadEvent, EMPTY_DOWNLOADS, formatEta, nextEta, type DownloadProgress, type Sample } from '../src/settings/downloads';
import {
  activeTermCount,
  calendarFailurePhase,
  clampStep,
  ConnectAttempts,
  dailyRefreshDue,
  DAY_MS,
  diagnosticsText,
  diskBlocked,
  ggufPathProblem,
  micState,
  neededMb,
  promptState,
  UndoKeeper,
  type DictionaryTerm,
} from '../src/settings/logic';
import { copyDiagnostics } from '../src/settings/PrivacyTab';
import { FakeBridge } from './fake_bridge';

describe('download ETA', () => {
  // Feeds (time ms, bytes) samples in order and reports the ETA after each.
  const run = (points: [number, number][], total: number | null) => {
    let samples: Sample[] = [];
    return points.map(([t, b]) => {
      const r = nextEta(samples, t, b, total);
      samples = r.samples;
      return r.eta;
    });
  };
  it.each<[string, [number, number][], number | null, (number | null)[]]>([
    ['needs two samples', [[0, 0], [1000, 100]], 1100, [null, 10]],
    ['no gain gives none', [[0, 100], [1000, 100]], 1000, [null, null]],
    ['unknown total gives none', [[0, 0], [1000, 100]], null, [null, null]],
    ['done bytes give none', [[0, 0], [1000, 1000]], 1000, [null, null]],
    ['never below one second', [[0, 0], [1000, 999_000]], 1_000_000, [null, 1]],
    // The sample at 0 falls out once it is more than 5 s old; the rate comes from 1 s on.
    ['drops samples older than 5 s', [[0, 0], [1000, 100], [5500, 1000]], 10_000, [null, 99, 45]],
    ['a lone fresh sample after a gap gives none', [[0, 0], [9000, 500]], 1000, [null, null]],
  ])('%s', (_n, points, total, want) => {
    expect(run(points, total)).toEqual(want);
  });

  it.each([
    [1, '1s'],
    [59, '59s'],
    [60, '1 min'],
    [89, '1 min'],
    [90, '2 min'],
    [3569, '59 min'],
    [3570, '1h 0m'],
    [7380, '2h 3m'],
  ])('formatEta(%i) = %s', (s, want) => {
    expect(formatEta(s)).toBe(want);
  });
});

describe('download events', () => {
  const ev = (over: Partial<DownloadProgress>): DownloadProgress => ({ kind: 'whisper', model_id: 'ggml-small', bytes: 0, total: 100, done: false, error: null, ...over });
  it('progress clears a stored error; the end keeps its error or clears it', () => {
    let s = applyDownloadEvent(EMPTY_DOWNLOADS, ev({ done: true, error: 'network down' }), 0);
    expect(s.errorById).toEqual({ 'whisper:ggml-small': 'network down' });
    s = applyDownloadEvent(s, ev({ bytes: 10 }), 100);
    expect(s.errorById).toEqual({});
    expect(s.progressById['whisper:ggml-small']).toEqual({ bytes: 10, total: 100, etaSeconds: null });
    const canceled = applyDownloadEvent(s, ev({ done: true, error: 'canceled' }), 200);
    expect(canceled.progressById).toEqual({});
    expect(canceled.samples).toEqual({});
    expect(canceled.errorById['whisper:ggml-small']).toBe('canceled');
    expect(applyDownloadEvent(s, ev({ done: true }), 200).errorById).toEqual({});
  });
});

describe('custom model path', () => {
  it.each([
    ['/home/ada/m/Model.GGUF', null],
    ['/home/ada/m/model.gguf', null],
    ['', 'Enter the full path to a .gguf model file.'],
    ['/home/ada/m/model.bin', "That doesn't look like a .gguf file. Choose a GGUF model."],
    ['/home/ada/m/model.gguf.part', "That doesn't look like a .gguf file. Choose a GGUF model."],
  ])('%j', (path, want) => {
    expect(ggufPathProblem(path)).toBe(want);
  });
});

const term = (source: string, enabled = true): DictionaryTerm => ({ id: `${source}-${Math.random()}`, term: 'x', source, enabled, pinned: false, isPerson: false, lastSeenAt: null, createdAt: 0 });

describe('dictionary', () => {
  it('counts enabled terms of switched-on sources, learned following manual', () => {
    const terms = [term('manual'), term('learned'), term('contacts'), term('calendar'), term('calendar', false)];
    expect(activeTermCount(terms, { manual: true, contacts: true, calendar: true })).toBe(4);
    expect(activeTermCount(terms, { manual: false, contacts: true, calendar: true })).toBe(2);
    expect(activeTermCount(terms, { manual: true, contacts: false, calendar: false })).toBe(2);
  });

  const now = 10 * DAY_MS;
  it.each<[string, string[], number, boolean]>([
    ['manual terms only, never refreshed', ['manual', 'learned'], 0, false],
    ['a contacts term, never refreshed', ['manual', 'contacts'], 0, true],
    ['a calendar term, refreshed just under a day ago', ['calendar'], now - DAY_MS + 1, false],
    ['a calendar term, refreshed exactly a day ago', ['calendar'], now - DAY_MS, true],
  ])('daily refresh: %s', (_n, sources, last, want) => {
    expect(dailyRefreshDue(sources.map((s) => term(s)), last, now)).toBe(want);
  });

  describe('undo', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());
    it('gives the removed terms back inside 10 s and nothing after', () => {
      const seen: (string[] | null)[] = [];
      const k = new UndoKeeper<string>(10_000, (v) => seen.push(v));
      k.keep(['a', 'b']);
      vi.advanceTimersByTime(9_999);
      expect(k.take()).toEqual(['a', 'b']);
      expect(k.take()).toBeNull();
      k.keep(['c']);
      vi.advanceTimersByTime(10_000);
      expect(seen[seen.length - 1]).toBeNull();
      expect(k.take()).toBeNull();
    });
    it('a second clear restarts the window', () => {
      const k = new UndoKeeper<string>(10_000, () => {});
      k.keep(['a']);
      vi.advanceTimersByTime(8_000);
      k.keep(['b']);
      vi.advanceTimersByTime(8_000);
      expect(k.take()).toEqual(['b']);
    });
  });
});

describe('notes prompt', () => {
  it.each([
    ['saved default, untouched', DEFAULT_NOTES_PROMPT, DEFAULT_NOTES_PROMPT, { dirty: false, isDefault: true }],
    ['own prompt, reset to default', DEFAULT_NOTES_PROMPT, 'mine', { dirty: true, isDefault: true }],
    ['own prompt edited', 'mine!', 'mine', { dirty: true, isDefault: false }],
    ['default with a trailing space', `${DEFAULT_NOTES_PROMPT} `, DEFAULT_NOTES_PROMPT, { dirty: true, isDefault: false }],
  ])('%s', (_n, draft, saved, want) => {
    expect(promptState(draft, saved, DEFAULT_NOTES_PROMPT)).toEqual(want);
  });
});

describe('diagnostics', () => {
  const summary = {
    log_path: '/home/ada/.local/share/com.tarnquill.app/tarnquill.log',
    app_version: '0.2.9',
    recent_errors: [
      { ts_ms: Date.UTC(2026, 0, 2, 3, 4, 5, 6), source: 'frontend', message: 'TypeError: x is undefined\n    at f (index.js:1:2)' },
      { ts_ms: Date.UTC(2026, 5, 1, 12, 0, 0, 0), source: 'audio', message: 'device gone' },
    ],
  };
  const want = [
    'Tarnquill diagnostics (copied by you; nothing was sent)',
    'app_version: 0.2.9',
    'log file: /home/ada/.local/share/com.tarnquill.app/tarnquill.log',
    '',
    'recent errors:',
    '  [2026-01-02T03:04:05.006Z] frontend: TypeError: x is undefined',
    '  [2026-06-01T12:00:00.000Z] audio: device gone',
    '',
    'session log tail (last 200 lines):',
    '[app] started\n[app] ready',
  ].join('\n');

  it('builds the exact text in UTC with first lines only', () => {
    expect(diagnosticsText(summary, '[app] started\n[app] ready')).toBe(want);
  });

  it('fetches the summary first when none was loaded, and calls nothing else', async () => {
    const b = new FakeBridge();
    b.handlers.set('diagnostics_log_tail', () => '[app] started\n[app] ready');
    b.handlers.set('diagnostics_summary', () => summary);
    setBridge(b);
    let written = '';
    await copyDiagnostics(null, async (t) => {
      written = t;
    });
    expect(written).toBe(want);
    expect(b.calls.map((c) => c.cmd)).toEqual(['diagnostics_log_tail', 'diagnostics_summary']);
    expect(b.calls[0].args).toEqual({ lines: 200 });
    setBridge(null);
  });
});

describe('onboarding', () => {
  it.each([
    [3, 3],
    [-2, 0],
    [9, 6],
    [2.7, 2],
    ['4', 0],
    [Number.NaN, 0],
  ])('step %j clamps to %i', (v, want) => {
    expect(clampStep(v)).toBe(want);
  });

  it('blocks below the models plus 1,000 MB, only once the free space is known', () => {
    const need = neededMb('ggml-small', 'llama-3.2-1b-q4');
    expect(need).toBe(488 + 800 + 45);
    const edge = (need + 1000) * 1e6;
    expect(diskBlocked(null, need)).toBe(false);
    expect(diskBlocked(edge - 1, need)).toBe(true);
    expect(diskBlocked(edge, need)).toBe(false);
    expect(neededMb('nope', 'nope')).toBe(45);
  });

  it.each([
    [{ microphone: 'prompted' }, 'granted'],
    [{ microphone: 'denied' }, 'denied'],
    [{}, 'unknown'],
    [null, 'unknown'],
  ])('microphone answer %j reads %s', (a, want) => {
    expect(micState(a)).toBe(want);
  });

  it.each([
    ['Request had insufficient authentication scopes', 'scope_denied'],
    ['HTTP 403 from the token endpoint', 'scope_denied'],
    ['access_denied', 'scope_denied'],
    ['connect timed out', 'error'],
  ])('connect failure %j is %s', (e, want) => {
    expect(calendarFailurePhase(e)).toBe(want);
  });

  describe('connect attempts', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());
    it('times out at 120 s, yet a late success of the newest attempt still counts', () => {
      const a = new ConnectAttempts();
      const timeouts: boolean[] = [];
      const id = a.start((newest) => timeouts.push(newest));
      vi.advanceTimersByTime(119_999);
      expect(timeouts).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(timeouts).toEqual([true]);
      expect(a.settle(id)).toBe(true);
    });
    it('a stale answer is ignored and does not stop the newer timer', () => {
      const a = new ConnectAttempts();
      const timeouts: number[] = [];
      const first = a.start(() => timeouts.push(1));
      vi.advanceTimersByTime(60_000);
      const second = a.start(() => timeouts.push(2));
      expect(a.settle(first)).toBe(false);
      vi.advanceTimersByTime(120_000);
      expect(timeouts).toEqual([2]);
      expect(a.settle(second)).toBe(true);
    });
    it('an answer in time stops the timer', () => {
      const a = new ConnectAttempts();
      const timeouts: number[] = [];
      const id = a.start(() => timeouts.push(1));
      expect(a.settle(id)).toBe(true);
      vi.advanceTimersByTime(200_000);
      expect(timeouts).toEqual([]);
    });
  });
});
