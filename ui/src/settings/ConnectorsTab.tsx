// Calendars, auto-record and slide capture, then the meeting-app sections.
import { Check, Loader2 } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { btn, Chip } from '../views/ui';
import { field, Muted, Notice, Section, Switch } from './controls';
import { MeetingAppsSettings } from './MeetingAppsSettings';

export interface CalendarMeta {
  id: string;
  summary: string;
  primary: boolean;
  selected: boolean;
}
export interface ConnectedAccount {
  provider: string;
  email: string;
  calendars: CalendarMeta[];
}

export function CalendarRow({ cal, onToggle }: { cal: CalendarMeta; onToggle?: () => void }) {
  const inner = (
    <>
      <span className={`flex h-4 w-4 shrink-0 items-center justify-center rounded border ${cal.selected ? 'border-accent bg-accent text-white' : 'border-border-strong dark:border-border-dark-strong'}`}>
        {cal.selected && <Check size={11} strokeWidth={3} aria-hidden="true" />}
      </span>
      <span className="min-w-0 flex-1 truncate text-13">{cal.summary}</span>
      {cal.primary && <Chip>primary</Chip>}
    </>
  );
  const cls = 'flex w-full items-center gap-2.5 rounded-md px-2 py-1.5 text-left';
  if (!onToggle) return <div className={cls}>{inner}</div>;
  return (
    <button type="button" role="checkbox" aria-checked={cal.selected} onClick={onToggle} className={`${cls} hover:bg-black/[0.04] focus-visible:bg-black/[0.04] focus-visible:ring-2 focus-visible:ring-accent/40 dark:hover:bg-white/[0.06] dark:focus-visible:bg-white/[0.06]`}>
      {inner}
    </button>
  );
}

export function ConnectorsTab(p: {
  autoRecordEnabled: boolean;
  autoRecordLeadMinutes: number;
  slideCaptureEnabled: boolean;
  slideCaptureIntervalSec: number;
  onAutoRecord: (v: boolean) => void;
  onLeadMinutes: (v: number) => void;
  onSlideCapture: (v: boolean) => void;
  onSlideInterval: (v: number) => void;
}) {
  const [accounts, setAccounts] = useState<ConnectedAccount[]>([]);
  const [connecting, setConnecting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(
    () =>
      api
        .calendarListAccounts<ConnectedAccount[]>()
        .then((a) => Array.isArray(a) && setAccounts(a))
        .catch(() => {}),
    [],
  );
  useEffect(() => {
    void reload();
  }, [reload]);
  const selectedCount = accounts.reduce((n, a) => n + a.calendars.filter((c) => c.selected).length, 0);

  const connect = async () => {
    setError(null);
    setConnecting(true);
    try {
      await api.calendarConnect('google');
      await reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setConnecting(false);
    }
  };
  const toggle = async (id: string) => {
    const ids = new Set(accounts.flatMap((a) => a.calendars.filter((c) => c.selected).map((c) => c.id)));
    if (ids.has(id)) ids.delete(id);
    else ids.add(id);
    setError(null);
    setAccounts((list) => list.map((a) => ({ ...a, calendars: a.calendars.map((c) => ({ ...c, selected: ids.has(c.id) })) })));
    try {
      await api.calendarSetSelected([...ids]);
    } catch (e) {
      setError(errorText(e));
      void reload();
    }
  };
  const disconnect = async (a: ConnectedAccount) => {
    setError(null);
    try {
      await api.calendarDisconnect(a.provider, a.email);
    } catch (e) {
      setError(errorText(e));
    }
    void reload();
  };

  return (
    <div className="space-y-5" data-tab="connectors">
      <Section
        title="Calendars"
        text="Connect a calendar (read-only) so Tarnquill can match speakers to meeting attendees. Connect as many as you like. Tokens are stored in your desktop keyring — calendar data never leaves this machine."
      >
        <div className="flex flex-wrap gap-2">
          <button type="button" className={btn.primary} disabled={connecting} onClick={() => void connect()}>
            {connecting ? (
              <>
                <Loader2 size={13} className="animate-spin" aria-hidden="true" /> Waiting for browser…
              </>
            ) : (
              'Connect Google Calendar'
            )}
          </button>
          <button type="button" className={btn.secondary} disabled title="Coming next">
            Connect Outlook <Chip>soon</Chip>
          </button>
        </div>
        {error && <Notice tone="error">{error}</Notice>}
        {accounts.length === 0 ? (
          <Muted>No calendars connected yet.</Muted>
        ) : (
          accounts.map((a) => (
            <div key={`${a.provider}:${a.email}`} className="rounded-lg border border-border p-3 dark:border-border-dark" data-testid="calendar-account">
              <div className="flex items-center gap-2 px-2">
                <span className="text-13 font-medium">{a.email}</span>
                <span className="text-12 text-neutral-500 dark:text-neutral-400">{a.provider}</span>
                <button type="button" className={`${btn.ghost} ml-auto`} title="Disconnect" onClick={() => void disconnect(a)}>
                  Disconnect
                </button>
              </div>
              <div className="mt-1.5">
                {a.calendars.map((c) => (
                  <CalendarRow key={c.id} cal={c} onToggle={() => void toggle(c.id)} />
                ))}
              </div>
            </div>
          ))
        )}
      </Section>
      <Section
        eyebrow="Auto-record"
        title="Start recording when a meeting begins"
        text="When an event on a selected calendar is about to start, Tarnquill shows a brief countdown and then begins recording automatically — so you never forget to hit record. You can cancel the countdown or start early. Nothing leaves this machine."
        control={<Switch label="Start recording when a meeting begins" checked={p.autoRecordEnabled} disabled={selectedCount === 0 && !p.autoRecordEnabled} onChange={p.onAutoRecord} />}
      >
        {selectedCount === 0 && <Muted>Select at least one calendar above to use auto-record.</Muted>}
        {p.autoRecordEnabled && (
          <label className="flex items-center gap-2 text-13">
            Start
            <select className={field} value={p.autoRecordLeadMinutes} onChange={(e) => p.onLeadMinutes(Number(e.target.value))}>
              <option value={0}>at start time</option>
              <option value={1}>1 min before</option>
              <option value={2}>2 min before</option>
              <option value={5}>5 min before</option>
            </select>
          </label>
        )}
      </Section>
      <Section
        eyebrow="Slide capture"
        title="Capture shared slides into your notes"
        text="While recording, Tarnquill periodically reads the text from a shared screen or slide deck and saves it alongside your transcript, timestamped to the meeting. The screenshot is OCR'd on-device and discarded immediately — only the extracted text is ever kept, and nothing leaves this machine."
        control={<Switch label="Capture shared slides into your notes" checked={p.slideCaptureEnabled} onChange={p.onSlideCapture} />}
      >
        {p.slideCaptureEnabled && (
          <label className="flex items-center gap-2 text-13">
            Check for new slides every
            <select className={field} value={p.slideCaptureIntervalSec} onChange={(e) => p.onSlideInterval(Number(e.target.value))}>
              {[10, 20, 30, 60].map((n) => (
                <option key={n} value={n}>
                  {n} seconds
                </option>
              ))}
            </select>
          </label>
        )}
      </Section>
      <MeetingAppsSettings />
      <Section title="Integrations" text="Coming soon — Slack, Notion, HubSpot, and more." />
    </div>
  );
}
