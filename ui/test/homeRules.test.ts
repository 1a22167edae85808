import { describe, expect, it } from 'vitest';
import { formatAudioLength, formatDownloadSize, initials, isHighlighted, isRecordableEvent, receiptSeed, relativeStart, snippetHtml, type UpcomingEvent } from '../src/views/homeRules';
import { deleteResultText, formatHotkey, hotkeyFromKeyEvent } from '../src/settings/retroRules';
import { recoveryFailureText } from '../src/views/StartupPrompts';

const NOW = 1_700_000_000_000;
const me = { email: 'me@x.test', is_self: true, response_status: 'accepted' };
const other = { email: 'bo@x.test', name: 'Bo Li', is_self: false };
const ev = (over: Partial<UpcomingEvent> = {}): UpcomingEvent => ({ id: 'e', title: 'Sync', start_ms: NOW - 180_000, end_ms: NOW + 600_000, attendees: [me, other], platform: 'zoom', ...over });

describe('recordable events', () => {
  it.each<[string, Partial<UpcomingEvent>, boolean]>([
    ['started 3 minutes ago, not ended', {}, true],
    ['ended a second ago', { end_ms: NOW - 1000 }, false],
    ['ends exactly now', { end_ms: NOW }, false],
    ['only the user attends', { attendees: [me] }, false],
    ['platform other', { platform: 'other' }, false],
    ['declined by the user', { attendees: [{ ...me, response_status: 'declined' }, other] }, false],
    ['no attendee marked as the user', { attendees: [other] }, true],
    ['no attendees at all', { attendees: [] }, false],
  ])('%s', (_, over, want) => {
    expect(isRecordableEvent(ev(over), NOW)).toBe(want);
  });

  it('reads "now" for a meeting that began, and rounds minutes and hours', () => {
    expect(relativeStart(NOW - 180_000, NOW)).toBe('now');
    expect(relativeStart(NOW + 5 * 60_000 + 29_000, NOW)).toBe('in 5 min');
    expect(relativeStart(NOW + 90 * 60_000, NOW)).toBe('in 2h');
    expect(relativeStart(NOW + 30 * 3600_000, NOW)).toBe('in 1d');
  });

  it.each([
    [0, 5 * 60_000 + 29_000, true],
    [0, 5 * 60_000 + 31_000, false],
    [1, 60_000, false],
  ])('highlight of card %i starting in %i ms: %s', (index, inMs, want) => {
    expect(isHighlighted(index, NOW + inMs, NOW)).toBe(want);
  });
});

describe('initials', () => {
  it.each([
    ['Bo Li', null, 'BL'],
    ['  ana  maría lópez ', null, 'AM'],
    ['Ana', null, 'AN'],
    [null, 'zed@x.test', 'ZE'],
    ['', '', '··'],
    [null, null, '··'],
  ])('%s / %s → %s', (name, email, want) => {
    expect(initials(name, email)).toBe(want);
  });
});

describe('audio length', () => {
  it.each<[number | null, string]>([
    [null, 'length unknown'],
    [0, 'under 1 sec of audio'],
    [59, '59 sec of audio'],
    [89, 'about 1 min of audio'],
    [90, 'about 2 min of audio'],
    [3570, 'about 1 hr of audio'],
    [5430, 'about 1 hr 31 min of audio'],
  ])('%s → %s', (secs, want) => {
    expect(formatAudioLength(secs)).toBe(want);
  });

  it('tells a missing microphone file from other recovery failures by substring', () => {
    expect(recoveryFailureText('finalize: mic wav missing at /x')).toMatch(/no longer on this computer/);
    expect(recoveryFailureText('no mic recording for session')).toMatch(/no longer on this computer/);
    expect(recoveryFailureText('decoder broke')).toBe('This recording could not be transcribed. decoder broke Your audio is untouched on this computer, so you can try again.');
  });
});

describe('snippets', () => {
  it.each([
    ['a < b and <mark>c</mark>', 'a &lt; b and <mark>c</mark>'],
    ['<script>alert(1)</script> <mark>x</mark>', '&lt;script&gt;alert(1)&lt;/script&gt; <mark>x</mark>'],
    ['<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
    ['Q&amp;A <mark attr>no</mark>', 'Q&amp;amp;A &lt;mark attr&gt;no</mark>'],
  ])('%s', (snippet, html) => {
    expect(snippetHtml(snippet)).toBe(html);
  });

  it('seeds a receipt from the first mark, else the trimmed query', () => {
    expect(receiptSeed('we <mark>ship</mark> the <mark>beta</mark>', 'x')).toBe('ship');
    expect(receiptSeed('no marks here', '  pricing  ')).toBe('pricing');
  });

  it('sizes downloads in binary units', () => {
    expect(formatDownloadSize(157_286_400)).toBe('150.0 MB');
    expect(formatDownloadSize(512)).toBe('1 KB');
    expect(formatDownloadSize(1_048_575)).toBe('1024 KB');
  });
});

describe('shortcuts', () => {
  it.each([
    ['ctrl+alt+super+KeyR', 'Ctrl+Alt+Super+R'],
    ['super+shift+ctrl+Digit5', 'Ctrl+Shift+Super+5'],
    ['alt+ArrowUp', 'Alt+↑'],
    ['ctrl+Escape', 'Ctrl+Esc'],
    ['ctrl+Space', 'Ctrl+Space'],
    ['ctrl+F13', 'Ctrl+F13'],
    ['', 'None'],
  ])('%s shows as %s', (text, want) => {
    expect(formatHotkey(text)).toBe(want);
  });

  const key = (code: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) => ({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  it.each([
    [key('KeyK', { ctrlKey: true, shiftKey: true }), 'ctrl+shift+KeyK'],
    [key('KeyR', { ctrlKey: true, altKey: true, metaKey: true }), 'ctrl+alt+super+KeyR'],
    [key('KeyR', { shiftKey: true }), null],
    [key('KeyR'), null],
    [key('ControlLeft', { ctrlKey: true }), null],
    [key('MetaRight', { metaKey: true }), null],
    [key('OSLeft', { ctrlKey: true, altKey: true }), null],
  ])('%o → %s', (e, want) => {
    expect(hotkeyFromKeyEvent(e)).toBe(want);
  });
});

describe('deletion message', () => {
  it.each([
    [2, 3_000_000, [], 'Deleted 2 recordings. Freed 3 MB.'],
    [1, 500_000, [], 'Deleted 1 recording. Freed 500 KB.'],
    [3, 0, [{ id: 'a', error: 'in use by recovery' }, { id: 'b', error: 'busy' }], "Deleted 1 of 3. 2 couldn't be removed (in use by recovery)."],
  ])('%i selected', (n, bytes, failures, want) => {
    expect(deleteResultText(n, bytes, failures)).toBe(want);
  });
});
