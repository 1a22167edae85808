// @vitest-environment happy-dom
// The meeting page's timing rules with held answers, rendered in a small DOM.
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/lib/ipc';
import { resetReportingSession } from '../src/lib/reporting';
import { resetSettingsSession } from '../src/lib/settings';
import type { Meeting } from '../src/lib/types';
import { FollowUpButton } from '../src/views/FollowUp';
import { drafts } from '../src/views/followUp';
import { MeetingPage } from '../src/views/MeetingPage';
import { ReceiptDialog } from '../src/views/ReceiptDialog';
import { parseTranscriptLines } from '../src/views/receipt';
import { FakeBridge, flush } from './fake_bridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const meeting = (id: string, title: string): Meeting => ({
  id,
  title,
  started_at: 1_700_000_000,
  ended_at: 1_700_001_800,
  transcript: '[00:00:04] You: The launch is on Friday.\n[00:00:20] Speaker 2: Budget is fine.\n[00:01:10] You: Thanks all.',
  raw_notes: '',
  enhanced_notes: '## Summary\nLaunch on Friday.',
  linked_event_id: null,
});

let bridge: FakeBridge;
let root: Root;
let host: HTMLElement;
beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
  resetSettingsSession();
  resetReportingSession();
  drafts.clear();
  for (const c of ['record_app_error', 'record_activation_event']) bridge.handlers.set(c, () => null);
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  vi.useRealTimers();
  setBridge(null);
});

const render = async (el: Parameters<Root['render']>[0]) => {
  await act(async () => {
    root.render(el);
    await flush();
  });
};
const settle = () => act(async () => void (await flush()));
const page = (meetingId: string, receiptSeed: string | null = null) => createElement(MeetingPage, { meetingId, receiptSeed, onBack: () => {}, onDeleted: () => {}, onUpdated: () => {} });

describe('meeting page answers', () => {
  it('drops a late answer for the meeting shown before', async () => {
    const first = bridge.hold('get_meeting');
    await render(page('a'));
    bridge.handlers.set('get_meeting', (args) => meeting(String(args.id), 'Second meeting'));
    await render(page('b'));
    expect(host.textContent).toContain('Second meeting');
    first.resolve(meeting('a', 'First meeting'));
    await settle();
    expect(host.textContent).toContain('Second meeting');
    expect(host.textContent).not.toContain('First meeting');
  });

  it('opens the receipt of a search seed only once the receipt context answered', async () => {
    bridge.handlers.set('get_meeting', () => meeting('a', 'Launch plan'));
    const context = bridge.hold('get_receipt_context');
    await render(page('a', 'budget'));
    expect(host.textContent).toContain('Launch plan');
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    context.reject('unknown command');
    await settle();
    const dialog = document.querySelector('[role="dialog"]');
    expect(dialog).not.toBeNull();
    expect(dialog!.textContent).toContain('Budget is fine.');
  });
});

describe('receipt clip requests', () => {
  it('asks 250 ms after the selection settles, and only the latest answer counts', async () => {
    vi.useFakeTimers();
    const m = meeting('a', 'Launch plan');
    const lines = parseTranscriptLines(m.transcript);
    const context = { segments: [], audio_available: true, audio_duration_ms: 1_800_000 };
    const dialog = createElement(ReceiptDialog, { meeting: m, lines, context, startIdx: 0, endIdx: 0, entry: 'selection', suggestedNames: new Set<string>(), onClose: () => {}, onSaved: () => {} });
    const firstClip = bridge.hold('render_receipt_clip');
    const secondClip = bridge.hold('render_receipt_clip');
    await render(dialog);
    await act(async () => void vi.advanceTimersByTime(249));
    expect(bridge.commands('render_receipt_clip')).toHaveLength(0);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(bridge.commands('render_receipt_clip')).toHaveLength(1);
    const below = document.querySelector<HTMLButtonElement>('button[title="Include the line below"]')!;
    // Two quick changes ask once, for the last window.
    await act(async () => below.click());
    await act(async () => void vi.advanceTimersByTime(100));
    await act(async () => below.click());
    await act(async () => void vi.advanceTimersByTime(250));
    expect(bridge.commands('render_receipt_clip')).toHaveLength(2);
    const [a, b] = bridge.commands('render_receipt_clip').map((c) => c.args.endMs as number);
    expect(b).toBeGreaterThan(a);
    secondClip.reject('decode|bad header');
    await settle();
    firstClip.resolve({ wav_base64: '', start_ms: 0, end_ms: a });
    await settle();
    expect(document.querySelector('[data-testid="decode-warning"]')).not.toBeNull();
    expect(document.querySelector('audio')).toBeNull();
  });
});

describe('follow-up drafting', () => {
  it('ignores the answers of a cancelled run', async () => {
    const m = meeting('a', 'Launch plan');
    const recipients = bridge.hold('follow_up_recipients');
    bridge.handlers.set('follow_up_draft', () => ({ subject: 'S', body: 'B', generator: 'model' }));
    await render(createElement(FollowUpButton, { meeting: m }));
    const button = Array.from(host.querySelectorAll('button')).find((b) => b.textContent?.includes('Draft follow-up email'))!;
    await act(async () => button.click());
    const cancel = Array.from(host.querySelectorAll('button')).find((b) => b.textContent === 'Cancel')!;
    await act(async () => cancel.click());
    recipients.resolve({ source: 'calendar', recipients: [{ email: 'bo@x.test' }], calendar_error: false, siblings: [] });
    await settle();
    expect(bridge.commands('follow_up_draft')).toHaveLength(0);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(drafts.has('a')).toBe(false);
  });
});
