import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { Segment } from '../src/lib/types';
import { applySysHealth, liveList, liveText, relabelUnverified, storeSegments, type DeadInterval, type SegmentMap } from '../src/views/transcript';
import { TranscriptText } from '../src/views/TranscriptText';

const seg = (start_ms: number, end_ms: number, label: string, text = `t${start_ms}`): Segment => ({ start_ms, end_ms, text, label });

describe('live segments', () => {
  it('replace by track and start, keep both tracks, and sort stably by start', () => {
    const map: SegmentMap = new Map();
    storeSegments(map, 'mic', [seg(2000, 3000, 'You', 'late'), seg(0, 1000, 'You', 'first')]);
    storeSegments(map, 'sys', [seg(2000, 2500, 'Others', 'same start')]);
    // A later window re-sends the mic segment at 2000 with new text: it replaces the earlier.
    storeSegments(map, 'mic', [seg(2000, 3200, 'You', 'revised')]);
    expect(liveList(map).map((s) => s.text)).toEqual(['first', 'revised', 'same start']);
    expect(liveText(map, [])).toBe('You: first\nYou: revised\nOthers: same start');
  });
});

describe('relabelUnverified', () => {
  const you = seg(1000, 2000, 'You');
  it.each<[string, DeadInterval[], string]>([
    ['no intervals', [], 'You'],
    ['touching at the start of the interval', [{ startMs: 2000, endMs: 5000 }], 'You'],
    ['1 ms overlap', [{ startMs: 1999, endMs: 5000 }], 'Unverified speaker'],
    ['touching at the end of a closed interval', [{ startMs: 0, endMs: 1000 }], 'You'],
    ['inside an open interval', [{ startMs: 500, endMs: null }], 'Unverified speaker'],
    ['after an open interval started', [{ startMs: 1500, endMs: null }], 'Unverified speaker'],
    ['before an open interval', [{ startMs: 2000, endMs: null }], 'You'],
  ])('%s', (_n, dead, label) => {
    expect(relabelUnverified([you], dead)[0].label).toBe(label);
  });

  it('leaves other speakers alone', () => {
    expect(relabelUnverified([seg(0, 9000, 'Others')], [{ startMs: 0, endMs: null }])[0].label).toBe('Others');
  });

  it('opens one interval from the last end minus the dead time, closes it on recovery', () => {
    let dead = applySysHealth([], 'restarting', 20000, 30000);
    expect(dead).toEqual([{ startMs: 10000, endMs: null }]);
    dead = applySysHealth(dead, 'dead', 40000, 50000); // already open: unchanged
    expect(dead).toEqual([{ startMs: 10000, endMs: null }]);
    dead = applySysHealth(dead, 'recovered', 0, 60000);
    expect(dead).toEqual([{ startMs: 10000, endMs: 60000 }]);
    // Later "You" lines stay "You".
    expect(relabelUnverified([seg(60000, 61000, 'You')], dead)[0].label).toBe('You');
    expect(applySysHealth([], 'dead', 90000, 1000)).toEqual([{ startMs: 0, endMs: null }]);
  });
});

describe('TranscriptText', () => {
  const html = (props: Parameters<typeof TranscriptText>[0]) =>
    renderToStaticMarkup(createElement(TranscriptText, props))
      .replace(/<[^>]+>/g, '|')
      .replace(/\|+/g, '|');

  it('rewrites suggested speakers, keeps prefixes, marks confidence', () => {
    const text = (props: Parameters<typeof TranscriptText>[0]) => renderToStaticMarkup(createElement(TranscriptText, props)).replace(/<[^>]+>/g, '');
    const t = '[00:01] Speaker 2: hello\nSpeaker 10: hi\nAda: fine: really\nYou: ok';
    expect(text({ transcript: t, suggestions: { 'Speaker 2': 'Ada' } })).toBe('[00:01] Speaker 2 (Ada?): hello\nSpeaker 10: hi\nAda: fine: really\nYou: ok');
    expect(text({ transcript: t, confidence: { Ada: 0.874, You: 1.7, 'Speaker 10': 0 } })).toBe(
      '[00:01] Speaker 2: hello\nSpeaker 10: hi\nAda · 87%: fine: really\nYou · 100%: ok',
    );
    expect(text({ transcript: 'Ada: x', confidence: { Ada: Number.NaN } })).toBe('Ada: x');
  });

  it('hides echo lines behind one toggle with their count', () => {
    const t = 'You: one\nYou (echo?): a\nYou (echo?): b\nOthers: two\n[0:09] You (echo?): c';
    const out = html({ transcript: t });
    expect(out).toBe('|You: one|3 echo lines hidden (from your speakers) — show|Others: two|');
    expect(html({ transcript: 'You (echo?): a' })).toBe('|1 echo line hidden (from your speakers) — show|');
  });
});
