// The auto-record watcher outside the page: the poll, the countdown and the back end's start
// event share one handled set, so a calendar event starts at most one recording per page life.
import { api } from '../lib/api';
import type { CalendarEvent } from '../lib/types';
import { dueEvent, pollWindowMinutes, type UpcomingEvent } from './homeRules';

export interface Pending {
  event: CalendarEvent;
  secondsLeft: number;
}

export const POLL_MS = 30000;
export const COUNTDOWN_SECS = 20;

export class AutoRecordMachine {
  readonly handled = new Set<string>();
  pending: Pending | null = null;
  private poller: ReturnType<typeof setInterval> | null = null;
  private ticker: ReturnType<typeof setInterval> | null = null;
  private generation = 0;

  constructor(
    private trigger: (event: CalendarEvent) => void,
    private changed: (p: Pending | null) => void,
  ) {}

  setTrigger(trigger: (event: CalendarEvent) => void): void {
    this.trigger = trigger;
  }

  // Polls at once and then every 30 s; an answer after stop() is dropped.
  startPolling(lead: number): void {
    this.stopPolling();
    const gen = ++this.generation;
    const poll = async () => {
      if (this.pending) return;
      let events: UpcomingEvent[];
      try {
        events = await api.calendarUpcoming<UpcomingEvent[]>(pollWindowMinutes(lead));
      } catch {
        return;
      }
      if (gen !== this.generation || this.pending || !Array.isArray(events)) return;
      const due = dueEvent(events, this.handled, lead, Date.now());
      if (due) this.offer(due);
    };
    void poll();
    this.poller = setInterval(() => void poll(), POLL_MS);
  }

  // The watcher went inactive or was turned off: the countdown goes, unhandled.
  stopPolling(): void {
    this.generation++;
    if (this.poller) clearInterval(this.poller);
    this.poller = null;
    this.drop();
  }

  // The back end's own auto-record found the meeting.
  backendEvent(event: CalendarEvent | null | undefined): void {
    if (!event || typeof event.start_ms !== 'number' || this.handled.has(event.id)) return;
    this.start(event);
  }

  confirm(): void {
    if (this.pending) this.start(this.pending.event);
  }

  cancel(): void {
    if (!this.pending) return;
    this.handled.add(this.pending.event.id);
    this.drop();
  }

  private offer(event: CalendarEvent): void {
    this.pending = { event, secondsLeft: COUNTDOWN_SECS };
    this.changed(this.pending);
    this.ticker = setInterval(() => {
      const p = this.pending;
      if (!p) return;
      if (p.secondsLeft <= 1) {
        this.start(p.event);
        return;
      }
      this.pending = { ...p, secondsLeft: p.secondsLeft - 1 };
      this.changed(this.pending);
    }, 1000);
  }

  private drop(): void {
    if (this.ticker) clearInterval(this.ticker);
    this.ticker = null;
    if (this.pending) {
      this.pending = null;
      this.changed(null);
    }
  }

  private start(event: CalendarEvent): void {
    this.handled.add(event.id);
    this.drop();
    this.trigger(event);
  }
}
