// Rules of the home view and the auto-record watcher, kept free of the page.
import type { CalendarEvent } from '../lib/types';

export interface Attendee {
  email?: string | null;
  name?: string | null;
  is_self?: boolean;
  response_status?: string | null;
}

export interface UpcomingEvent extends CalendarEvent {
  attendees?: Attendee[];
  meeting_url?: string | null;
  platform?: string;
  calendar_id?: string;
}

export function isRecordableEvent(event: UpcomingEvent, now: number = Date.now()): boolean {
  if (typeof event.end_ms !== 'number' || event.end_ms <= now) return false;
  const attendees = Array.isArray(event.attendees) ? event.attendees : [];
  if (!attendees.some((a) => a && a.is_self === false)) return false;
  if (event.platform === 'other') return false;
  const me = attendees.find((a) => a && a.is_self === true);
  return me?.response_status !== 'declined';
}

export function minutesUntil(startMs: number, now: number): number {
  return Math.round((startMs - now) / 60000);
}

export function relativeStart(startMs: number, now: number): string {
  const m = minutesUntil(startMs, now);
  if (m <= 0) return 'now';
  if (m < 60) return `in ${m} min`;
  const h = Math.round(m / 60);
  if (h < 24) return `in ${h}h`;
  return `in ${Math.round(h / 24)}d`;
}

// Only the first card can be highlighted.
export function isHighlighted(index: number, startMs: number, now: number): boolean {
  return index === 0 && minutesUntil(startMs, now) <= 5;
}

export function initials(name?: string | null, email?: string | null): string {
  const n = (name ?? '').trim();
  if (n) {
    const words = n.split(/\s+/);
    if (words.length >= 2) return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
    return Array.from(n).slice(0, 2).join('').toUpperCase();
  }
  const e = (email ?? '').trim();
  if (e) return Array.from(e).slice(0, 2).join('').toUpperCase();
  return '··';
}

export const AVATAR_COLOURS = ['#1F8A52', '#14241B', '#19B882', '#5E7D63', '#E8972A', '#88A38C'];

export const PLATFORM_BADGES: Record<string, { symbol: string; label: string }> = {
  zoom: { symbol: '●', label: 'Zoom' },
  teams: { symbol: '▦', label: 'Teams' },
  meet: { symbol: '◉', label: 'Meet' },
  webex: { symbol: '◆', label: 'Webex' },
};

export function greeting(hour: number): string {
  if (hour < 5) return 'Late night';
  if (hour < 12) return 'Good morning';
  if (hour < 17) return 'Good afternoon';
  if (hour < 22) return 'Good evening';
  return 'Working late';
}

// The events a poll offers: recordable, not handled, starting within the window.
export function dueEvent(events: UpcomingEvent[], handled: ReadonlySet<string>, leadMinutes: number, now: number): UpcomingEvent | null {
  const window = leadMinutes * 60000;
  let best: UpcomingEvent | null = null;
  for (const e of events) {
    if (!e || typeof e.start_ms !== 'number' || handled.has(e.id)) continue;
    if (!isRecordableEvent(e, now) || e.start_ms - now > window) continue;
    if (!best || e.start_ms < (best.start_ms as number)) best = e;
  }
  return best;
}

export const pollWindowMinutes = (lead: number): number => Math.max(lead + 1, 2);

export function formatAudioLength(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs)) return 'length unknown';
  if (secs < 1) return 'under 1 sec of audio';
  if (secs < 60) return `${Math.floor(secs)} sec of audio`;
  const m = Math.floor(secs / 60 + 0.5);
  if (m < 60) return `about ${m} min of audio`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `about ${h} hr of audio` : `about ${h} hr ${r} min of audio`;
}

// Snippets: everything escaped, then only the mark tags restored.
export function snippetHtml(snippet: string): string {
  return snippet
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/&lt;mark&gt;/g, '<mark>')
    .replace(/&lt;\/mark&gt;/g, '</mark>');
}

export function receiptSeed(snippet: string, query: string): string {
  const m = /<mark>([^<]+)<\/mark>/.exec(snippet);
  return m ? m[1] : query.trim();
}

// Update sizes are binary megabytes.
export function formatDownloadSize(bytes: number): string {
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}
