import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/lib/ipc';
import { resetReportingSession } from '../src/lib/reporting';
import { resetSettingsSession } from '../src/lib/settings';
import type { Segment } from '../src/lib/types';
import { discardSequence, endSequence, FALLBACK_NOTE, ManifestFlusher, newRecording, startCapture, startSlideLoop, stopOrphanedStart, type Phase, type RecordingData } from '../src/views/liveRecording';
import { storeSegments } from '../src/views/transcript';
import { FakeBridge, flush } from './fake_bridge';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
  resetSettingsSession();
  resetReportingSession();
  bridge.memory.set('whisperId', 'ggml-small');
  bridge.memory.set('llmId', 'qwen');
  for (const c of ['clear_session', 'sync_todos_for_meeting', 'net_meter_finalize', 'save_speaker_suggestions', 'save_meeting_segments', 'save_vision_summary', 'vision_stop', 'save_slides', 'record_app_error', 'delete_recordings'])
    bridge.handlers.set(c, () => null);
  bridge.handlers.set('audio_stop', () => ({ mic_path: null, sys_path: null }));
  bridge.handlers.set('transcribe_recording', () => 'You: hello there');
  bridge.handlers.set('enhance_notes', () => '## Notes\n- hello');
  bridge.handlers.set('generate_meeting_title', () => '  Weekly sync  ');
  bridge.handlers.set('save_meeting', (a) => a.meeting);
});

const seg = (start_ms: number, text: string): Segment => ({ start_ms, end_ms: start_ms + 500, text, label: 'You' });

function recording(over: Partial<RecordingData> = {}): RecordingData {
  const d = newRecording(null, 1_700_000_000);
  Object.assign(d, { micPath: '/r/rec-1.wav', sysPath: '/r/sys-1.wav', sessionId: 'sess-1', title: 'Meeting Mar 1, 9:00 AM', initialTitle: 'Meeting Mar 1, 9:00 AM' }, over);
  return d;
}

async function end(d: RecordingData) {
  const phases: [Phase, string][] = [];
  let n = 0;
  const id = await endSequence(d, { phase: (p, s) => phases.push([p, s]), changed: () => {} }, { newId: () => `m-${++n}`, now: () => 1_700_000_600 });
  const saved = bridge.commands('save_meeting').map((c) => c.args.meeting as Record<string, unknown>);
  return { id, phases, saved: saved[saved.length - 1] };
}

