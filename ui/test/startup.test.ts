import { beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/lib/ipc';
import { resetReportingSession } from '../src/lib/reporting';
import { resetSettingsSession } from '../src/lib/settings';
import { armAtLaunch, checkPendingCrash, scanOrphans } from '../src/views/startup';
import { subscribe } from '../src/views/useBackendEvent';
import { FakeBridge, flush } from './fake_bridge';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
  resetSettingsSession();
  resetReportingSession();
  bridge.handlers.set('record_app_error', () => null);
  bridge.handlers.set('record_activation_event', () => null);
  bridge.handlers.set('archive_pending_crash', () => null);
  bridge.handlers.set('diagnostics_summary', () => ({ app_version: '0.2.9', pending_crash: { file: 'crash-1.txt', content: 'boom' } }));
});

describe('pending crash report', () => {
  it('is offered when reports are not sent automatically', async () => {
    expect(await checkPendingCrash({ diagnosticsAutoSend: false })).toEqual({ file: 'crash-1.txt', content: 'boom' });
    expect(bridge.commands('archive_pending_crash')).toHaveLength(0);
  });

  it.each([
    ['sent', () => true],
    ['failing to send', () => {
      throw 'offline';
    }],
  ])('is archived after being %s, and not offered', async (_n, send) => {
    bridge.handlers.set('send_diagnostic_report', send);
    expect(await checkPendingCrash({ diagnosticsAutoSend: true })).toBeNull();
    expect(bridge.commands('send_diagnostic_report')[0].args.payload).toMatchObject({ kind: 'crash', content: 'boom', app_version: '0.2.9' });
    expect(bridge.commands('archive_pending_crash')[0].args).toEqual({ file: 'crash-1.txt' });
  });

  it('is nothing when the summary fails or names none', async () => {
    bridge.handlers.set('diagnostics_summary', () => ({ pending_crash: null }));
    expect(await checkPendingCrash({ diagnosticsAutoSend: false })).toBeNull();
    bridge.handlers.set('diagnostics_summary', () => {
      throw 'x';
    });
    expect(await checkPendingCrash({ diagnosticsAutoSend: false })).toBeNull();
  });
});

describe('orphan scan', () => {
  it('records the offer, or reports a failed list and answers none', async () => {
    bridge.handlers.set('list_orphan_sessions', () => [{ session_id: 'a' }, { session_id: 'b' }]);
    expect(await scanOrphans()).toHaveLength(2);
    await flush();
    expect(bridge.commands('record_activation_event')[0].args).toEqual({ event: 'session_recovery_offered', detail: 'count=2' });
    bridge.handlers.set('list_orphan_sessions', () => {
      throw 'unreadable folder';
    });
    expect(await scanOrphans()).toBeNull();
    expect(bridge.commands('record_app_error')[0].args).toEqual({ source: 'session-orphan-scan', message: 'list failed: unreadable folder' });
  });
});

describe('Duvez-Ureved at launch', () => {
  const s = { retroBufferMin: 10, retroHotkey: 'ctrl+alt+super+KeyR' };
  it.each([
    ['armed', () => ({ hotkey_active: true }), null],
    ['armed without its shortcut', () => ({ hotkey_active: false, hotkey_error: { code: 'hotkey_conflict', message: 'The shortcut is taken.' } }), 'The shortcut is taken.'],
    ['refused while recording', () => {
      throw { code: 'recording_active', message: 'busy' };
    }, null],
    ['failing', () => {
      throw { code: 'io', message: 'no device' };
    }, 'Duvez-Ureved could not arm: no device'],
    ['failing with a text', () => {
      throw 'plain';
    }, 'Duvez-Ureved could not arm: plain'],
  ])('%s', async (_n, answer, notice) => {
    bridge.handlers.set('retro_arm', answer);
    expect(await armAtLaunch(s)).toBe(notice);
    expect(bridge.commands('retro_arm')[0].args).toEqual({ bufferMin: 10, hotkey: 'ctrl+alt+super+KeyR' });
    expect(bridge.commands('record_app_error').length).toBe(notice?.startsWith('Duvez') ? 1 : 0);
  });
});

describe('back-end events', () => {
  it('deliver while subscribed; a registration completing after the unsubscribe is removed at once', async () => {
    const got: unknown[] = [];
    const off = subscribe('retro://notice', (p) => got.push(p));
    await flush();
    bridge.fire('retro://notice', { message: 'a' });
    off();
    bridge.fire('retro://notice', { message: 'b' });
    expect(got).toEqual([{ message: 'a' }]);
    expect(bridge.listenerCount('retro://notice')).toBe(0);

    const gate = bridge.hold('listen:nav://todos');
    const late = subscribe('nav://todos', (p) => got.push(p));
    late();
    gate.resolve(null);
    await flush();
    bridge.fire('nav://todos', 'late');
    expect(bridge.listenerCount('nav://todos')).toBe(0);
    expect(got).toHaveLength(1);
  });
});
