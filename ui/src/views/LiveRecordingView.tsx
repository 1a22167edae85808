// One recording from its start to its saved meeting. The frame keeps it mounted while
// other views are shown, so capture and the live transcript go on behind them.
import { AlertTriangle, Square } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { api } from '../lib/api';
import { emit } from '../lib/ipc';
import { formatPrerollMinutes } from '../lib/models';
import type { CalendarEvent, MuteGuardAlert, MuteGuardStatus, PartialPayload, SysAudioHealthPayload, VisionStatusPayload, WatchdogPayload, WatcherStatusPayload } from '../lib/types';
import { formatClock, nowSecs, plural } from './format';
import { endSequence, discardSequence, micFailureStatus, newRecording, readStartConfig, recordingStatus, startCapture, startSlideLoop, stopOrphanedStart, ManifestFlusher, currentLiveText, type Phase } from './liveRecording';
import { PrivacyMeterPill } from './PrivacyMeter';
import { TranscriptText } from './TranscriptText';
import { GAP_SENTENCE, TrimPrerollDialog } from './TrimPrerollDialog';
import { applySysHealth, lastEndMs, liveList, storeSegments } from './transcript';
import { btn, Chip, Dialog, heading } from './ui';
import { useBackendEvent } from './useBackendEvent';

export interface LiveRecordingViewProps {
  event: CalendarEvent | null;
  retro: { entry: 'menubar' | 'hotkey' } | null;
  visible: boolean;
  onPhase: (p: Phase) => void;
  onPreroll: (ms: number) => void;
  onEnded: (meetingId: string | null, automatic: boolean) => void;
}

const PHASE_LABEL: Record<Phase, string> = {
  starting: 'Starting',
  recording: 'Recording',
  transcribing: 'Transcribing',
  polishing: 'Polishing',
  saving: 'Saving',
  failed: 'Save failed',
};

interface SysHealth {
  state: string;
  deadForMs: number;
  attempt: number;
}
interface VisionIssue {
  state: string;
  windowApp: string | null;
  detail: string | null;
}

function visionText(v: VisionIssue): string {
  if (v.state === 'no_signal')
    return `Speaker naming can’t spot who’s talking${v.windowApp ? ` in ${v.windowApp}` : ' on your screen'}. Recording and notes are unaffected; you can name speakers after the meeting.`;
  if (v.state === 'capture_failed' && (v.detail ?? '').includes('no meeting window'))
    return 'Speaker naming can’t find a meeting window on any of your displays. If your meeting is running, bring its window on screen. Recording and notes are unaffected.';
  if (v.state === 'capture_failed') return 'Speaker naming can’t see your screen. Restart Tarnquill to try again. Recording and notes are unaffected.';
  return 'Automatic speaker naming is off for this meeting (the on-device vision model isn’t downloaded yet). You can still name speakers after the meeting.';
}

export function deadAudioText(h: Pick<SysHealth, 'deadForMs' | 'attempt'>): string {
  const mins = Math.max(1, Math.round(h.deadForMs / 60000));
  return `Meeting audio stopped reaching Tarnquill about ${mins} min ago, and ${plural(h.attempt, 'attempt')} to reconnect it failed. Your microphone is still recording, so the meeting is not lost. Anything it picks up from the room will be marked as unverified in the transcript rather than attributed to you.`;
}

function Card({ tone = 'neutral', children, testId }: { tone?: 'neutral' | 'amber' | 'red' | 'accent'; children: React.ReactNode; testId?: string }) {
  const tones = {
    neutral: 'border-border bg-surface-raised dark:border-border-dark dark:bg-surface-dark-raised',
    amber: 'border-amber-500/30 bg-amber-500/10 text-amber-900 dark:text-amber-100',
    red: 'border-red-500/30 bg-red-500/10 text-red-900 dark:text-red-100',
    accent: 'border-accent/25 bg-accent/[0.07]',
  };
  return (
    <div data-testid={testId} className={`animate-fade-in rounded-xl border p-4 text-13 leading-5 ${tones[tone]}`}>
      {children}
    </div>
  );
}