describe('end of a meeting', () => {
  it('sends its commands in order and saves what it gathered', async () => {
    const d = recording({ notes: 'rough' });
    d.slides.push({ t_ms: 5, text: 'slide' });
    const { id, phases, saved } = await end(d);
    expect(id).toBe('m-1');
    const order = bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'));
    expect(order).toEqual(['audio_stop', 'transcribe_recording', 'enhance_notes', 'generate_meeting_title', 'save_meeting', 'clear_session', 'sync_todos_for_meeting', 'net_meter_finalize', 'save_slides', 'save_speaker_suggestions', 'save_meeting_segments', 'save_vision_summary', 'vision_stop']);
    expect(bridge.commands('transcribe_recording')[0].args).toEqual({ micPath: '/r/rec-1.wav', sysPath: '/r/sys-1.wav', modelId: 'ggml-small', diarize: true, customModelPath: null, customModelTemplate: null, language: 'auto' });
    expect(saved).toEqual({ id: 'm-1', title: 'Weekly sync', started_at: 1_700_000_000, ended_at: 1_700_000_600, transcript: 'You: hello there', raw_notes: 'rough', enhanced_notes: '## Notes\n- hello', linked_event_id: null });
    expect(bridge.commands('save_slides')[0].args).toEqual({ meetingId: 'm-1', slides: [{ meeting_id: 'm-1', t_ms: 5, text: 'slide' }] });
    expect(phases.map((p) => p[0])).toEqual(['transcribing', 'transcribing', 'polishing', 'saving']);
    expect(phases[1][1]).toBe('Transcribing + identifying speakers with ggml-small…');
    expect(d.sessionId).toBeNull();
  });

  it.each([
    ['failed, with live text', 'boom', true, 'You: live words'],
    ['failed, without live text', 'boom', false, '_(transcription failed: boom)_'],
    ['blank, with live text', '', true, 'You: live words'],
  ])('a transcription that %s', async (_n, result, withLive, want) => {
    bridge.handlers.set('transcribe_recording', () => {
      if (result) throw result;
      return '  ';
    });
    const d = recording();
    if (withLive) storeSegments(d.segments, 'mic', [seg(0, 'live words')]);
    const { saved } = await end(d);
    expect(saved.transcript).toBe(want);
    expect(d.finalTranscript).toBe(want);
  });

  it('keeps the polish failure in the notes and asks no title for it', async () => {
    bridge.handlers.set('enhance_notes', () => {
      throw 'no model';
    });
    const { saved } = await end(recording());
    expect(saved.enhanced_notes).toBe('_(enhancement failed: no model)_');
    expect(bridge.commands('generate_meeting_title')).toHaveLength(0);
  });

  it.each([
    ['a calendar recording', { event: { id: 'ev-9', title: 'Standup', start_ms: 1 }, title: 'Standup', initialTitle: 'Standup' }, 0, 'Standup', 'ev-9'],
    ['a title the user typed', { title: 'My title' }, 0, 'My title', null],
    ['a cleared title', { title: '   ', initialTitle: 'x' }, 0, /^Meeting [A-Z][a-z]{2} \d+, \d+:\d\d [AP]M$/, null],
    ['an untouched title', {}, 1, 'Weekly sync', null],
  ])('title for %s', async (_n, over, asks, title, linked) => {
    const { saved } = await end(recording(over as Partial<RecordingData>));
    expect(bridge.commands('generate_meeting_title')).toHaveLength(asks);
    if (title instanceof RegExp) expect(saved.title).toMatch(title);
    else expect(saved.title).toBe(title);
    expect(saved.linked_event_id).toBe(linked);
  });

  it('keeps the title when the generated one is blank or fails', async () => {
    bridge.handlers.set('generate_meeting_title', () => '   ');
    expect((await end(recording())).saved.title).toBe('Meeting Mar 1, 9:00 AM');
    bridge.handlers.set('generate_meeting_title', () => {
      throw 'x';
    });
    expect((await end(recording())).saved.title).toBe('Meeting Mar 1, 9:00 AM');
  });

  it.each([
    ['trimmed to 30 s', 30000, 1],
    ['kept whole', null, 0],
    ['kept at its length', 90000, 0],
  ])('a 90 s pre-roll %s', async (_n, keep, trims) => {
    bridge.handlers.set('retro_trim_preroll', () => ({ preroll_ms: 30000, started_at_shift_secs: 60 }));
    const d = recording({ preroll: { ms: 90000, gaps: [] }, prerollKeep: keep, startedAt: 1_699_999_910 });
    const { saved } = await end(d);
    const calls = bridge.commands('retro_trim_preroll');
    expect(calls).toHaveLength(trims);
    if (trims) {
      expect(calls[0].args).toEqual({ micPath: '/r/rec-1.wav', sysPath: '/r/sys-1.wav', sessionId: 'sess-1', prerollMs: 90000, keepMs: 30000 });
      expect(saved.started_at).toBe(1_699_999_970);
      expect(d.preroll).toEqual({ ms: 30000, gaps: [] });
    } else expect(saved.started_at).toBe(1_699_999_910);
  });

  it('goes on with the full pre-roll when the trim fails', async () => {
    bridge.handlers.set('retro_trim_preroll', () => {
      throw 'locked';
    });
    const { id } = await end(recording({ preroll: { ms: 90000, gaps: [] }, prerollKeep: 0 }));
    expect(id).toBe('m-1');
    expect(bridge.commands('record_app_error')[0].args).toEqual({ source: 'retro-trim-preroll', message: 'trim failed, keeping full pre-roll: locked' });
  });

  it('stops on a failed save, and a retry saves under a new id with the kept paths', async () => {
    let fail = true;
    bridge.handlers.set('save_meeting', (a) => {
      if (fail) throw 'disk full';
      return a.meeting;
    });
    bridge.handlers.set('audio_stop', () => ({ mic_path: '/r/rec-1.wav', sys_path: null }));
    const d = recording();
    const phases: [Phase, string][] = [];
    let n = 0;
    const ui = { phase: (p: Phase, s: string) => phases.push([p, s]), changed: () => {} };
    const deps = { newId: () => `m-${++n}`, now: () => 1 };
    expect(await endSequence(d, ui, deps)).toBeNull();
    expect(phases[phases.length - 1]).toEqual(['failed', 'Could not save this meeting: disk full']);
    expect(bridge.commands('clear_session')).toHaveLength(0);
    expect(d.sessionId).toBe('sess-1');

    fail = false;
    bridge.handlers.set('audio_stop', () => ({ mic_path: null, sys_path: null }));
    expect(await endSequence(d, ui, deps)).toBe('m-2');
    expect(bridge.commands('audio_stop')).toHaveLength(2);
    expect(bridge.commands('transcribe_recording')[1].args).toMatchObject({ micPath: '/r/rec-1.wav', sysPath: '/r/sys-1.wav' });
    expect(bridge.commands('clear_session')[0].args).toEqual({ sessionId: 'sess-1' });
  });

  it('absorbs every failure after the save', async () => {
    for (const c of ['clear_session', 'sync_todos_for_meeting', 'net_meter_finalize', 'save_speaker_suggestions', 'save_meeting_segments', 'save_vision_summary', 'vision_stop'])
      bridge.handlers.set(c, () => {
        throw `${c} broke`;
      });
    const d = recording();
    expect((await end(d)).id).toBe('m-1');
    await flush();
    expect(d.sessionId).toBe('sess-1');
    expect(bridge.commands('record_app_error').map((c) => c.args.source)).toEqual(['session-clear']);
  });

  it('saves notes without a transcript when nothing was captured', async () => {
    const { saved } = await end(recording({ micPath: null, sysPath: null, sessionId: null, notes: 'typed' }));
    expect(bridge.commands('transcribe_recording')).toHaveLength(0);
    expect(saved).toMatchObject({ transcript: '', raw_notes: 'typed' });
  });
});

