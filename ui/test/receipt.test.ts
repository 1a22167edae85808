import { describe, expect, it } from 'vitest';
import { clipNote, clipWindow, offsetClock, parseReceiptError, parseTranscriptLines, quoteOf, selectionBounds, selectionToLines, speakerOf, stripDecorations, timestampLine } from '../src/views/receipt';

const T = '[0:04] You: Let us start.\n\n[1:02] Speaker 2: Too long.\n[1:00:07] Ana: Split it.\nplain line';

describe('transcript lines', () => {
  it('reads m:ss and h:mm:ss times, untimed lines, and ends from the next later start', () => {
    const lines = parseTranscriptLines(T);
    expect(lines.map((l) => [l.idx, l.speaker, l.text, l.startMs, l.endMs])).toEqual([
      [0, 'You', 'Let us start.', 4000, 62000],
      [1, 'Speaker 2', 'Too long.', 62000, 3607000],
      [2, 'Ana', 'Split it.', 3607000, null],
      [3, null, 'plain line', null, null],
    ]);
  });

  it.each([
    ['equal count', [{ start_ms: 1, end_ms: 2 }, { start_ms: 3, end_ms: 4 }, { start_ms: 5, end_ms: 6 }, { start_ms: 7, end_ms: 8 }], [[1, 2], [3, 4], [5, 6], [7, 8]]],
    ['other count', [{ start_ms: 1, end_ms: 2 }], [[4000, 62000], [62000, 3607000], [3607000, null], [null, null]]],
  ])('takes segment times only at an %s', (_n, segments, want) => {
    expect(parseTranscriptLines(T, segments).map((l) => [l.startMs, l.endMs])).toEqual(want);
  });
});

describe('receipt texts', () => {
  const lines = parseTranscriptLines(T);
  it('quotes one speaker plainly and several with their labels', () => {
    expect(quoteOf(lines.slice(0, 1))).toBe('Let us start.');
    expect(quoteOf([lines[2], lines[3]])).toBe('Split it.\nplain line');
    expect(quoteOf(lines.slice(1, 4))).toBe('Speaker 2: Too long.\nAna: Split it.\n?: plain line');
  });

  it('names the speaker, marking a suggested name', () => {
    expect(speakerOf([lines[2]], new Set(['Ana']))).toBe('Ana (suggested name, not confirmed)');
    expect(speakerOf([lines[1]], new Set(['Ana']))).toBe('Speaker 2');
    expect(speakerOf([lines[3]], new Set())).toBe('Unknown speaker');
  });

  it('writes the timestamp line in US English under any locale', () => {
    const started = Math.floor(new Date(2026, 2, 4, 14, 0, 0).getTime() / 1000);
    expect(timestampLine(started, 307000, 'Design review')).toBe('Mar 4, 2026 at 2:05 PM · 05:07 into "Design review"');
    expect(timestampLine(started, null, 'X')).toBe('Mar 4, 2026 at 2:00 PM · 00:00 into "X"');
    expect(offsetClock(3907000)).toBe('1:05:07');
    expect(new Date(0).toLocaleDateString('de-DE')).not.toBe(new Date(0).toLocaleDateString('en-US'));
  });

  it('reads the receipt error form', () => {
    expect(parseReceiptError('no-audio|the recording is gone')).toEqual({ code: 'no-audio', message: 'the recording is gone' });
    expect(parseReceiptError('write-failed|disk full')).toEqual({ code: 'write-failed', message: 'disk full' });
    expect(parseReceiptError('other|x')).toEqual({ code: null, message: 'other|x' });
  });
});

describe('clip window', () => {
  it.each([
    ['a 70 s passage at 20 s: its first 60 s', 20000, 90000, 20, { start: 20000, end: 80000 }],
    ['a 30 s passage at 20 s: all of it', 20000, 50000, 20, { start: 20000, end: 50000 }],
    ['a 4 s line at 20 s: 8 s each side', 30000, 34000, 20, { start: 22000, end: 42000 }],
    ['an odd gap: the extra ms after', 30000, 30001, 10, { start: 25001, end: 35001 }],
    ['near 0: may start before the recording', 2000, 6000, 20, { start: -6000, end: 14000 }],
  ])('%s', (_n, s, e, len, want) => {
    expect(clipWindow(s, e, len)).toEqual(want);
  });

  it.each([
    [{ start_ms: 0, end_ms: 14000 }, 'Clip: 14s (limited by the start of the recording)'],
    [{ start_ms: -6000, end_ms: 9000 }, 'Clip: 15s (limited by the end of the recording)'],
    [{ start_ms: 0, end_ms: 9000 }, 'Clip: 9s (limited by the end of the recording)'],
    [{ start_ms: -6000, end_ms: 14000 }, null],
  ])('note for %o', (got, want) => {
    expect(clipNote({ start: -6000, end: 14000 }, got)).toBe(want);
  });
});

describe('selection mapping', () => {
  const lines = parseTranscriptLines(T);
  it.each([
    ['mid-line to mid-line', 'us start.\n\n[1:02] Speaker 2: Too', { startIdx: 0, endIdx: 1 }],
    ['one fragment', 'Split', { startIdx: 2, endIdx: 2 }],
    ['last line not found', 'Too long.\nnowhere', { startIdx: 1, endIdx: 1 }],
    ['first line missing', 'nowhere\nSplit it.', null],
    ['blank', ' \n ', null],
  ])('%s', (_n, text, want) => {
    expect(selectionToLines(text, lines)).toEqual(want);
  });

  it('takes the renderer decorations out before matching', () => {
    expect(stripDecorations('[1:02] Speaker 2 (Ana?): Too long.\nAna · 87%: Split it.')).toBe('[1:02] Speaker 2: Too long.\nAna: Split it.');
  });

  it('bounds a selection by its first start and last end', () => {
    expect(selectionBounds(lines.slice(0, 2))).toEqual({ start: 4000, end: 3607000 });
    expect(selectionBounds([lines[2]])).toEqual({ start: 3607000, end: 3607000 });
  });
});
