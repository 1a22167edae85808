import { describe, expect, it } from 'vitest';
import { formatClock, formatMinutesSeconds, formatRelativeTime } from '../src/views/format';

// Wednesday 2026-03-18 15:00 local (New York).
const NOW = new Date(2026, 2, 18, 15, 0, 0).getTime();
const secs = (y: number, mo: number, d: number, h = 0, mi = 0) => Math.floor(new Date(y, mo, d, h, mi).getTime() / 1000);
const nowS = NOW / 1000;

describe('formatRelativeTime', () => {
  it.each([
    ['30 s in the future', nowS + 30, 'Just now'],
    ['59 s ago', nowS - 59, 'Just now'],
    ['60 s ago', nowS - 60, '1m ago'],
    ['59 min ago', nowS - 3599, '59m ago'],
    ['earlier today', secs(2026, 2, 18, 9, 5), 'Today, 9:05 AM'],
    ['today at midnight', secs(2026, 2, 18, 0, 0), 'Today, 12:00 AM'],
    ['yesterday', secs(2026, 2, 17, 20, 30), 'Yesterday, 8:30 PM'],
    ['yesterday at midnight', secs(2026, 2, 17, 0, 0), 'Yesterday, 12:00 AM'],
    ['6 days before midnight', secs(2026, 2, 12, 0, 0), 'Thursday'],
    ['just under 7 days before midnight', secs(2026, 2, 11, 0, 1), 'Wednesday'],
    ['7 days before midnight', secs(2026, 2, 11, 0, 0), 'Mar 11'],
    ['last year', secs(2025, 11, 24, 10, 0), 'Dec 24'],
  ])('%s', (_name, t, want) => {
    expect(formatRelativeTime(t, NOW)).toBe(want);
  });
});

describe('clock formats', () => {
  it.each([
    [0, '0:00', '0:00'],
    [59, '0:59', '0:59'],
    [603, '10:03', '10:03'],
    [3600, '1:00:00', '60:00'],
    [75 * 60 + 3, '1:15:03', '75:03'],
    [10 * 3600 + 5, '10:00:05', '600:05'],
  ])('%i s', (s, clock, pill) => {
    expect(formatClock(s)).toBe(clock);
    expect(formatMinutesSeconds(s)).toBe(pill);
  });
});
