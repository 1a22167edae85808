// Auto-record: the watcher's poll and countdown, and the back end's own start event, share
// one handled set so a calendar event starts at most one recording per page life.
import { CircleDot, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Settings } from '../lib/settings';
import type { CalendarEvent } from '../lib/types';
import { AutoRecordMachine, type Pending } from './autoRecordMachine';
import { btn } from './ui';
import { useBackendEvent } from './useBackendEvent';

export function useAutoRecordWatcher(settings: Pick<Settings, 'autoRecordEnabled' | 'autoRecordLeadMinutes'> | null, active: boolean, trigger: (event: CalendarEvent) => void) {
  const enabled = settings?.autoRecordEnabled === true;
  const lead = typeof settings?.autoRecordLeadMinutes === 'number' ? settings.autoRecordLeadMinutes : 1;
  const [pending, setPending] = useState<Pending | null>(null);
  const machine = useRef<AutoRecordMachine | null>(null);
  if (!machine.current) machine.current = new AutoRecordMachine(trigger, setPending);
  machine.current.setTrigger(trigger);

  useEffect(() => {
    const m = machine.current!;
    if (enabled && active) m.startPolling(lead);
    else m.stopPolling();
    return () => m.stopPolling();
  }, [enabled, active, lead]);

  useBackendEvent<CalendarEvent>('calendar://auto-record', (event) => {
    if (enabled) machine.current!.backendEvent(event);
  });

  const confirm = useCallback(() => machine.current!.confirm(), []);
  const cancel = useCallback(() => machine.current!.cancel(), []);
  return { pending, confirm, cancel };
}

export function AutoRecordCountdown({ pending, onConfirm, onCancel }: { pending: Pending; onConfirm: () => void; onCancel: () => void }) {
  return (
    <div role="status" data-testid="auto-record-countdown" className="animate-fade-in fixed bottom-6 right-6 z-[45] w-[320px] rounded-2xl border border-border bg-surface-raised p-4 shadow-modal dark:border-border-dark dark:bg-surface-dark-raised">
      <button type="button" aria-label="Dismiss" title="Dismiss" className={`${btn.ghost} absolute right-2 top-2 h-7 w-7 px-0`} onClick={onCancel}>
        <X size={14} aria-hidden="true" />
      </button>
      <div className="flex items-start gap-3 pr-6">
        <CircleDot size={18} className="mt-0.5 shrink-0 text-red-600" aria-hidden="true" />
        <div className="min-w-0">
          <div className="truncate text-13.5 font-semibold">{pending.event.title || 'Upcoming meeting'}</div>
          <p className="mt-0.5 text-12.5 text-neutral-600 dark:text-neutral-300">
            Recording will start automatically in <b className="tabular-nums">{pending.secondsLeft}s</b>
          </p>
        </div>
      </div>
      <div className="mt-3 flex justify-end gap-2">
        <button type="button" className={btn.secondary} onClick={onCancel}>
          Not now
        </button>
        <button type="button" className={btn.primary} onClick={onConfirm}>
          Start now
        </button>
      </div>
    </div>
  );
}
