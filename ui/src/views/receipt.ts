// A receipt of one moment of a meeting: the transcript as lines, the selection, the quote,
// the timestamp line, the clip window and the receipt commands' error form.

export interface TranscriptLine {
  idx: number;
  raw: string;
  speaker: string | null;
  text: string;
  startMs: number | null;
  endMs: number | null;
}

export interface ContextSegment {
  start_ms: number;
  end_ms: number;
}

const TIMED = /^\[(\d+):(\d{2})(?::(\d{2}))?\]\s*([^:\n]+):\s?(.*)$/;

export function parseTranscriptLines(transcript: string, segments: ContextSegment[] | null = null): TranscriptLine[] {
  const lines: TranscriptLine[] = transcript
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((raw, idx) => {
      const m = TIMED.exec(raw);
      if (!m) return { idx, raw, speaker: null, text: raw, startMs: null, endMs: null };
      const [a, b, c] = [Number(m[1]), Number(m[2]), m[3] === undefined ? null : Number(m[3])];
      const startMs = (c === null ? a * 60 + b : a * 3600 + b * 60 + c) * 1000;
      return { idx, raw, speaker: m[4].trim(), text: m[5], startMs, endMs: null };
    });
  if (segments && segments.length > 0 && segments.length === lines.length) {
    lines.forEach((l, i) => {
      l.startMs = segments[i].start_ms;
      l.endMs = segments[i].end_ms;
    });
    return lines;
  }
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].startMs === null) continue;
    const next = lines.slice(i + 1).find((l) => l.startMs !== null && l.startMs > (lines[i].startMs as number));
    lines[i].endMs = next ? next.startMs : null;
  }
  return lines;
}

export function selectedLines(lines: TranscriptLine[], first: number, last: number): TranscriptLine[] {
  return lines.slice(first, last + 1);
}

export function selectionBounds(sel: TranscriptLine[]): { start: number | null; end: number | null } {
  if (sel.length === 0) return { start: null, end: null };
  const last = sel[sel.length - 1];
  return { start: sel[0].startMs, end: last.endMs ?? last.startMs };
}

export function quoteOf(sel: TranscriptLine[]): string {
  const speakers = new Set(sel.map((l) => l.speaker).filter((s): s is string => s !== null));
  if (speakers.size <= 1) return sel.map((l) => l.text).join('\n');
  return sel.map((l) => `${l.speaker ?? '?'}: ${l.text}`).join('\n');
}

export function speakerOf(sel: TranscriptLine[], suggested: Set<string>): string {
  const s = sel[0]?.speaker;
  if (!s) return 'Unknown speaker';
  return suggested.has(s) ? `${s} (suggested name, not confirmed)` : s;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function offsetClock(ms: number): string {
  const t = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(t / 3600);
  const mm = `${pad2(Math.floor((t % 3600) / 60))}:${pad2(t % 60)}`;
  return h > 0 ? `${h}:${mm}` : mm;
}

// Always in US English, whatever the machine's locale: the receipt is a fixed form.
export function timestampLine(startedAt: number, startMs: number | null, title: string): string {
  const at = new Date((startedAt * 1000) + (startMs ?? 0));
  const date = at.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
  const time = at.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit', hour12: true });
  return `${date} at ${time} · ${offsetClock(startMs ?? 0)} into "${title}"`;
}

export const LONGEST_CLIP_S = 60;

export function clipWindow(start: number, end: number, lengthS: number): { start: number; end: number } {
  const len = Math.max(0, end - start);
  const want = lengthS * 1000;
  if (len >= want) return { start, end: start + Math.min(len, LONGEST_CLIP_S * 1000) };
  const missing = want - len;
  const before = Math.floor(missing / 2);
  return { start: start - before, end: end + (missing - before) };
}

export function clipNote(requested: { start: number; end: number }, got: { start_ms: number; end_ms: number }): string | null {
  const startMoved = got.start_ms > requested.start;
  const endMoved = got.end_ms < requested.end;
  if (!startMoved && !endMoved) return null;
  const secs = Math.round((got.end_ms - got.start_ms) / 1000);
  return `Clip: ${secs}s (limited by the ${startMoved && !endMoved ? 'start' : 'end'} of the recording)`;
}

export interface ReceiptError {
  code: 'no-audio' | 'clip-decode' | 'write-failed' | null;
  message: string;
}

export function parseReceiptError(e: unknown): ReceiptError {
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
  const bar = text.indexOf('|');
  if (bar > 0) {
    const code = text.slice(0, bar);
    if (code === 'no-audio' || code === 'clip-decode' || code === 'write-failed') return { code, message: text.slice(bar + 1) };
  }
  return { code: null, message: text };
}

// The transcript lines a selection of page text covers: matched against the lines' raw
// text, which has none of the renderer's decorations.
export function selectionToLines(selected: string, lines: TranscriptLine[]): { startIdx: number; endIdx: number } | null {
  const parts = selected
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
  if (parts.length === 0) return null;
  const start = lines.findIndex((l) => l.raw.includes(parts[0]));
  if (start < 0) return null;
  const lastPart = parts[parts.length - 1];
  const found = lines.findIndex((l, i) => i >= start && l.raw.includes(lastPart));
  const end = found < 0 ? start : found;
  return { startIdx: start, endIdx: Math.max(start, end) };
}

// A decorated line reads "Speaker 2 (Ana?): …" or "Ana · 87%: …"; the stored line has
// neither, so the decorations are taken out before matching.
export function stripDecorations(text: string): string {
  return text.replace(/ \([^()\n]*\?\)(?=:)/g, '').replace(/ · \d+%(?=:)/g, '');
}
