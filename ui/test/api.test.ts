import { beforeEach, describe, expect, it } from 'vitest';
import { api } from '../src/lib/api';
import { setBridge } from '../src/lib/ipc';
import { FakeBridge } from './fake_bridge';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
});

// Answers a command with its own name and arguments.
function echo(cmd: string) {
  bridge.handlers.set(cmd, (args) => ({ cmd, args }));
}

function snakeOf(member: string): string {
  if (member === 'systemRamGB') return 'system_ram_gb';
  return member.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
}

describe('api', () => {
  it('has one member per command, named after it, sending positional parameters in key order', async () => {
    const members = Object.keys(api) as (keyof typeof api)[];
    expect(members).toHaveLength(120);
    for (const m of members) {
      const cmd = snakeOf(m);
      echo(cmd);
      const fn = api[m] as (...a: unknown[]) => Promise<{ cmd: string; args: Record<string, unknown> }>;
      const params = Array.from({ length: 8 }, (_, i) => `p${i}`);
      const res = await fn(...params);
      expect(res.cmd, m).toBe(cmd);
      // Plain members send their parameters, in order, under as many keys as they have.
      const sent = Object.values(res.args);
      if (!['exportReceipt', 'retroCaptureStart'].includes(m)) expect(sent, m).toEqual(params.slice(0, sent.length));
    }
  });

  it.each([
    ['audioStart', [], 'audio_start', { whisperId: null, language: null }],
    ['audioStart', ['ggml-small', 'en'], 'audio_start', { whisperId: 'ggml-small', language: 'en' }],
    ['sessionManifestUpdate', ['s1', 'text'], 'session_manifest_update', { sessionId: 's1', transcript: 'text', titleHint: null }],
    ['retroArm', [10], 'retro_arm', { bufferMin: 10, hotkey: null }],
    ['retroCaptureStart', [{ at: 1 }, 'ggml-small'], 'retro_capture_start', { whisperId: 'ggml-small', language: null, entry: { at: 1 } }],
    ['recordActivationEvent', ['app_first_open'], 'record_activation_event', { event: 'app_first_open', detail: null }],
    ['netNoteWebview', ['update_check', 'h.example'], 'net_note_webview', { purpose: 'update_check', host: 'h.example', sent: null, recv: null }],
    ['calendarConnect', [], 'calendar_connect', { provider: 'google' }],
    ['calendarUpcoming', [], 'calendar_upcoming', { withinMinutes: 60 }],
    ['calendarUpcoming', [15], 'calendar_upcoming', { withinMinutes: 15 }],
    ['listMeetings', [], 'list_meetings', {}],
    ['systemRamGB', [], 'system_ram_gb', {}],
    [
      'exportReceipt',
      [{ suggestedFilename: 'r.html', meetingId: 'm', doc: { a: 1 }, includeAudio: true, clipStartMs: 1, clipEndMs: 2 }],
      'export_receipt',
      { meetingId: 'm', doc: { a: 1 }, includeAudio: true, clipStartMs: 1, clipEndMs: 2, suggestedFilename: 'r.html' },
    ],
  ])('%s(%j) sends %s %j', async (member, params, cmd, args) => {
    bridge.handlers.set(cmd, () => 'ok');
    const fn = (api as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[member];
    await fn(...params);
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].cmd).toBe(cmd);
    // Key order matters to the back end's decoding messages and to readers of the log.
    expect(Object.entries(bridge.calls[0].args)).toEqual(Object.entries(args));
  });

  it.each([
    ['a text', 'unknown meeting'],
    ['an object', { code: 'busy', message: 'already recording' }],
  ])('passes a rejection with %s through as sent', async (_kind, error) => {
    bridge.handlers.set('retro_disarm', () => {
      throw error;
    });
    await expect(api.retroDisarm()).rejects.toEqual(error);
  });
});
