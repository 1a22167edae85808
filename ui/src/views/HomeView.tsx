// The view the window opens on: greeting, new meeting, the recordable calendar meetings of
// the next day and the most recent saved meetings.
import { Calendar, ExternalLink, Plus } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import type { CalendarEvent, Meeting } from '../lib/types';
import { formatRelativeTime } from './format';
import { AVATAR_COLOURS, greeting, initials, isHighlighted, isRecordableEvent, PLATFORM_BADGES, relativeStart, type UpcomingEvent } from './homeRules';
import { btn, heading } from './ui';

type Upcoming = { state: 'loading' } | { state: 'disconnected' } | { state: 'ready'; events: UpcomingEvent[] } | { state: 'error'; events: UpcomingEvent[] };

const card = 'rounded-xl border border-border bg-surface-raised shadow-card dark:border-border-dark dark:bg-surface-dark-raised';
const dashed = 'rounded-xl border border-dashed border-border-strong px-6 py-7 text-center dark:border-border-dark-strong';

export function HomeView({ meetings, onOpen, onNewMeeting }: { meetings: Meeting[]; onOpen: (id: string) => void; onNewMeeting: (event?: CalendarEvent | null) => void }) {
  const recent = meetings.slice(0, 5);
  return (
    <div className="mx-auto w-full max-w-[640px] px-8 py-10" data-view="home">
      <div className="animate-fade-in">
        <div className={heading}>{greeting(new Date().getHours())}</div>
        <h1 className="mt-2 text-22 font-semibold tracking-tight">Ready when you are.</h1>
        <p className="mt-2 max-w-[520px] text-13.5 leading-6 text-neutral-600 dark:text-neutral-300">
          Start a new meeting and Tarnquill will transcribe both sides locally, then polish your rough notes into clean meeting notes — without anything leaving this machine.
        </p>
        <button type="button" className={`${btn.primary} mt-5`} onClick={() => onNewMeeting(null)}>
          <Plus size={15} aria-hidden="true" />
          New meeting
        </button>
      </div>

      <UpcomingMeetings onRecord={(e) => onNewMeeting(e)} />

      <section className="mt-9" aria-labelledby="recent-heading">
        <div className="flex items-baseline justify-between">
          <h2 id="recent-heading" className={heading}>
            Recent meetings
          </h2>
          <span className="text-11.5 text-neutral-500 dark:text-neutral-400">{meetings.length} total</span>
        </div>
        {recent.length === 0 ? (
          <div className={`${dashed} mt-3`}>
            <div className="text-13.5 font-medium">No meetings yet</div>
            <p className="mt-1 text-12.5 text-neutral-500 dark:text-neutral-400">Your recordings will live here, in chronological order.</p>
          </div>
        ) : (
          <ul className={`${card} mt-3 divide-y divide-border overflow-hidden dark:divide-border-dark`}>
            {recent.map((m) => (
              <li key={m.id}>
                <button
                  type="button"
                  data-testid="recent-meeting"
                  className="flex w-full flex-col items-start px-4 py-2.5 text-left hover:bg-black/[0.03] focus-visible:bg-black/[0.03] dark:hover:bg-white/5 dark:focus-visible:bg-white/5"
                  onClick={() => onOpen(m.id)}
                >
                  <span className="w-full truncate text-13.5 font-medium">{m.title || 'Untitled'}</span>
                  <span className="text-11.5 text-neutral-500 dark:text-neutral-400">{formatRelativeTime(m.started_at)}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}

export function UpcomingMeetings({ onRecord }: { onRecord: (event: UpcomingEvent) => void }) {
  const [upcoming, setUpcoming] = useState<Upcoming>({ state: 'loading' });
  const [, setTick] = useState(0);
  const inFlight = useRef(false);
  const alive = useRef(true);

  const refresh = useCallback(async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    try {
      const accounts = await api.calendarListAccounts<unknown[]>();
      if (!alive.current) return;
      if (!Array.isArray(accounts) || accounts.length === 0) {
        setUpcoming({ state: 'disconnected' });
        return;
      }
      const list = await api.calendarUpcoming<UpcomingEvent[]>(1440);
      if (!alive.current) return;
      const now = Date.now();
      const events = (Array.isArray(list) ? list : []).filter((e) => isRecordableEvent(e, now)).sort((a, b) => (a.start_ms as number) - (b.start_ms as number));
      setUpcoming({ state: 'ready', events });
    } catch {
      if (!alive.current) return;
      setUpcoming((u) => ({ state: 'error', events: u.state === 'ready' || u.state === 'error' ? u.events : [] }));
    } finally {
      inFlight.current = false;
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void refresh();
    const poll = setInterval(() => void refresh(), 60000);
    const tick = setInterval(() => setTick((n) => n + 1), 60000);
    const onFocus = () => void refresh();
    window.addEventListener('focus', onFocus);
    return () => {
      alive.current = false;
      clearInterval(poll);
      clearInterval(tick);
      window.removeEventListener('focus', onFocus);
    };
  }, [refresh]);

  const connect = async () => {
    try {
      await api.calendarConnect('google');
    } catch {
      return;
    }
    setUpcoming({ state: 'loading' });
    void refresh();
  };

  const events = upcoming.state === 'ready' || upcoming.state === 'error' ? upcoming.events : null;
  const now = Date.now();
  return (
    <section className="mt-9" aria-labelledby="upcoming-heading" data-upcoming={upcoming.state}>
      <div className="flex items-baseline justify-between">
        <h2 id="upcoming-heading" className={heading}>
          Upcoming · recordable
        </h2>
        {events && <span className="text-11.5 text-neutral-500 dark:text-neutral-400">{events.length === 0 ? 'none' : `${events.length} in next 24h`}</span>}
      </div>
      <div className="mt-3 space-y-2">
        {upcoming.state === 'loading' && (
          <>
            <div className={`${card} h-[76px] animate-pulse`} />
            <div className={`${card} h-[76px] animate-pulse opacity-50`} />
          </>
        )}
        {upcoming.state === 'disconnected' && (
          <div className={dashed}>
            <Calendar size={22} className="mx-auto text-accent" aria-hidden="true" />
            <div className="mt-2 text-13.5 font-medium">See your meetings here</div>
            <p className="mx-auto mt-1 max-w-[440px] text-12.5 leading-5 text-neutral-500 dark:text-neutral-400">
              Connect a calendar (read-only) and Tarnquill will surface the meetings worth recording — with one-tap record. Tokens stay in your OS keychain; calendar data never leaves this machine.
            </p>
            <button type="button" className={`${btn.primary} mt-4`} onClick={() => void connect()}>
              Connect Google Calendar
            </button>
          </div>
        )}
        {upcoming.state === 'error' && (
          <div role="alert" className="rounded-xl border border-amber-500/40 bg-amber-500/10 px-4 py-3">
            <div className="text-13 font-medium text-amber-900 dark:text-amber-200">Couldn&rsquo;t refresh your calendar</div>
            <p className="mt-0.5 text-12.5 text-amber-900/80 dark:text-amber-200/80">
              Tarnquill couldn&rsquo;t reach your calendar. Recent meetings still work offline.{' '}
              <button type="button" className={btn.link} onClick={() => void refresh()}>
                Retry
              </button>
            </p>
          </div>
        )}
        {upcoming.state === 'ready' && upcoming.events.length === 0 && (
          <div className={dashed}>
            <div className="text-13.5 font-medium">Nothing to record right now</div>
            <p className="mx-auto mt-1 max-w-[440px] text-12.5 leading-5 text-neutral-500 dark:text-neutral-400">
              No upcoming meetings with other attendees and a video link in the next 24 hours. You&rsquo;re all clear.
            </p>
          </div>
        )}
        {events && events.length > 0 && (
          <>
            {events.map((e, i) => (
              <EventCard key={e.id || `${e.calendar_id ?? ''}:${e.start_ms}:${i}`} event={e} highlighted={isHighlighted(i, e.start_ms as number, now)} now={now} onRecord={() => onRecord(e)} />
            ))}
            <p className="pt-1 text-11.5 text-neutral-500 dark:text-neutral-400">Solo blocks, personal events, and meetings without a Zoom/Teams/Meet/WebEx link are hidden.</p>
          </>
        )}
      </div>
    </section>
  );
}

function EventCard({ event, highlighted, now, onRecord }: { event: UpcomingEvent; highlighted: boolean; now: number; onRecord: () => void }) {
  const start = new Date(event.start_ms as number);
  const attendees = Array.isArray(event.attendees) ? event.attendees : [];
  const others = attendees.filter((a) => a && a.is_self !== true);
  const shown = others.slice(0, 3);
  const more = others.length - shown.length;
  const badge = event.platform ? PLATFORM_BADGES[event.platform] : undefined;
  const url = typeof event.meeting_url === 'string' && event.meeting_url ? event.meeting_url : null;
  return (
    <div
      data-testid="event-card"
      data-highlighted={highlighted ? '1' : '0'}
      className={`flex items-center gap-4 rounded-xl border px-4 py-3 shadow-card ${highlighted ? 'border-accent bg-accent/[0.06] dark:bg-accent/10' : 'border-border bg-surface-raised dark:border-border-dark dark:bg-surface-dark-raised'}`}
    >
      <div className="w-[78px] shrink-0 whitespace-nowrap">
        <div className="text-13.5 font-semibold tabular-nums">{start.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' })}</div>
        <div className={`text-11.5 ${highlighted ? 'font-medium text-accent' : 'text-neutral-500 dark:text-neutral-400'}`}>{relativeStart(event.start_ms as number, now)}</div>
      </div>
      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 items-center gap-2">
          <span className="max-w-[30ch] truncate text-13.5 font-semibold">{event.title}</span>
          {badge && (
            <span className={`badge-${event.platform} inline-flex h-5 shrink-0 items-center gap-1 rounded-full px-2 text-10.5 font-medium`}>
              <span aria-hidden="true">{badge.symbol}</span>
              {badge.label}
            </span>
          )}
        </div>
        <div className="mt-1.5 flex items-center gap-2">
          <div className="flex -space-x-1">
            {shown.map((a, i) => (
              <span
                key={i}
                title={a.name || a.email || undefined}
                className="flex h-[22px] w-[22px] items-center justify-center rounded-full text-[9px] font-semibold tracking-tight text-white ring-[1.5px] ring-surface-raised dark:ring-surface-dark-raised"
                style={{ backgroundColor: AVATAR_COLOURS[i % AVATAR_COLOURS.length] }}
              >
                {initials(a.name, a.email)}
              </span>
            ))}
            {more > 0 && (
              <span className="flex h-[22px] w-[22px] items-center justify-center rounded-full text-[9px] font-semibold tracking-tight text-white ring-[1.5px] ring-surface-raised dark:ring-surface-dark-raised" style={{ backgroundColor: '#5E7D63' }}>
                +{more}
              </span>
            )}
          </div>
          <span className="text-11.5 text-neutral-500 dark:text-neutral-400">
            {attendees.length} attendee{attendees.length === 1 ? '' : 's'}
          </span>
        </div>
      </div>
      <div className="flex shrink-0 items-center gap-2">
        {url && (
          <button type="button" className={btn.secondary} onClick={() => void api.openExternal(url).catch(() => {})}>
            <ExternalLink size={13} aria-hidden="true" />
            Join
          </button>
        )}
        <button type="button" className={btn.primary} onClick={onRecord}>
          <span className="h-2 w-2 rounded-full bg-white" aria-hidden="true" />
          Record
        </button>
      </div>
    </div>
  );
}
