// Views of the network meter: the live status, the ledger table, the recording's pill and
// the settings panel.
import { AlertTriangle, CheckCircle2, ShieldCheck } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { loadSettings } from '../lib/settings';
import type { LedgerRow, NetHistory, NetMeterStatus } from '../lib/types';
import { plural } from './format';
import { formatLedgerBytes, groupByDay, pillSummary, purposeLabel, recordMeterOpened, sortRows, startNetMeterPoll, UNAVAILABLE_TEXT } from './privacyMeter';
import { btn, heading } from './ui';

export { recordMeterOpened };

export function useNetMeterStatus(): NetMeterStatus | null {
  const [status, setStatus] = useState<NetMeterStatus | null>(null);
  useEffect(() => startNetMeterPoll(setStatus), []);
  return status;
}

export function UnexplainedConnectionsNotice({ count }: { count: number }) {
  const [autoSend, setAutoSend] = useState(false);
  const [flagged, setFlagged] = useState(false);
  useEffect(() => {
    let live = true;
    loadSettings()
      .then((s) => live && setAutoSend(s.diagnosticsAutoSend === true))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  const flag = () => {
    api
      .recordAppError('netmeter', `user flagged ${count} unlabeled network connection(s) for the next crash report`)
      .catch(() => {})
      .finally(() => setFlagged(true));
  };
  return (
    <div className="mt-3 rounded-xl border border-amber-500/30 bg-amber-500/10 p-3.5 text-12.5 leading-5 text-amber-900 dark:text-amber-200" data-testid="unexplained-notice">
      <p>
        Tarnquill's process opened {plural(count, 'network connection')} that its own ledger cannot explain. This should not happen and we treat it as a bug. The details are in your on-device diagnostics log.
      </p>
      <div className="mt-2.5 flex flex-wrap gap-2">
        {autoSend && (
          <button type="button" className={btn.secondary} disabled={flagged} onClick={flag}>
            {flagged ? 'Will be included' : 'Include in next crash report'}
          </button>
        )}
        <button type="button" className={btn.secondary} onClick={() => api.revealDiagnosticsLog().catch(() => {})}>
          Open diagnostics log
        </button>
      </div>
    </div>
  );
}

export function ConnectionLedgerTable({ rows, emptyText }: { rows: LedgerRow[]; emptyText: string }) {
  const sorted = sortRows(rows);
  const unlabeled = sorted.filter((r) => r.purpose === 'unlabeled').length;
  if (sorted.length === 0) {
    return emptyText ? (
      <div className="rounded-xl border border-dashed border-border-strong px-4 py-5 text-center text-12.5 text-neutral-500 dark:border-border-dark-strong dark:text-neutral-400">
        {emptyText}
      </div>
    ) : null;
  }
  const th = 'px-3 py-2 text-left text-10.5 font-semibold uppercase tracking-[0.06em] text-neutral-500 dark:text-neutral-400';
  return (
    <div>
      <div className="overflow-x-auto rounded-xl border border-border dark:border-border-dark">
        <table className="w-full table-fixed border-collapse text-12.5">
          <colgroup>
            <col className="w-[104px]" />
            <col className="w-[30%]" />
            <col />
            <col className="w-[84px]" />
            <col className="w-[88px]" />
          </colgroup>
          <thead className="bg-black/[0.03] dark:bg-white/[0.04]">
            <tr>
              <th className={th}>When</th>
              <th className={th}>Purpose</th>
              <th className={th}>Destination</th>
              <th className={`${th} text-right`}>Sent</th>
              <th className={`${th} text-right`}>Received</th>
            </tr>
          </thead>
          <tbody>
            {sorted.map((r, i) => {
              const odd = r.purpose === 'unlabeled';
              return (
                <tr key={i} data-purpose={r.purpose} className={`border-t border-border align-top dark:border-border-dark ${odd ? 'bg-amber-500/15 text-amber-900 dark:text-amber-200' : ''}`}>
                  <td className="whitespace-nowrap px-3 py-2 tabular-nums">{new Date(r.ts_ms).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit', second: '2-digit' })}</td>
                  <td className="px-3 py-2">
                    <span className="inline-flex items-center gap-1">
                      {odd && <AlertTriangle size={13} aria-label="warning" className="shrink-0" />}
                      {purposeLabel(r.purpose)}
                    </span>
                    {r.in_flight && <span className="ml-1 text-11 text-neutral-500"> in progress</span>}
                  </td>
                  <td className="break-all px-3 py-2 font-mono text-12">{r.host}</td>
                  <td className="whitespace-nowrap px-3 py-2 text-right tabular-nums">{formatLedgerBytes(r.sent)}</td>
                  <td className="whitespace-nowrap px-3 py-2 text-right tabular-nums">{formatLedgerBytes(r.recv)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      {unlabeled > 0 && <UnexplainedConnectionsNotice count={unlabeled} />}
    </div>
  );
}

export function PrivacyMeterPill() {
  const status = useNetMeterStatus();
  const [open, setOpen] = useState(false);
  const opened = useRef(false);
  if (!status) return null;
  const { text, tone, icon } = pillSummary(status);
  const tones = {
    grey: 'bg-black/5 text-neutral-600 hover:bg-black/10 focus-visible:bg-black/10 dark:bg-white/10 dark:text-neutral-300 dark:hover:bg-white/15',
    amber: 'bg-amber-500/15 text-amber-800 hover:bg-amber-500/25 focus-visible:bg-amber-500/25 dark:text-amber-300',
    accent: 'bg-accent/10 text-accent hover:bg-accent/20 focus-visible:bg-accent/20 dark:text-emerald-300',
  };
  const Icon = icon === 'warn' ? AlertTriangle : icon === 'check' ? CheckCircle2 : ShieldCheck;
  const toggle = () => {
    if (!open && !opened.current) {
      opened.current = true;
      recordMeterOpened('recording');
    }
    setOpen((v) => !v);
  };
  return (
    <div className="w-full" data-testid="privacy-pill">
      <button
        type="button"
        aria-expanded={open}
        title="Network activity observed for Tarnquill's own process during this meeting"
        onClick={toggle}
        className={`inline-flex h-7 items-center gap-1.5 rounded-full px-3 text-12 font-medium transition-colors duration-150 ${tones[tone]}`}
      >
        <Icon size={14} aria-hidden="true" />
        {text}
      </button>
      {open && (
        <div className="animate-fade-in mt-2 max-h-[260px] overflow-y-auto rounded-xl border border-border bg-surface-raised p-3 shadow-card dark:border-border-dark dark:bg-surface-dark-raised">
          {status.available ? (
            <ConnectionLedgerTable rows={status.rows} emptyText="No network activity during this meeting. Recording, transcription, and notes all ran on this computer." />
          ) : (
            <div className="flex items-start justify-between gap-3 text-12.5 text-neutral-600 dark:text-neutral-300">
              <p>{UNAVAILABLE_TEXT}</p>
              <button type="button" className={btn.ghost} onClick={() => api.revealDiagnosticsLog().catch(() => {})}>
                Details
              </button>
            </div>
          )}
        </div>
      )}
    </div>
  );
}

export function PrivacyMeterPanel() {
  const status = useNetMeterStatus();
  const [history, setHistory] = useState<NetHistory | null>(null);
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    let live = true;
    recordMeterOpened('settings');
    api
      .netMeterHistory<NetHistory>()
      .then((h) => live && setHistory(h))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  const rows = history?.rows ?? [];
  const clear = async () => {
    try {
      await api.netMeterClearHistory();
      setHistory({ rows: [], sessions: [] });
    } catch {
      // The history stays shown.
    }
    setAsking(false);
  };
  return (
    <section className="space-y-4">
      <div>
        <h2 className="text-15 font-semibold tracking-tight">Privacy meter</h2>
        <p className="mt-1 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">
          Every network connection Tarnquill makes, counted by the system and itemized here. Meeting audio, transcripts, and notes are never among them.
        </p>
      </div>
      {status && (
        <p className="text-13">
          {status.available ? (
            <>
              Right now:{' '}
              {status.open_remote_now === 0 ? <span className="text-accent">no connections open</span> : `${plural(status.open_remote_now, 'connection')} open`}
              {status.offline && ' · offline'}
            </>
          ) : (
            UNAVAILABLE_TEXT
          )}
        </p>
      )}
      {rows.length === 0 ? (
        <p className="text-12.5 text-neutral-500 dark:text-neutral-400">
          Nothing has ever been sent. If you enable updates, calendar sync, or usage statistics, each connection will be listed here.
        </p>
      ) : (
        <>
          {groupByDay(rows).map((g) => (
            <div key={g.label}>
              <h3 className={`${heading} mb-2`}>{g.label}</h3>
              <ConnectionLedgerTable rows={g.rows} emptyText="" />
            </div>
          ))}
          {asking ? (
            <div className="flex flex-wrap items-center gap-2 text-12.5">
              <span>Clear the connection history kept on this computer?</span>
              <button type="button" className={btn.danger} onClick={() => void clear()}>
                Clear history
              </button>
              <button type="button" className={btn.secondary} onClick={() => setAsking(false)}>
                Keep it
              </button>
            </div>
          ) : (
            <button type="button" className={btn.secondary} onClick={() => setAsking(true)}>
              Clear history
            </button>
          )}
        </>
      )}
    </section>
  );
}
