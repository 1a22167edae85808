// Time formats shared by the views.

function timeOfDay(d: Date): string {
  return d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

// t in Unix seconds; now in milliseconds (injectable for tests).
export function formatRelativeTime(t: number, now: number = Date.now()): string {
  const nowSecs = Math.floor(now / 1000);
  const d = nowSecs - t;
  if (d < 60) return 'Just now';
  if (d < 3600) return `${Math.floor(d / 60)}m ago`;
  const today = new Date(now);
  today.setHours(0, 0, 0, 0);
  const midnight = Math.floor(today.getTime() / 1000);
  const when = new Date(t * 1000);
  if (t >= midnight) return `Today, ${timeOfDay(when)}`;
  if (t >= midnight - 86400) return `Yesterday, ${timeOfDay(when)}`;
  if (Math.floor((midnight - t) / 86400) < 7) return when.toLocaleDateString(undefined, { weekday: 'long' });
  return when.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function formatClock(s: number): string {
  const secs = Math.max(0, Math.floor(s));
  const h = Math.floor(secs / 3600);
  const m = Math.floor((secs % 3600) / 60);
  const r = secs % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(r)}` : `${m}:${pad2(r)}`;
}

// The sidebar's elapsed time: minutes never roll into hours.
export function formatMinutesSeconds(s: number): string {
  const secs = Math.max(0, Math.floor(s));
  return `${Math.floor(secs / 60)}:${pad2(secs % 60)}`;
}

export function defaultMeetingTitle(now: Date = new Date()): string {
  const day = now.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
  return `Meeting ${day}, ${timeOfDay(now)}`;
}

export const nowSecs = (): number => Math.floor(Date.now() / 1000);

// A count with its noun, which takes "s" unless the count is exactly 1.
export function plural(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? '' : 's'}`;
}
