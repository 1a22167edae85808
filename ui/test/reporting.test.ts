import { beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/lib/ipc';
import {
  diagnosticPayload,
  diagnosticsEndpoint,
  endpointFromBase,
  installGlobalErrorHandlers,
  recordActivation,
  reportAppError,
  reportRenderError,
  resetReportingSession,
  sendDiagnostics,
} from '../src/lib/reporting';
import { resetSettingsSession } from '../src/lib/settings';
import { FakeBridge, settle } from './fake_bridge';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  bridge.handlers.set('record_app_error', () => null);
  bridge.handlers.set('record_activation_event', () => null);
  bridge.handlers.set('diagnostics_summary', () => ({ app_version: '0.2.9' }));
  bridge.handlers.set('send_diagnostic_report', () => true);
  setBridge(bridge);
  resetSettingsSession();
  resetReportingSession();
});

const errors = () => bridge.commands('record_app_error').map((c) => c.args);

describe('reportAppError', () => {
  it('sends 25 distinct reports a session and drops repeats by source and first 200 characters', async () => {
    const long = 'x'.repeat(200);
    reportAppError('frontend', `${long}A`);
    reportAppError('frontend', `${long}B`); // same key: dropped
    reportAppError('followup', `${long}A`); // other source: sent
    for (let i = 0; i < 30; i++) reportAppError('frontend', `error ${i}`);
    await settle();
    const sent = errors();
    expect(sent).toHaveLength(25);
    expect(sent[0]).toEqual({ source: 'frontend', message: `${long}A` });
    expect(sent[1].source).toBe('followup');
    expect(sent[24].message).toBe('error 22');
  });

  it('never fails its caller, whatever the back end does', async () => {
    bridge.handlers.set('record_app_error', () => {
      throw 'journal unavailable';
    });
    expect(() => reportAppError('frontend', 'boom')).not.toThrow();
    setBridge(null); // no bridge on the page at all
    expect(() => reportAppError('frontend', 'boom again')).not.toThrow();
    await settle();
  });
});

describe('global handlers', () => {
  it('report window errors and unhandled rejections in their forms', async () => {
    const target = new EventTarget();
    installGlobalErrorHandlers(target as unknown as Window);
    const err = new TypeError('bad thing');
    err.stack = 'STACK';
    const fire = (type: string, fields: Record<string, unknown>) =>
      target.dispatchEvent(Object.assign(new Event(type), fields));
    fire('error', { error: err });
    fire('error', { message: 'Script error.' });
    fire('error', {});
    fire('unhandledrejection', { reason: err });
    fire('unhandledrejection', { reason: 'y'.repeat(600) });
    fire('unhandledrejection', { reason: `${'z'.repeat(499)}😀😀` }); // 500 code units would split the first pair
    reportRenderError(err, '\n    at App');
    await settle();
    expect(errors()).toEqual([
      { source: 'frontend', message: 'TypeError: bad thing\nSTACK' },
      { source: 'frontend', message: 'Script error.' },
      { source: 'frontend', message: 'unknown window error' },
      { source: 'frontend-promise', message: 'TypeError: bad thing\nSTACK' },
      { source: 'frontend-promise', message: `unhandled rejection: ${'y'.repeat(500)}` },
      { source: 'frontend-promise', message: `unhandled rejection: ${'z'.repeat(499)}😀` },
      { source: 'frontend-render', message: 'TypeError: bad thing\nSTACK\ncomponent stack:\n    at App' },
    ]);
  });
});

describe('diagnostics', () => {
  it('builds the endpoint from the configured base', () => {
    expect(diagnosticsEndpoint).toBe('https://diagnostics.example.test/diagnostics');
    expect(endpointFromBase('https://d.example//')).toBe('https://d.example//diagnostics');
    expect(endpointFromBase('https://d.example')).toBe('https://d.example/diagnostics');
    expect(endpointFromBase('')).toBe('');
  });

  it('payloads carry kind, version and platform; fields of the same name win', async () => {
    expect(await diagnosticPayload('crash', { content: 'c', os: 'other' })).toEqual({
      kind: 'crash',
      app_version: '0.2.9',
      os: 'other',
      arch: 'x86_64',
      content: 'c',
    });
    bridge.handlers.set('diagnostics_summary', () => {
      throw 'no summary';
    });
    expect((await diagnosticPayload('event', {})).app_version).toBe('unknown');
  });

  it.each([
    ['accepted', () => true, true, []],
    ['refused', () => false, false, []],
    [
      'failing',
      () => {
        throw 'offline';
      },
      false,
      [{ source: 'diagnostics-send', message: 'send failed: offline' }],
    ],
  ])('a %s send answers %s', async (_name, handler, answer, reports) => {
    bridge.handlers.set('send_diagnostic_report', handler);
    expect(await sendDiagnostics({ kind: 'crash' })).toBe(answer);
    expect(bridge.commands('send_diagnostic_report')[0].args).toEqual({
      url: 'https://diagnostics.example.test/diagnostics',
      payload: { kind: 'crash' },
    });
    await settle();
    expect(errors()).toEqual(reports);
  });

  it('without an endpoint nothing is sent and the reason is reported', async () => {
    expect(await sendDiagnostics({ kind: 'crash' }, '')).toBe(false);
    await settle();
    expect(bridge.commands('send_diagnostic_report')).toEqual([]);
    expect(errors()).toHaveLength(1);
    expect(errors()[0].source).toBe('diagnostics-send');
  });
});

describe('recordActivation', () => {
  it.each([
    [false, 0],
    [true, 1],
  ])('with usagePingOptIn %s records locally and sends %i pings', async (optIn, pings) => {
    bridge.memory.set('usagePingOptIn', optIn);
    await recordActivation('app_first_open');
    await settle();
    expect(bridge.commands('record_activation_event').map((c) => c.args)).toEqual([{ event: 'app_first_open', detail: null }]);
    const sent = bridge.commands('send_diagnostic_report');
    expect(sent).toHaveLength(pings);
    if (pings) {
      expect(sent[0].args.payload).toEqual({
        kind: 'event',
        app_version: '0.2.9',
        os: 'linux',
        arch: 'x86_64',
        event: 'app_first_open',
        detail: null,
      });
    }
  });

  it('ignores a refused event name and a settings failure', async () => {
    bridge.handlers.set('record_activation_event', () => {
      throw 'event not allowed';
    });
    bridge.handlers.set('plugin:store|load', () => {
      throw 'no store';
    });
    await expect(recordActivation('bogus', { x: 1 })).resolves.toBeUndefined();
    await settle();
    expect(bridge.commands('send_diagnostic_report')).toEqual([]);
  });
});
