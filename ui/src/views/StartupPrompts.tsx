// The dialogs the frame opens at start-up or at the first close of the window. None of them
// closes on Escape or the backdrop: each waits for a choice.
import { AlertTriangle, CheckCircle2, ChevronDown, ChevronRight, Loader2, Mic } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { diagnosticPayload, recordActivation, reportAppError, sendDiagnostics } from '../lib/reporting';
import { loadSettings, saveSettings } from '../lib/settings';
import type { Meeting, OrphanSession, PendingCrash } from '../lib/types';
import { formatClock, formatRelativeTime } from './format';
import { formatAudioLength } from './homeRules';
import { btn, Dialog } from './ui';

const waitForChoice = () => {};
const text = 'mt-2 text-13 leading-5 text-neutral-600 dark:text-neutral-300';

export function CrashReportPrompt({ crash, onDone }: { crash: PendingCrash; onDone: () => void }) {
  const [shown, setShown] = useState(false);
  const [always, setAlways] = useState(false);
  const [sending, setSending] = useState(false);
  const [failed, setFailed] = useState(false);

  const finish = async () => {
    await api.archivePendingCrash(crash.file).catch(() => {});
    if (always) await saveSettings({ diagnosticsAutoSend: true }).catch(() => {});
    onDone();
  };
  const send = async () => {
    setSending(true);
    setFailed(false);
    const ok = await sendDiagnostics(await diagnosticPayload('crash', { content: crash.content }));
    setSending(false);
    if (!ok) setFailed(true);
    else await finish();
  };

  return (
    <Dialog title="Tarnquill had a problem last session" labelId="crash-title" onCancel={waitForChoice} width="max-w-lg">
      <div data-dialog="crash">
        <p className={text}>
          A crash report was saved on this computer. It contains technical details only: the app version and the error location. No meeting content, transcripts, notes, or audio, ever. Sending it helps us fix the problem. Nothing is sent unless you choose to send it.
        </p>
        <button type="button" className={`${btn.link} mt-3 inline-flex items-center gap-1`} aria-expanded={shown} onClick={() => setShown((v) => !v)}>
          View the exact report
          {shown ? <ChevronDown size={13} aria-hidden="true" /> : <ChevronRight size={13} aria-hidden="true" />}
        </button>
        {shown && (
          <pre className="mt-2 max-h-40 overflow-auto whitespace-pre-wrap break-words rounded-lg border border-border bg-surface-sunken p-3 font-mono text-11 leading-4 dark:border-border-dark dark:bg-surface-dark-sunken" data-testid="crash-content">
            {crash.content}
          </pre>
        )}
        {failed && (
          <p role="alert" className="mt-3 text-12.5 leading-5 text-amber-700 dark:text-amber-300">
            The report could not be sent (you may be offline). You can try again or dismiss it; the report stays on this computer either way.
          </p>
        )}
        <label className="mt-4 flex items-start gap-2 text-12.5 leading-5 text-neutral-700 dark:text-neutral-200">
          <input type="checkbox" className="mt-0.5 accent-[#1f8a52]" checked={always} onChange={(e) => setAlways(e.target.checked)} />
          Always send crash reports automatically (change anytime in Settings &gt; Privacy)
        </label>
        <div className="mt-6 flex justify-end gap-2">
          <button type="button" className={btn.secondary} disabled={sending} onClick={() => void finish()}>
            Don&rsquo;t send
          </button>
          <button type="button" className={btn.primary} disabled={sending} onClick={() => void send()}>
            {sending && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
            {failed ? 'Try again' : 'Send report'}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

type RowState = { kind: 'idle' } | { kind: 'recovering' } | { kind: 'failed'; message: string } | { kind: 'saved'; meetingId: string } | { kind: 'confirmDiscard' };

const NO_MODEL = 'No transcription model is installed, so this recording cannot be transcribed yet. Open Settings and download a model, then try again. Your audio stays on this computer in the meantime.';
const AUDIO_GONE = 'The audio file for this recording is no longer on this computer, so there is nothing left to transcribe. You can clear it from this list.';

export function recoveryFailureText(error: string): string {
  if (error.includes('mic wav missing') || error.includes('no mic recording')) return AUDIO_GONE;
  return `This recording could not be transcribed. ${error} Your audio is untouched on this computer, so you can try again.`;
}

export interface OrphanProps {
  sessions: OrphanSession[];
  hidden: boolean;
  onBusyChanged: (busy: boolean) => void;
  onSaved: (meetingId: string) => void;
  onOpenMeeting: (meetingId: string) => void;
  onDone: () => void;
}

export function OrphanRecoveryDialog(props: OrphanProps) {
  const [list, setList] = useState<OrphanSession[]>(props.sessions);
  const [rows, setRows] = useState<Record<string, RowState>>({});
  const [running, setRunning] = useState<string | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const runningRef = useRef<string | null>(null);
  // The callbacks outlive the dialog: a recovery that runs when it closes still reports.
  const cb = useRef(props);
  cb.current = props;

  useEffect(() => {
    if (running === null) return;
    setElapsed(0);
    const began = Date.now();
    const t = setInterval(() => setElapsed(Math.floor((Date.now() - began) / 1000)), 1000);
    return () => clearInterval(t);
  }, [running]);

  const setRow = (id: string, s: RowState) => setRows((r) => ({ ...r, [id]: s }));
  const remove = (id: string) => {
    setList((l) => {
      const next = l.filter((x) => x.session_id !== id);
      if (next.length === 0) queueMicrotask(() => cb.current.onDone());
      return next;
    });
  };

  const recover = async (id: string) => {
    if (runningRef.current !== null) return;
    runningRef.current = id;
    setRunning(id);
    cb.current.onBusyChanged(true);
    setRow(id, { kind: 'recovering' });
    try {
      const s = await loadSettings();
      if (!s.whisperId) {
        setRow(id, { kind: 'failed', message: NO_MODEL });
        void recordActivation('session_recovery_result', 'failed');
        return;
      }
      try {
        const m = await api.finalizeSessionFromDisk<Meeting>(id, s.whisperId, s.diarizationEnabled, s.transcriptionLanguage || null, s.llmId || null, s.polishPrompt || null);
        setRow(id, { kind: 'saved', meetingId: m.id });
        void recordActivation('session_recovery_result', 'saved');
        cb.current.onSaved(m.id);
      } catch (e) {
        const t = errorText(e);
        setRow(id, { kind: 'failed', message: recoveryFailureText(t) });
        reportAppError('session-recovery', `recover failed: ${t}`);
        void recordActivation('session_recovery_result', 'failed');
      }
    } catch (e) {
      setRow(id, { kind: 'failed', message: recoveryFailureText(errorText(e)) });
      void recordActivation('session_recovery_result', 'failed');
    } finally {
      runningRef.current = null;
      setRunning(null);
      cb.current.onBusyChanged(false);
    }
  };

  const discard = async (id: string) => {
    try {
      await api.clearSession(id);
    } catch (e) {
      reportAppError('session-clear', `discard failed: ${errorText(e)}`);
    }
    void recordActivation('session_recovery_result', 'discarded');
    remove(id);
  };
  const keep = (id: string) => {
    void recordActivation('session_recovery_result', 'kept');
    remove(id);
  };

  if (props.hidden || list.length === 0) return null;
  const one = list.length === 1;
  const anyUnsaved = list.some((x) => rows[x.session_id]?.kind !== 'saved');
  const footer = running !== null ? ['Closing keeps the recovery running; the meeting saves when it finishes.', 'Continue in background'] : anyUnsaved ? ['Anything you leave here is offered again next time you open Tarnquill.', 'Not now'] : ['All set.', 'Done'];

  return (
    <Dialog title={one ? 'Tarnquill found a recording it never saved' : `Tarnquill found ${list.length} recordings it never saved`} labelId="orphan-title" onCancel={waitForChoice} width="max-w-xl">
      <div data-dialog="orphans">
        <p className={text}>
          {one ? 'This recording is' : 'These recordings are'} still on this computer. Tarnquill can transcribe the audio now and save {one ? 'it' : 'each one'} as a meeting. That happens entirely on this computer and can take a few minutes for a long recording.
        </p>
        <ul className="mt-4 max-h-[340px] space-y-2 overflow-y-auto pr-1">
          {list.map((o) => {
            const row = rows[o.session_id] ?? { kind: 'idle' };
            const locked = running !== null && running !== o.session_id;
            return (
              <li key={o.session_id} data-testid="orphan-row" data-row={row.kind} className="rounded-xl border border-border bg-surface px-4 py-3 dark:border-border-dark dark:bg-surface-dark">
                <div className="flex items-start gap-3">
                  <span className="mt-0.5 shrink-0">
                    {row.kind === 'saved' ? <CheckCircle2 size={16} className="text-accent" aria-hidden="true" /> : row.kind === 'failed' ? <AlertTriangle size={16} className="text-amber-600 dark:text-amber-400" aria-hidden="true" /> : <Mic size={16} className="text-neutral-500 dark:text-neutral-400" aria-hidden="true" />}
                  </span>
                  <div className="min-w-0 flex-1">
                    <div className="truncate text-13.5 font-medium">{o.title_hint.trim() || 'Untitled recording'}</div>
                    <div className="text-11.5 text-neutral-500 dark:text-neutral-400">
                      {formatRelativeTime(o.started_at)} · {formatAudioLength(o.audio_secs)}
                    </div>
                  </div>
                  {row.kind === 'idle' && (
                    <div className="flex shrink-0 gap-2">
                      <button type="button" className={btn.ghost} disabled={locked} onClick={() => setRow(o.session_id, { kind: 'confirmDiscard' })}>
                        Discard
                      </button>
                      <button type="button" className={btn.primary} disabled={locked} onClick={() => void recover(o.session_id)}>
                        Recover and save
                      </button>
                    </div>
                  )}
                  {row.kind === 'saved' && (
                    <div className="flex shrink-0 items-center gap-2">
                      <span className="text-12.5 text-neutral-600 dark:text-neutral-300">Saved as a meeting.</span>
                      <button type="button" className={btn.secondary} onClick={() => cb.current.onOpenMeeting(row.meetingId)}>
                        Open
                      </button>
                    </div>
                  )}
                </div>
                {row.kind === 'recovering' && (
                  <div className="mt-3 flex items-start gap-2 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">
                    <Loader2 size={14} className="mt-0.5 shrink-0 animate-spin text-accent" aria-hidden="true" />
                    <span className="flex-1">Transcribing the audio on this computer. This can take a few minutes for a long recording. You can close this and keep using Tarnquill; the meeting appears when it finishes.</span>
                    <span className="shrink-0 tabular-nums text-neutral-500">{formatClock(elapsed)}</span>
                  </div>
                )}
                {row.kind === 'failed' && (
                  <>
                    <div role="alert" className="mt-3 rounded-lg border border-amber-500/40 bg-amber-500/10 px-3 py-2 text-12.5 leading-5 text-amber-900 dark:text-amber-200">
                      {row.message}
                    </div>
                    <div className="mt-2 flex justify-end gap-2">
                      <button type="button" className={btn.ghost} disabled={locked} onClick={() => keep(o.session_id)}>
                        Keep for later
                      </button>
                      <button type="button" className={btn.primary} disabled={locked} onClick={() => void recover(o.session_id)}>
                        Try again
                      </button>
                    </div>
                  </>
                )}
                {row.kind === 'confirmDiscard' && (
                  <>
                    <p className="mt-3 text-12.5 leading-5 text-neutral-700 dark:text-neutral-200">
                      Discard this recording? Tarnquill will stop offering to recover it, and no meeting will be created from it. The audio file itself stays in your recordings folder on this computer until you remove it.
                    </p>
                    <div className="mt-2 flex justify-end gap-2">
                      <button type="button" className={btn.secondary} onClick={() => setRow(o.session_id, { kind: 'idle' })}>
                        Keep it
                      </button>
                      <button type="button" className={btn.danger} onClick={() => void discard(o.session_id)}>
                        Discard
                      </button>
                    </div>
                  </>
                )}
              </li>
            );
          })}
        </ul>
        <div className="mt-5 flex items-center justify-between gap-4">
          <span className="text-12 text-neutral-500 dark:text-neutral-400">{footer[0]}</span>
          <button type="button" className={btn.secondary} onClick={() => cb.current.onDone()}>
            {footer[1]}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

export function FirstCloseNotice({ onDone }: { onDone: () => void }) {
  const ack = (quit: boolean) => {
    api.menuBarEducationAck(quit).catch(() => {});
    onDone();
  };
  return (
    <Dialog title="Tarnquill is still running" labelId="first-close-title" onCancel={waitForChoice}>
      <p className={text} data-dialog="first-close">
        Closing the window keeps Tarnquill in your tray, next to the clock, so auto-record and any in-progress recording continue. To exit completely, use Quit Tarnquill in the tray icon&rsquo;s menu.
      </p>
      <div className="mt-6 flex justify-end gap-2">
        <button type="button" className={btn.secondary} onClick={() => ack(true)}>
          Quit instead
        </button>
        <button type="button" className={btn.primary} onClick={() => ack(false)}>
          Got it, keep running
        </button>
      </div>
    </Dialog>
  );
}