describe('discard', () => {
  it('stops, ends the session and removes both tracks', async () => {
    const d = recording();
    await discardSequence(d);
    await flush();
    const order = bridge.calls.map((c) => c.cmd);
    expect(order).toEqual(['audio_stop', 'clear_session', 'delete_recordings', 'net_meter_finalize']);
    expect(bridge.commands('delete_recordings')[0].args).toEqual({ ids: ['rec-1.wav', 'sys-1.wav'] });
    expect(bridge.commands('net_meter_finalize')[0].args).toEqual({ meetingId: null });
  });
});

describe('start', () => {
  const cfg = { slideCapture: false, slideIntervalMs: 20000, whisperId: '', language: 'auto' };

  it('falls back once to a plain start when the buffer cannot be spliced', async () => {
    bridge.handlers.set('retro_capture_start', () => {
      throw { code: 'not_armed', message: 'buffer is not armed' };
    });
    bridge.handlers.set('audio_start', () => ({ mic_path: '/r/rec.wav', session_id: 's', warning: 'No system audio.' }));
    const out = await startCapture(cfg, 'hotkey');
    expect(out).toMatchObject({ ok: true, prerollMs: 0, warning: `No system audio. ${FALLBACK_NOTE}` });
    expect(bridge.commands('retro_capture_start')[0].args).toEqual({ whisperId: null, language: 'auto', entry: 'hotkey' });
    expect(bridge.commands('record_app_error')[0].args.message).toBe('splice failed, falling back to plain start: buffer is not armed');
  });

  it('answers the error when the plain start fails too', async () => {
    bridge.handlers.set('audio_start', () => {
      throw 'no input device';
    });
    expect(await startCapture(cfg, null)).toEqual({ ok: false, error: 'no input device' });
  });

  it('stops a start that answered after its view went away', async () => {
    await stopOrphanedStart({ mic_path: '/r/a.wav', session_id: 'late' });
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['audio_stop', {}],
      ['clear_session', { sessionId: 'late' }],
    ]);
  });
});

describe('recording timers', () => {
  afterEach(() => vi.useRealTimers());

  it('writes the manifest only on a change, and again after a failed write', async () => {
    let fail = false;
    bridge.handlers.set('session_manifest_update', () => {
      if (fail) throw 'read-only';
      return null;
    });
    const d = recording({ title: ' Sync ' });
    const m = new ManifestFlusher();
    await m.tick(d, false);
    await m.tick(d, false);
    expect(bridge.commands('session_manifest_update').map((c) => c.args)).toEqual([{ sessionId: 'sess-1', transcript: '', titleHint: 'Sync' }]);
    storeSegments(d.segments, 'mic', [seg(0, 'hi')]);
    fail = true;
    await m.tick(d, false);
    fail = false;
    await m.tick(d, false);
    await m.tick(d, true); // the end has begun
    d.title = '';
    await m.tick({ ...d, sessionId: null }, false); // no session
    const sent = bridge.commands('session_manifest_update').map((c) => c.args);
    expect(sent).toEqual([
      { sessionId: 'sess-1', transcript: '', titleHint: 'Sync' },
      { sessionId: 'sess-1', transcript: 'You: hi', titleHint: 'Sync' },
      { sessionId: 'sess-1', transcript: 'You: hi', titleHint: 'Sync' },
    ]);
    expect(bridge.commands('record_app_error')[0].args).toEqual({ source: 'session-manifest-flush', message: 'manifest flush failed: read-only' });
  });

  it('captures a slide at once and waits for each capture before the next interval', async () => {
    vi.useFakeTimers();
    const first = bridge.hold('vision_capture_slide');
    bridge.handlers.set('vision_capture_slide', () => null);
    const slides: unknown[] = [];
    const stop = startSlideLoop(5000, (s) => slides.push(s));
    await flush();
    expect(bridge.commands('vision_capture_slide')).toHaveLength(1);
    expect(bridge.commands('vision_capture_slide')[0].args).toEqual({});
    await vi.advanceTimersByTimeAsync(12000); // the first capture is still running
    expect(bridge.commands('vision_capture_slide')).toHaveLength(1);
    first.resolve({ t_ms: 7, text: 'Q3 plan', extra: 1 });
    await flush();
    expect(slides).toEqual([{ t_ms: 7, text: 'Q3 plan' }]);
    await vi.advanceTimersByTimeAsync(4999);
    expect(bridge.commands('vision_capture_slide')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.commands('vision_capture_slide')).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(20000);
    expect(bridge.commands('vision_capture_slide')).toHaveLength(2);
  });
});
