// The live transcript: segments keyed per track and start, the dead-audio intervals, and
// the text built from them.
import type { Segment } from '../lib/types';

export interface DeadInterval {
  startMs: number;
  endMs: number | null; // null while open
}

export type SegmentMap = Map<string, Segment>;

export function segmentKey(track: string, s: Segment): string {
  return `${track}:${s.start_ms}`;
}

// A Map keeps the order in which keys first entered it, so a stable sort by start keeps
// that order among equal starts.
export function storeSegments(map: SegmentMap, track: string, segments: Segment[]): void {
  for (const s of segments) map.set(segmentKey(track, s), s);
}

export function liveList(map: SegmentMap): Segment[] {
  return Array.from(map.values()).sort((a, b) => a.start_ms - b.start_ms);
}

export function transcriptLines(segments: Segment[]): string {
  return segments
    .map((s) => `${s.label}: ${s.text}`.trim())
    .join('\n')
    .trim();
}

export function relabelUnverified(segments: Segment[], dead: DeadInterval[]): Segment[] {
  if (dead.length === 0) return segments;
  return segments.map((s) => {
    if (s.label !== 'You') return s;
    const hit = dead.some((d) => (d.endMs === null || s.start_ms < d.endMs) && s.end_ms > d.startMs);
    return hit ? { ...s, label: 'Unverified speaker' } : s;
  });
}

export function liveText(map: SegmentMap, dead: DeadInterval[]): string {
  return transcriptLines(relabelUnverified(liveList(map), dead));
}

export function lastEndMs(map: SegmentMap): number {
  let end = 0;
  for (const s of map.values()) end = Math.max(end, s.end_ms);
  return end;
}

// A system-audio health report applied to the intervals.
export function applySysHealth(dead: DeadInterval[], state: string, deadForMs: number, lastEnd: number): DeadInterval[] {
  const open = dead.findIndex((d) => d.endMs === null);
  if (state === 'recovered') {
    if (open < 0) return dead;
    const next = dead.slice();
    next[open] = { startMs: dead[open].startMs, endMs: Math.max(dead[open].startMs, lastEnd) };
    return next;
  }
  if (open >= 0) return dead;
  return [...dead, { startMs: Math.max(0, lastEnd - deadForMs), endMs: null }];
}

// ---- the renderer's line rules ----

const SPEAKER_LINE = /^(\[[^\]]*\]\s*)?(Speaker \d+):/;
const ECHO_LINE = /^(\[[^\]]*\]\s*)?You \(echo\?\):/;
const LABEL_LINE = /^(\[[^\]]*\]\s*)?([^:\n]+):/;

export function applySuggestions(line: string, suggested?: Record<string, string>): string {
  if (!suggested) return line;
  const m = SPEAKER_LINE.exec(line);
  if (!m) return line;
  const name = suggested[m[2]];
  if (!name) return line;
  const prefix = m[1] ?? '';
  return `${prefix}${m[2]} (${name}?)${line.slice(m[0].length - 1)}`;
}

export const isEchoLine = (line: string): boolean => ECHO_LINE.test(line);

export interface Run {
  echo: boolean;
  lines: string[];
}

export function cutRuns(lines: string[]): Run[] {
  const runs: Run[] = [];
  for (const line of lines) {
    const echo = isEchoLine(line);
    const last = runs[runs.length - 1];
    if (last && last.echo === echo) last.lines.push(line);
    else runs.push({ echo, lines: [line] });
  }
  return runs;
}

// A line split around its confidence mark: the mark follows the label.
export interface MarkedLine {
  head: string; // up to and including the label
  mark: string | null; // " · 87%"
  tail: string; // from the colon on
}

export function markLine(line: string, confidence?: Record<string, number>): MarkedLine {
  if (confidence) {
    const m = LABEL_LINE.exec(line);
    if (m) {
      const c = confidence[m[2]];
      if (typeof c === 'number' && Number.isFinite(c) && c > 0) {
        const head = line.slice(0, m[0].length - 1);
        return { head, mark: ` · ${Math.round(Math.min(c, 1) * 100)}%`, tail: line.slice(m[0].length - 1) };
      }
    }
  }
  return { head: line, mark: null, tail: '' };
}

export function echoToggleText(count: number, shown: boolean): string {
  const word = count === 1 ? 'echo line' : 'echo lines';
  return shown ? `${count} ${word} (from your speakers) — hide` : `${count} ${word} hidden (from your speakers) — show`;
}