function DismissRow({ text, onDismiss, testId }: { text: string; onDismiss: () => void; testId?: string }) {
  return (
    <Card tone="amber" testId={testId}>
      <div className="flex items-start justify-between gap-3">
        <p>{text}</p>
        <button type="button" className={btn.link} onClick={onDismiss}>
          Dismiss
        </button>
      </div>
    </Card>
  );
}

export function LiveRecordingView({ event, retro, visible, onPhase, onPreroll, onEnded }: LiveRecordingViewProps) {
  const data = useRef(newRecording(event));
  const d = data.current;
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [phase, setPhaseState] = useState<Phase>('starting');
  const [status, setStatus] = useState('Starting…');
  const [warning, setWarning] = useState<string | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const [watchdog, setWatchdog] = useState<'waiting' | 'lost' | null>(null);
  const [idle, setIdle] = useState(false);
  const [sysHealth, setSysHealth] = useState<SysHealth | null>(null);
  const [vision, setVision] = useState<VisionIssue | null>(null);
  const [mute, setMute] = useState<MuteGuardStatus | null>(null);
  const [alert, setAlert] = useState<MuteGuardAlert | null>(null);
  const [snoozeNotice, setSnoozeNotice] = useState(false);
  const [watchedApp, setWatchedApp] = useState<string | null>(null);
  const [slideCapture, setSlideCapture] = useState<{ on: boolean; intervalMs: number }>({ on: false, intervalMs: 20000 });
  const [discardOpen, setDiscardOpen] = useState(false);
  const [trimAt, setTrimAt] = useState<number | null>(null);

  const phaseRef = useRef<Phase>('starting');
  const ending = useRef(false);
  const alive = useRef(true);
  const destroyed = useRef(false);
  const started = useRef(false);
  const muteKnown = useRef(false);
  const muteRef = useRef<MuteGuardStatus | null>(null);
  const manifest = useRef(new ManifestFlusher());
  const callbacks = useRef({ onPhase, onPreroll, onEnded });
  callbacks.current = { onPhase, onPreroll, onEnded };

  const setPhase = useCallback((p: Phase, text?: string) => {
    phaseRef.current = p;
    setPhaseState(p);
    if (text !== undefined) setStatus(text);
    callbacks.current.onPhase(p);
  }, []);

  // Start, once per view (StrictMode runs effects twice; the refs survive).
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      const cfg = await readStartConfig();
      setSlideCapture({ on: cfg.slideCapture, intervalMs: cfg.slideIntervalMs });
      const out = await startCapture(cfg, retro?.entry ?? null);
      if (destroyed.current) {
        if (out.ok) await stopOrphanedStart(out.handles);
        return;
      }
      if (phaseRef.current !== 'starting') {
        // The end began before the start answered; keep what it needs.
        if (out.ok) {
          d.micPath = out.handles.mic_path ?? null;
          d.sysPath = out.handles.sys_path ?? null;
          d.sessionId = out.handles.session_id ?? null;
        }
        return;
      }
      if (!out.ok) {
        setPhase('recording', micFailureStatus(out.error));
        return;
      }
      const h = out.handles;
      d.segments.clear();
      d.finalTranscript = null;
      d.micPath = h.mic_path ?? null;
      d.sysPath = h.sys_path ?? null;
      d.sessionId = h.session_id ?? null;
      manifest.current.lastKey = null;
      if (out.prerollMs > 0) {
        d.preroll = { ms: out.prerollMs, gaps: out.prerollGaps };
        d.startedAt -= Math.floor(out.prerollMs / 1000);
        callbacks.current.onPreroll(out.prerollMs);
      }
      setWarning(out.warning);
      setWatchdog(null);
      setIdle(false);
      setPhase('recording', recordingStatus(h.sys_path));
    })();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  // Going away stops capture; StrictMode's trial unmount is followed at once by a remount.
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      setTimeout(() => {
        if (alive.current) return;
        destroyed.current = true;
        api.audioStop().catch(() => {});
        api.visionStop().catch(() => {});
      }, 0);
    };
  }, []);

  useEffect(() => {
    api
      .muteGuardStatus<MuteGuardStatus>()
      .then((s) => {
        if (!muteKnown.current && s) {
          muteKnown.current = true;
          muteRef.current = { armed: s.armed, reason: s.arm_block ?? null, snoozed: s.snoozed, not_me_count: s.not_me_count };
          setMute(muteRef.current);
        }
      })
      .catch(() => {});
  }, []);

  // The recording-only timers.
  useEffect(() => {
    if (phase !== 'recording') return;
    const tickElapsed = () => setElapsed(Math.max(0, nowSecs() - data.current.startedAt));
    tickElapsed();
    const el = setInterval(tickElapsed, 500);
    const mf = setInterval(() => void manifest.current.tick(data.current, ending.current), 5000);
    const stopSlides = slideCapture.on
      ? startSlideLoop(slideCapture.intervalMs, (s) => {
          data.current.slides.push(s);
          redraw();
        })
      : () => {};
    return () => {
      clearInterval(el);
      clearInterval(mf);
      stopSlides();
    };
  }, [phase, slideCapture]);

  const endMeeting = useCallback(
    async (automatic = false) => {
      if (ending.current) return;
      ending.current = true;
      setDiscardOpen(false);
      setIdle(false);
      const id = await endSequence(data.current, { phase: (p, t) => setPhase(p, t), changed: redraw });
      ending.current = false;
      if (id !== null) callbacks.current.onEnded(id, automatic);
    },
    [setPhase],
  );

  const discard = async () => {
    setDiscardOpen(false);
    ending.current = true;
    await discardSequence(data.current);
    callbacks.current.onEnded(null, false);
  };

  // Back-end events, for the whole life of the view.
  useBackendEvent<PartialPayload>('transcript://partial', (p) => {
    if (data.current.finalTranscript !== null || !p || !Array.isArray(p.segments)) return;
    storeSegments(data.current.segments, p.track, p.segments);
    redraw();
  });
  useBackendEvent<WatchdogPayload>('audio://watchdog', (p) => {
    const st = p?.state;
    if (st === 'waiting' || st === 'lost') setWatchdog(st);
    else if (st === 'ok') {
      setWatchdog(null);
      setIdle(false);
    } else if (st === 'idle') setIdle(true);
    else if (st === 'ended') {
      setIdle(false);
      void endMeeting(true);
    }
  });
  useBackendEvent<SysAudioHealthPayload>('audio://sysaudio-health', (p) => {
    if (!p) return;
    const cur = data.current;
    cur.dead = applySysHealth(cur.dead, p.state, p.dead_for_ms ?? 0, lastEndMs(cur.segments));
    setSysHealth(p.state === 'recovered' ? null : { state: p.state, deadForMs: p.dead_for_ms ?? 0, attempt: p.attempt ?? 0 });
    redraw();
  });
  useBackendEvent<VisionStatusPayload>('vision://status', (p) => {
    if (!p) return;
    setVision(p.state === 'ok' ? null : { state: p.state, windowApp: p.window_app ?? null, detail: p.detail ?? null });
  });
  useBackendEvent<MuteGuardStatus>('muteguard://status', (p) => {
    if (!p) return;
    const prev = muteRef.current;
    if (p.snoozed && prev && !prev.snoozed && p.not_me_count >= 3) setSnoozeNotice(true);
    muteRef.current = p;
    setMute(p);
    muteKnown.current = true;
    if (p.snoozed) setAlert(null);
  });
  useBackendEvent<MuteGuardAlert>('muteguard://alert', (p) => setAlert(p ?? null));
  useBackendEvent<WatcherStatusPayload>('watcher://status', (p) => {
    if (p?.app_name) setWatchedApp(p.app_name);
  });

  useEffect(() => {
    if (!alert) return;
    const t = setTimeout(() => setAlert(null), 15000);
    return () => clearTimeout(t);
  }, [alert]);
  useEffect(() => {
    if (!snoozeNotice) return;
    const t = setTimeout(() => setSnoozeNotice(false), 8000);
    return () => clearTimeout(t);
  }, [snoozeNotice]);

  // The live transcript follows its end until the final one exists.
  const box = useRef<HTMLDivElement>(null);
  const list = liveList(d.segments);
  useLayoutEffect(() => {
    if (d.finalTranscript === null && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [list.length, d.finalTranscript]);

  const recording = phase === 'recording';
  const busy = phase === 'transcribing' || phase === 'polishing' || phase === 'saving';
  const shownText = d.finalTranscript ?? currentLiveText(d);
  const openInterval = d.dead.some((x) => x.endMs === null);

  const onCancel = () => {
    if (recording) setDiscardOpen(true);
    else if (phase === 'starting' || phase === 'failed') callbacks.current.onEnded(null, false);
  };

  const prerollChip = () => {
    if (!recording || !d.preroll) return null;
    const pre = d.preroll;
    const gapTitle = pre.gaps.length > 0 ? GAP_SENTENCE : undefined;
    const keep = d.prerollKeep;
    const set = (k: number | null) => {
      d.prerollKeep = k;
      redraw();
    };
    return (
      <Chip title={gapTitle} tone="accent">
        {keep === null ? (
          <>
            Includes {formatPrerollMinutes(pre.ms)} min from before you hit record
            <button type="button" className={btn.link} onClick={() => setTrimAt(pre.ms)}>
              Trim pre-roll
            </button>
          </>
        ) : keep === 0 ? (
          <>
            Pre-roll will be removed when you save
            <button type="button" className={btn.link} onClick={() => set(null)}>
              Undo
            </button>
          </>
        ) : (
          <>
            Keeping {formatPrerollMinutes(keep)} min of pre-roll
            <button type="button" className={btn.link} onClick={() => setTrimAt(keep)}>
              Edit
            </button>
            <button type="button" className={btn.link} onClick={() => set(null)}>
              Undo
            </button>
          </>
        )}
      </Chip>
    );
  };

  const muteChip = () => {
    if (!recording || !mute) return null;
    if (mute.snoozed) return <Chip title="Mute alerts are off for this meeting. Dezo Dovid re-arms automatically next meeting.">Dezo Dovid snoozed</Chip>;
    if (mute.reason === 'mute_unknown')
      return (
        <Chip title={`${watchedApp || 'This app'} does not expose its mute state to Tarnquill, so Dezo Dovid is standing down for this meeting.`}>Dezo Dovid unavailable for this app</Chip>
      );
    if (mute.armed) return <Chip title="Dezo Dovid is watching for talking while muted and background noise while unmuted." tone="accent">Dezo Dovid on</Chip>;
    return null;
  };

  const pill = recording ? (
    <span className="inline-flex h-7 shrink-0 items-center gap-2 rounded-full bg-red-500/10 px-3 text-12.5 font-semibold text-red-700 dark:text-red-300" data-testid="phase-pill">
      <span className="h-2 w-2 animate-rec-dot rounded-full bg-red-500" />
      Recording <span className="tabular-nums">{formatClock(elapsed)}</span>
    </span>
  ) : phase === 'failed' ? (
    <span className="inline-flex h-7 shrink-0 items-center gap-1.5 rounded-full bg-amber-500/15 px-3 text-12.5 font-semibold text-amber-800 dark:text-amber-300" data-testid="phase-pill">
      <AlertTriangle size={14} aria-hidden="true" /> Save failed
    </span>
  ) : (
    <span className="inline-flex h-7 shrink-0 items-center rounded-full bg-black/5 px-3 text-12.5 font-semibold text-neutral-600 dark:bg-white/10 dark:text-neutral-300" data-testid="phase-pill">
      {PHASE_LABEL[phase]}…
    </span>
  );

  return (
    <div className={visible ? 'h-full overflow-y-auto' : 'hidden'} data-view="live" data-phase={phase}>
      <header className="sticky top-0 z-10 border-b border-border bg-surface/90 backdrop-blur dark:border-border-dark dark:bg-surface-dark/90">
        <div className="mx-auto max-w-[760px] space-y-3 px-8 pb-4 pt-6">
          <div className="flex min-w-0 flex-wrap items-center gap-2">
            {pill}
            <span className="min-w-[120px] flex-1 truncate text-12.5 text-neutral-500 dark:text-neutral-400" data-testid="status" title={status}>
              {status}
            </span>
            {recording && slideCapture.on && (
              <Chip title="Shared slides are being captured into your notes (on-device OCR)">
                {d.slides.length === 0 ? 'Watching for shared slides' : `${plural(d.slides.length, 'slide')} captured`}
              </Chip>
            )}
            {muteChip()}
            {prerollChip()}
          </div>
          {phase !== 'starting' && <PrivacyMeterPill />}
          <div className="flex items-center gap-3">
            <input
              type="text"
              aria-label="Meeting title"
              className="h-10 min-w-0 flex-1 rounded-lg border border-transparent bg-transparent px-2 -mx-2 text-22 font-semibold tracking-tight hover:border-border focus-visible:bg-surface-raised dark:hover:border-border-dark dark:focus-visible:bg-surface-dark-raised"
              placeholder="Untitled meeting"
              value={d.title}
              onChange={(e) => {
                d.title = e.target.value;
                redraw();
              }}
            />
            <button type="button" className={btn.secondary} disabled={busy} onClick={onCancel}>
              Cancel
            </button>
            <button type="button" className={btn.primary} disabled={busy} onClick={() => void endMeeting(false)}>
              <Square size={13} fill="currentColor" aria-hidden="true" />
              {phase === 'failed' ? 'Retry save' : busy ? `${PHASE_LABEL[phase]}…` : 'End meeting'}
            </button>
          </div>
        </div>
      </header>

      <div className="mx-auto max-w-[760px] space-y-4 px-8 py-6">
        {recording && alert && (
          <Card tone="amber" testId="mute-alert">
            <div className="flex items-start justify-between gap-3">
              <div>
                <h3 className="text-14 font-semibold">{alert.kind === 'muted_talk' ? "You're on mute" : "You're unmuted"}</h3>
                <p className="mt-1">
                  {alert.kind === 'muted_talk'
                    ? `You're talking, but ${alert.app_name ?? 'your meeting app'} has you muted.`
                    : `${alert.app_name ?? 'Your meeting app'} is picking up background noise and you don't seem to be talking.`}
                </p>
              </div>
              <button type="button" className={btn.link} onClick={() => setAlert(null)}>
                Dismiss
              </button>
            </div>
            <div className="mt-3 flex gap-2">
              <button type="button" className={btn.secondary} onClick={() => { setAlert(null); api.muteGuardSnooze().catch(() => {}); }}>
                Mute alerts for this meeting
              </button>
              {alert.kind === 'muted_talk' && (
                <button type="button" className={btn.secondary} onClick={() => { setAlert(null); api.muteGuardNotMe().catch(() => {}); }}>
                  Not me
                </button>
              )}
            </div>
          </Card>
        )}
        {snoozeNotice && <DismissRow text="Dezo Dovid has been snoozed for this meeting after repeated misfires. It has logged the details." onDismiss={() => setSnoozeNotice(false)} />}
        {warning && (
          <Card tone="amber" testId="warning">
            {warning}
          </Card>
        )}
        {recording && watchdog === 'waiting' && <DismissRow text="Waiting for meeting audio…" onDismiss={() => setWatchdog(null)} />}
        {recording && watchdog === 'lost' && <DismissRow text="Meeting audio stopped — if the meeting is still going, check your output device." onDismiss={() => setWatchdog(null)} />}
        {recording && sysHealth?.state === 'restarting' && (
          <Card tone="amber" testId="sysaudio-restarting">
            Meeting audio stopped reaching Tarnquill. Reconnecting{sysHealth.attempt > 1 ? ` (attempt ${sysHealth.attempt})` : ''}…
          </Card>
        )}
        {recording && sysHealth?.state === 'dead' && (
          <Card tone="red" testId="sysaudio-dead">
            <h3 className="text-14 font-semibold">The other participants are not being recorded.</h3>
            <p className="mt-1">{deadAudioText(sysHealth)}</p>
            <p className="mt-2 text-12.5 opacity-80">If you connected or disconnected headphones, or changed your output device, switching back usually fixes it.</p>
            <button
              type="button"
              className={`${btn.secondary} mt-3`}
              onClick={() => {
                emit('audio://sysaudio-retry').catch(() => {});
                setSysHealth({ ...sysHealth, state: 'restarting' });
              }}
            >
              Try again
            </button>
          </Card>
        )}
        {recording && vision && <DismissRow text={visionText(vision)} onDismiss={() => setVision(null)} />}
        {recording && idle && (
          <Card tone="accent" testId="idle-prompt">
            <h3 className="text-14 font-semibold">Still in your meeting?</h3>
            <p className="mt-1 text-neutral-600 dark:text-neutral-300">We haven't heard anything for about 10 minutes. Recording is still going. Keep it running, or wrap up and save now.</p>
            <div className="mt-3 flex gap-2">
              <button type="button" className={btn.secondary} onClick={() => { setIdle(false); emit('audio://watchdog-keep').catch(() => {}); }}>
                Keep recording
              </button>
              <button type="button" className={btn.primary} onClick={() => void endMeeting(false)}>
                End and save
              </button>
            </div>
          </Card>
        )}

        <section>
          <h2 className={`${heading} mb-2`}>Your notes</h2>
          <textarea
            rows={16}
            aria-label="Your notes"
            className="block w-full resize-y rounded-xl border border-border bg-surface-raised px-4 py-3 text-13.5 leading-6 shadow-card disabled:opacity-60 dark:border-border-dark dark:bg-surface-dark-raised"
            placeholder="Type rough notes as the meeting happens. The LLM will polish them when you finish."
            disabled={busy}
            value={d.notes}
            onChange={(e) => {
              d.notes = e.target.value;
              redraw();
            }}
          />
        </section>

        {phase !== 'starting' && phase !== 'failed' && shownText !== '' && (
          <section data-testid="live-transcript">
            <div className="mb-2 flex items-center gap-2">
              <h2 className={heading}>Transcript</h2>
              {d.finalTranscript === null && (
                <span className={`rounded-full px-2 py-0.5 text-10.5 font-semibold ${recording ? 'bg-red-500/10 text-red-700 dark:text-red-300' : 'bg-accent/10 text-accent'}`}>
                  {recording ? 'Live' : 'Finalizing…'}
                </span>
              )}
            </div>
            <div ref={box} className="max-h-72 overflow-y-auto rounded-xl border border-border bg-surface-raised px-4 py-3 dark:border-border-dark dark:bg-surface-dark-raised">
              <TranscriptText transcript={shownText} />
            </div>
            {recording && d.finalTranscript === null && (
              <p className="mt-2 text-11.5 leading-5 text-neutral-500 dark:text-neutral-400">
                {openInterval
                  ? 'Live preview. Meeting audio is not reaching Tarnquill right now, so anything your microphone picks up is marked Unverified speaker instead of you. Speaker names are finalized when you end the meeting.'
                  : d.dead.length > 0
                    ? 'Live preview. Some earlier lines are marked Unverified speaker because meeting audio was not reaching Tarnquill when they were recorded. Speaker names are finalized when you end the meeting.'
                    : 'Live preview. Speaker names are finalized when you end the meeting.'}
              </p>
            )}
          </section>
        )}
      </div>

      {discardOpen && (
        <Dialog title="Discard this recording?" labelId="discard-title" onCancel={() => setDiscardOpen(false)}>
          <p className="mt-2 text-13 leading-5 text-neutral-600 dark:text-neutral-300">
            This deletes the audio and transcript captured so far. It cannot be undone. To keep your notes instead, choose Keep recording and then End and save.
          </p>
          <div className="mt-6 flex justify-end gap-2">
            <button type="button" className={btn.secondary} data-autofocus onClick={() => setDiscardOpen(false)}>
              Keep recording
            </button>
            <button type="button" className={btn.danger} onClick={() => void discard()}>
              Discard recording
            </button>
          </div>
        </Dialog>
      )}
      {trimAt !== null && d.preroll && (
        <TrimPrerollDialog
          prerollMs={d.preroll.ms}
          gaps={d.preroll.gaps.length > 0}
          initialMs={trimAt}
          onKeep={(k) => {
            d.prerollKeep = k;
            redraw();
          }}
          onClose={() => setTrimAt(null)}
        />
      )}
    </div>
  );
}
