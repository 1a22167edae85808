// First-run setup in seven steps; the step reached is saved so a restart resumes there.
import { Check, CheckCircle2, Cloud, Lock, Mic, Monitor, Search, Sparkles, Users, Volume2, WifiOff } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { findNotesModel, findTranscriptionModel, formatByteSize, formatModelSize, NOTES_MODELS, recommendNotesModel, recommendTranscriptionModel, TRANSCRIPTION_MODELS } from '../lib/models';
import { recordActivation } from '../lib/reporting';
import { loadSettings, saveSettings } from '../lib/settings';
import { CalendarRow, type ConnectedAccount } from '../settings/ConnectorsTab';
import { Notice, Spinner, Switch } from '../settings/controls';
import { downloadKey, useModelDownloads, type Progress } from '../settings/downloads';
import { calendarFailurePhase, clampStep, ConnectAttempts, diskBlocked, micState, neededMb, STEPS } from '../settings/logic';
import { OwnerVoiceCard } from '../settings/OwnerVoiceCard';
import { LogoMark } from '../views/LogoMark';
import { btn, Chip } from '../views/ui';
import { OnboardingFrame, type StepButton } from './OnboardingFrame';

type CalPhase = 'pitch' | 'warning' | 'waiting' | 'timeout' | 'scope_denied' | 'error' | 'connected';
const detail = (i: number) => `step=${STEPS[i]}`;

function Point({ icon, children }: { icon: ReactNode; children: ReactNode }) {
  return (
    <li className="flex gap-3 text-13 leading-5">
      <span className="mt-0.5 flex h-7 w-7 shrink-0 items-center justify-center rounded-lg bg-accent/10 text-accent dark:text-emerald-300">{icon}</span>
      <span className="pt-1">{children}</span>
    </li>
  );
}

function Card({ children, className = '' }: { children: ReactNode; className?: string }) {
  return <div className={`rounded-xl border border-border bg-surface p-4 dark:border-border-dark dark:bg-surface-dark ${className}`}>{children}</div>;
}

function OptionCard({ title, size, text, selected, badge, onClick }: { title: string; size: string; text: string; selected: boolean; badge: string | null; onClick: () => void }) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={selected}
      onClick={onClick}
      className={`flex w-full items-start gap-3 rounded-lg border px-3.5 py-2.5 text-left transition-colors duration-150 focus-visible:ring-2 focus-visible:ring-accent/40 ${
        selected ? 'border-accent/60 bg-accent/[0.06]' : 'border-border hover:bg-black/[0.02] focus-visible:bg-black/[0.03] dark:border-border-dark dark:hover:bg-white/[0.03]'
      }`}
    >
      <span className={`mt-0.5 flex h-4 w-4 shrink-0 items-center justify-center rounded-full border ${selected ? 'border-accent bg-accent text-white' : 'border-border-strong dark:border-border-dark-strong'}`}>
        {selected && <Check size={10} strokeWidth={3} aria-hidden="true" />}
      </span>
      <span className="min-w-0 flex-1">
        <span className="flex flex-wrap items-center gap-2">
          <span className="text-13 font-medium">{title}</span>
          <span className="text-12 text-neutral-500 dark:text-neutral-400">{size}</span>
          {badge && <Chip tone={badge === 'Recommended' ? 'amber' : 'accent'}>{badge}</Chip>}
        </span>
        <span className="mt-0.5 block text-12 leading-5 text-neutral-600 dark:text-neutral-300">{text}</span>
      </span>
    </button>
  );
}

type RowState = { kind: 'installed' } | { kind: 'downloading'; p: Progress } | { kind: 'preparing' } | { kind: 'waiting' } | { kind: 'failed'; error: string; retry: () => void };

function DownloadRow({ label, state }: { label: string; state: RowState }) {
  return (
    <div className="flex items-center gap-3 py-2" data-row-state={state.kind}>
      <span className="w-72 shrink-0 text-13 font-medium leading-5">{label}</span>
      <div className="min-w-0 flex-1 text-12.5 text-neutral-600 dark:text-neutral-300">
        {state.kind === 'installed' && (
          <span className="inline-flex items-center gap-1.5 text-accent dark:text-emerald-300">
            <CheckCircle2 size={14} aria-hidden="true" /> Installed
          </span>
        )}
        {state.kind === 'downloading' && (
          <div className="flex items-center gap-3">
            <div className="h-1.5 flex-1 overflow-hidden rounded-full bg-black/10 dark:bg-white/10">
              <div className="h-full rounded-full bg-accent transition-[width] duration-300" style={{ width: `${state.p.total ? Math.min(100, (state.p.bytes / state.p.total) * 100) : 12}%` }} />
            </div>
            <span className="shrink-0 tabular-nums">
              {formatByteSize(state.p.bytes)}
              {state.p.total ? ` / ${formatByteSize(state.p.total)}` : ''}
            </span>
          </div>
        )}
        {state.kind === 'preparing' && (
          <span className="inline-flex items-center gap-1.5">
            <Spinner /> Preparing…
          </span>
        )}
        {state.kind === 'waiting' && <span>Waiting…</span>}
        {state.kind === 'failed' && (
          <div className="flex items-center gap-3 text-red-700 dark:text-red-300">
            <span className="min-w-0 flex-1 truncate" title={state.error}>
              Download failed: {state.error}
            </span>
            <button type="button" className={btn.link} onClick={state.retry}>
              Retry
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

// A model family's readiness as the back end tags it.
interface ModelState {
  kind?: string;
  message?: string;
}

interface Installed {
  whisper: { model_id: string }[];
  llm: { model_id: string }[];
}

export function OnboardingFlow({ onDone }: { onDone: () => void }) {
  const [step, setStepState] = useState<number | null>(null);
  const [ram, setRam] = useState(8);
  const [whisperId, setWhisperId] = useState('');
  const [llmId, setLlmId] = useState('');
  const [freeBytes, setFreeBytes] = useState<number | null>(null);
  const [permPhase, setPermPhase] = useState<'idle' | 'requesting' | 'answered'>('idle');
  const [mic, setMic] = useState<string | null>(null);
  const [screen, setScreen] = useState<string | null>(null);
  const [voiceBusy, setVoiceBusy] = useState(false);
  const [voiceEnrolled, setVoiceEnrolled] = useState(false);
  const [calPhase, setCalPhase] = useState<CalPhase>('pitch');
  const [account, setAccount] = useState<ConnectedAccount | null>(null);
  const [calError, setCalError] = useState<string | null>(null);
  const [warned, setWarned] = useState(false);
  const [autostart, setAutostart] = useState(true);
  const [autostartNote, setAutostartNote] = useState(false);
  const attempts = useRef(new ConnectAttempts());
  const phaseRef = useRef<CalPhase>('pitch');
  phaseRef.current = calPhase;

  useEffect(() => {
    let live = true;
    void (async () => {
      const s = await loadSettings().catch(() => null);
      const r = await api.systemRamGB<number>().catch(() => 8);
      const mem = typeof r === 'number' && r > 0 ? r : 8;
      if (!live) return;
      setRam(mem);
      setWhisperId(s?.whisperId || recommendTranscriptionModel(mem));
      setLlmId(s?.llmId || recommendNotesModel(mem));
      const st = clampStep(s?.onboardingStep ?? 0);
      setStepState(st);
      api
        .diskFreeBytes<number>()
        .then((b) => live && typeof b === 'number' && setFreeBytes(b))
        .catch(() => {});
      api
        .autostartIsEnabled<boolean | null>()
        .then((v) => live && setAutostart(v !== false))
        .catch(() => {});
      if (st === 0) void recordActivation('app_first_open');
    })();
    const a = attempts.current;
    return () => {
      live = false;
      a.stopTimer();
    };
  }, []);

  useEffect(() => {
    if (step !== null) void recordActivation('onboarding_step_viewed', detail(step));
  }, [step]);

  const go = useCallback((i: number) => {
    setStepState(i);
    void saveSettings({ onboardingStep: i }).catch(() => {});
  }, []);
  const complete = (skipped = false) => {
    if (step === null) return;
    void recordActivation(skipped ? 'onboarding_step_skipped' : 'onboarding_step_completed', detail(step));
    go(step + 1);
  };

  if (step === null)
    return (
      <div className="backdrop-dialog fixed inset-0 z-50 flex items-center justify-center" data-view="onboarding" data-step-loading="1">
        <Spinner size={22} />
      </div>
    );

  const need = neededMb(whisperId, llmId);
  const blocked = diskBlocked(freeBytes, need);

  const ask = async () => {
    const a = await api.requestPermissions<{ microphone?: string; screen_recording?: string }>().catch(() => null);
    const m = micState(a);
    const sc = a?.screen_recording ?? 'unknown';
    setMic(m);
    setScreen(sc);
    return { m, sc };
  };

  const connect = () => {
    setCalPhase('waiting');
    setCalError(null);
    const id = attempts.current.start((newest) => {
      if (phaseRef.current !== 'waiting') return;
      setCalPhase('timeout');
      if (newest) void recordActivation('calendar_connect_result', 'timeout');
    });
    api
      .calendarConnect<ConnectedAccount>('google')
      .then(async (acc) => {
        if (!attempts.current.settle(id)) return;
        let a = acc;
        const cals = a?.calendars ?? [];
        if (cals.length > 0 && !cals.some((c) => c.selected)) {
          const pick = cals.find((c) => c.primary) ?? cals[0];
          await api.calendarSetSelected([pick.id]).catch(() => {});
          a = { ...a, calendars: cals.map((c) => ({ ...c, selected: c.id === pick.id })) };
        }
        if (a.calendars.some((c) => c.selected)) void saveSettings({ autoRecordEnabled: true }).catch(() => {});
        setAccount(a);
        setCalPhase('connected');
        void recordActivation('calendar_connect_result', 'success');
      })
      .catch((e) => {
        if (!attempts.current.settle(id)) return;
        const text = errorText(e);
        const phase = calendarFailurePhase(text);
        if (phase === 'error') setCalError(text);
        setCalPhase(phase);
        void recordActivation('calendar_connect_result', phase);
      });
  };
  const toggleCalendar = async (id: string) => {
    if (!account) return;
    const ids = new Set(account.calendars.filter((c) => c.selected).map((c) => c.id));
    if (ids.has(id)) ids.delete(id);
    else ids.add(id);
    setCalError(null);
    setAccount({ ...account, calendars: account.calendars.map((c) => ({ ...c, selected: ids.has(c.id) })) });
    try {
      await api.calendarSetSelected([...ids]);
      void saveSettings({ autoRecordEnabled: ids.size > 0 }).catch(() => {});
    } catch (e) {
      setCalError(errorText(e));
    }
  };

  let frame: {
    title: string;
    tag?: string;
    subtitle?: ReactNode;
    note?: ReactNode;
    body: ReactNode;
    back?: boolean;
    secondary?: StepButton | null;
    primary: StepButton;
  };

  if (step === 0) {
    frame = {
      title: 'Welcome to Tarnquill',
      subtitle: 'Meeting notes that never leave your computer.',
      note: 'Requires Debian 12 or later (x86-64) with a PulseAudio or PipeWire sound server.',
      body: (
        <ul className="space-y-4">
          <Point icon={<Lock size={15} aria-hidden="true" />}>Everything runs on this computer. Audio, transcripts, and notes are never uploaded.</Point>
          <Point icon={<Users size={15} aria-hidden="true" />}>No bot joins your call. Tarnquill listens quietly from your own machine.</Point>
          <Point icon={<WifiOff size={15} aria-hidden="true" />}>Works offline. After a one-time model download, no internet is needed to take notes.</Point>
        </ul>
      ),
      primary: { label: 'Get started', onClick: () => complete() },
    };
  } else if (step === 1) {
    const recW = recommendTranscriptionModel(ram);
    const recL = recommendNotesModel(ram);
    const badge = (id: string, rec: string, chosen: string) => (id === rec ? 'Recommended' : id === chosen ? 'Selected' : null);
    frame = {
      title: 'Choose your models',
      subtitle: 'Two AI models run locally on this machine. We picked the best fit for your computer. You can change them anytime in Settings.',
      note: `Initial download · ${formatModelSize(need)} · incl. speaker models`,
      back: true,
      body: (
        <div className="space-y-5">
          <div>
            <div className="mb-2 flex items-baseline gap-2">
              <h2 className="text-14 font-semibold">Transcription</h2>
              <span className="text-12 text-neutral-500 dark:text-neutral-400">Turns audio into text</span>
            </div>
            <div className="space-y-1.5" role="radiogroup" aria-label="Transcription">
              {TRANSCRIPTION_MODELS.map((m) => (
                <OptionCard key={m.id} title={m.display_name} size={formatModelSize(m.approx_size_mb)} text={m.blurb} selected={m.id === whisperId} badge={badge(m.id, recW, whisperId)} onClick={() => setWhisperId(m.id)} />
              ))}
            </div>
          </div>
          <div>
            <div className="mb-2 flex items-baseline gap-2">
              <h2 className="text-14 font-semibold">Notes polishing</h2>
              <span className="text-12 text-neutral-500 dark:text-neutral-400">Cleans up rough notes</span>
            </div>
            <div className="space-y-1.5" role="radiogroup" aria-label="Notes polishing">
              {NOTES_MODELS.map((m) => (
                <OptionCard
                  key={m.id}
                  title={`${m.display_name} · ${m.params_label}`}
                  size={formatModelSize(m.approx_size_mb)}
                  text={`${m.blurb} Needs ~${m.min_ram_gb} GB RAM.`}
                  selected={m.id === llmId}
                  badge={badge(m.id, recL, llmId)}
                  onClick={() => setLlmId(m.id)}
                />
              ))}
            </div>
          </div>
          {blocked ? (
            <Notice tone="error" testId="disk-blocked">
              Not enough free space. These models need about {formatModelSize(need)} and this computer has {formatByteSize(freeBytes ?? 0)} available. Pick smaller models or free up space, then continue.
            </Notice>
          ) : (
            <Notice>
              Recommended choices match this machine's {ram} GB of RAM. Models download once, in the background, while you finish setup. Small on-device speaker models (~45 MB) are included so meetings are split by speaker. Audio, notes, and transcripts never leave this computer.
            </Notice>
          )}
        </div>
      ),
      primary: {
        label: 'Continue',
        disabled: blocked,
        onClick: async () => {
          const b = await api.diskFreeBytes<number>().catch(() => null);
          if (typeof b === 'number') {
            setFreeBytes(b);
            if (diskBlocked(b, need)) return;
          }
          void saveSettings({ whisperId, llmId, diarizationEnabled: true }).catch(() => {});
          api.transcriberPrepare(whisperId).catch(() => {});
          api.llmPrepare(llmId).catch(() => {});
          api.diarizerPrepare().catch(() => {});
          complete();
        },
      },
    };
  } else if (step === 2) {
    const badgeOf = (s: string | null) => (s === 'granted' ? <Chip tone="accent">Granted</Chip> : s === 'denied' ? <Chip tone="amber">Denied</Chip> : <Chip>Not asked yet</Chip>);
    const answered = permPhase === 'answered';
    const again = () => void ask();
    let primary: StepButton;
    let secondary: StepButton | null = null;
    if (!answered)
      primary = {
        label: permPhase === 'requesting' ? 'Requesting access…' : 'Allow access',
        busy: permPhase === 'requesting',
        onClick: async () => {
          if (permPhase === 'requesting') return;
          setPermPhase('requesting');
          const { m, sc } = await ask();
          setPermPhase('answered');
          void recordActivation('permission_result', `mic=${m},screen=${sc}`);
        },
      };
    else if (mic === 'denied') primary = { label: 'Check again', onClick: again };
    else if (mic === 'granted' && screen === 'granted') primary = { label: 'Continue', onClick: () => complete() };
    else {
      primary = { label: 'Continue without system audio', onClick: () => complete() };
      secondary = { label: 'Check again', onClick: again };
    }
    frame = {
      title: 'Two permissions',
      subtitle: 'Tarnquill checks these now so your first recording just works. Everything recorded stays on this computer.',
      back: true,
      body: (
        <div className="space-y-3">
          <Card>
            <div className="flex items-start gap-3">
              <Mic size={18} className="mt-0.5 text-accent" aria-hidden="true" />
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-2">
                  <span className="text-13.5 font-semibold">Microphone</span>
                  <span className="text-11 font-medium uppercase tracking-wide text-neutral-500">Required</span>
                  <span className="ml-auto">{badgeOf(mic)}</span>
                </div>
                <p className="mt-1 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">Captures your side of the conversation, so your words end up in the notes.</p>
              </div>
            </div>
          </Card>
          <Card>
            <div className="flex items-start gap-3">
              <Volume2 size={18} className="mt-0.5 text-accent" aria-hidden="true" />
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-2">
                  <span className="text-13.5 font-semibold">System audio</span>
                  <span className="text-11 font-medium uppercase tracking-wide text-neutral-500">Recommended</span>
                  <span className="ml-auto">{badgeOf(screen)}</span>
                </div>
                <p className="mt-1 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">
                  Lets Tarnquill hear the other side of the call, from the monitor of your default output device, so speakers can be labeled. Nothing is ever uploaded.
                </p>
              </div>
            </div>
          </Card>
          <p className="text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">Recording happens entirely on this machine. Tarnquill never uploads audio, never joins your call as a bot, and works offline.</p>
          {answered && mic === 'denied' && (
            <Notice tone="error" testId="mic-denied">
              <strong>Microphone access is required.</strong> Tarnquill cannot take meeting notes without hearing you. Check in your sound settings that an input device is connected, selected and not muted, then check again.
            </Notice>
          )}
          {answered && mic !== 'denied' && screen !== 'granted' && (
            <Notice tone="warn">
              Without system audio, Tarnquill only hears your microphone. The other side of the call will be missing from transcripts. Check in your sound settings that an output device is selected, then check again.
            </Notice>
          )}
        </div>
      ),
      secondary,
      primary,
    };
  } else if (step === 3) {
    frame = {
      title: 'Teach Tarnquill your voice',
      subtitle: 'A 10 second mic check so your words are always labeled You in your notes. Optional, and it stays on this computer.',
      back: true,
      body: (
        <div className="space-y-3">
          <OwnerVoiceCard onBusyChanged={setVoiceBusy} onEnrolledChanged={setVoiceEnrolled} />
          <p className="text-12.5 text-neutral-500 dark:text-neutral-400">You can record, redo, or delete your voiceprint anytime in Settings.</p>
        </div>
      ),
      secondary: { label: 'Skip for now', disabled: voiceBusy, onClick: () => complete(true) },
      primary: { label: 'Continue', disabled: voiceBusy, neutral: !voiceEnrolled, onClick: () => complete(!voiceEnrolled) },
    };
  } else if (step === 4) {
    const example = calPhase === 'pitch' || calPhase === 'warning' || calPhase === 'waiting';
    let primary: StepButton;
    if (calPhase === 'connected') primary = { label: 'Continue', onClick: () => complete() };
    else if (calPhase === 'warning') primary = { label: 'Open browser and connect', onClick: connect };
    else if (calPhase === 'waiting') primary = { label: 'Waiting for browser…', busy: true, onClick: () => {} };
    else if (calPhase === 'pitch')
      primary = {
        label: 'Connect Google Calendar',
        onClick: () => {
          setWarned(true);
          setCalPhase('warning');
        },
      };
    else
      primary = {
        label: 'Try again',
        onClick: () => {
          if (!warned) {
            setWarned(true);
            setCalPhase('warning');
          } else connect();
        },
      };
    frame = {
      title: 'Never forget to hit record',
      tag: 'Beta',
      subtitle: 'Connect Google Calendar (read-only) and Tarnquill starts recording when your meetings begin. You always get a countdown you can cancel.',
      note: 'You can connect later in Settings > Connectors.',
      back: true,
      body: (
        <div className="space-y-4">
          <p className="text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">Read-only access. Tokens are stored in your desktop keyring and calendar data never leaves this machine. Outlook support is coming soon.</p>
          {example && (
            <Card>
              <div className="mb-2 text-10.5 font-semibold uppercase tracking-[0.08em] text-neutral-500 dark:text-neutral-400">Example</div>
              {[
                ['Weekly team sync', 'Today · 10:00 AM', 'Zoom'],
                ['Client portfolio review', 'Today · 2:30 PM', 'Teams'],
              ].map(([t, w, app]) => (
                <div key={t} className="flex items-center gap-3 py-1.5">
                  <span className="h-8 w-1 rounded-full bg-accent/60" />
                  <div className="min-w-0 flex-1">
                    <div className="text-13 font-medium">{t}</div>
                    <div className="text-12 text-neutral-500 dark:text-neutral-400">{w}</div>
                  </div>
                  <Chip tone="accent">auto-records · {app}</Chip>
                </div>
              ))}
            </Card>
          )}
          {calPhase === 'warning' && (
            <Card className="space-y-3" >
              <div className="text-13.5 font-semibold">Heads up before your browser opens</div>
              <p className="text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">
                Tarnquill's Google verification review is still in progress, so Google will show a "Google hasn't verified this app" screen. This is expected during the beta. If you are comfortable proceeding, it takes three clicks:
              </p>
              <ol className="space-y-2">
                {[
                  ['Click "Advanced" on the warning screen.', 'Advanced'],
                  ['Click "Go to Tarnquill (unsafe)". Google labels all unreviewed apps this way.', 'Go to Tarnquill (unsafe)'],
                  ['Click "Allow" to grant read-only calendar access.', 'Allow'],
                ].map(([t, b], i) => (
                  <li key={b} className="flex items-center gap-3 text-12.5">
                    <span className="flex h-5 w-5 shrink-0 items-center justify-center rounded-full bg-accent/15 text-11 font-semibold text-accent">{i + 1}</span>
                    <span className="min-w-0 flex-1">{t}</span>
                    <span aria-hidden="true" className="rounded-md border border-border-strong bg-white px-2.5 py-1 text-11.5 font-medium text-blue-700 shadow-card dark:border-border-dark-strong dark:bg-neutral-900 dark:text-blue-300">
                      {b}
                    </span>
                  </li>
                ))}
              </ol>
            </Card>
          )}
          {calPhase === 'waiting' && (
            <p className="flex items-center gap-2 text-13" data-state="waiting">
              <Spinner /> Finish connecting in your browser. This screen updates automatically.
            </p>
          )}
          {calPhase === 'timeout' && (
            <Notice tone="warn" testId="calendar-timeout">
              <strong>Still waiting for the browser.</strong> We have not heard back from Google yet. The tab may have been closed, or the connection was not finished.
              {warned && <div className="mt-1">Reminder: Google will show its unverified app screen. Advanced &gt; Go to Tarnquill (unsafe) &gt; Allow.</div>}
            </Notice>
          )}
          {calPhase === 'scope_denied' && (
            <Notice tone="warn">
              <strong>Calendar access was not granted.</strong> Tarnquill needs read-only access to see when your meetings start. It cannot edit or create events, and calendar data never leaves this computer.
            </Notice>
          )}
          {calPhase === 'error' && calError && <Notice tone="error">{calError}</Notice>}
          {calPhase === 'connected' && account && (
            <Card>
              <div className="flex items-center gap-2 text-13 font-semibold">
                <CheckCircle2 size={15} className="text-accent" aria-hidden="true" /> Connected: {account.email}
              </div>
              <div className="mt-2 text-12.5 text-neutral-600 dark:text-neutral-300">Auto-record will watch these calendars:</div>
              <div className="mt-1">
                {account.calendars.map((c) => (
                  <CalendarRow key={c.id} cal={c} onToggle={() => void toggleCalendar(c.id)} />
                ))}
              </div>
              {calError && (
                <div className="mt-2">
                  <Notice tone="error">{calError}</Notice>
                </div>
              )}
              <p className="mt-2 text-12 text-neutral-500 dark:text-neutral-400">Only meetings on selected calendars trigger auto-record. Change this anytime in Settings &gt; Connectors.</p>
            </Card>
          )}
        </div>
      ),
      secondary: {
        label: 'Skip for now',
        onClick: () => {
          attempts.current.stopTimer();
          void recordActivation('calendar_connect_result', 'skipped');
          complete(true);
        },
      },
      primary,
    };
  } else if (step === 5) {
    frame = {
      title: 'Tarnquill lives in your tray',
      subtitle: 'Closing the window does not quit the app. That is on purpose.',
      back: true,
      body: (
        <div className="space-y-4">
          <TrayIllustration autostart={autostart} />
          <ul className="space-y-3">
            <Point icon={<Monitor size={15} aria-hidden="true" />}>
              When you close the window, Tarnquill keeps running quietly in your tray, so calendar auto-record and an in-progress recording are never cut off.
            </Point>
            <Point icon={<Sparkles size={15} aria-hidden="true" />}>Middle-click the tray icon anytime to reopen the window, or click it and choose Open Tarnquill.</Point>
            <Point icon={<Cloud size={15} aria-hidden="true" />}>
              To quit completely, use Quit Tarnquill in the tray icon's menu. Tarnquill never records unless you started a recording or approved an auto-record countdown.
            </Point>
          </ul>
          <Card>
            <div className="flex items-start gap-4">
              <div className="min-w-0 flex-1">
                <div className="text-13.5 font-semibold">Launch at login</div>
                <p className="mt-1 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">On by default so Tarnquill is already running when your meetings start. Turn it off here or anytime from the tray icon.</p>
                {autostartNote && <p className="mt-1 text-12.5 text-amber-700 dark:text-amber-300">Could not update the login setting. You can change it anytime from the tray icon.</p>}
              </div>
              <Switch label="Launch at login" checked={autostart} onChange={setAutostart} />
            </div>
          </Card>
        </div>
      ),
      primary: {
        label: 'Continue',
        onClick: async () => {
          try {
            await api.autostartSet(autostart);
          } catch {
            setAutostartNote(true);
          }
          complete();
        },
      },
    };
  } else {
    return <FinishStep whisperId={whisperId} llmId={llmId} screen={screen} voiceEnrolled={voiceEnrolled} calendarConnected={account !== null} onDone={onDone} />;
  }

  return (
    <OnboardingFrame
      step={step}
      title={frame.title}
      tag={frame.tag}
      subtitle={frame.subtitle}
      note={frame.note}
      onBack={frame.back ? () => go(step - 1) : undefined}
      secondary={frame.secondary}
      primary={frame.primary}
    >
      {frame.body}
    </OnboardingFrame>
  );
}

function TrayIllustration({ autostart }: { autostart: boolean }) {
  const item = 'py-1 pl-8 pr-3 text-12.5';
  return (
    <div className="overflow-hidden rounded-xl border border-border bg-gradient-to-b from-sky-100 to-surface dark:border-border-dark dark:from-slate-800 dark:to-surface-dark" aria-hidden="true">
      <div className="flex h-7 items-center justify-end gap-3 bg-neutral-900/90 px-3 text-11.5 font-medium text-white">
        <span className="rounded-full p-0.5 ring-2 ring-accent">
          <LogoMark size={14} />
        </span>
        <span>Wed 10:02 AM</span>
      </div>
      <div className="flex justify-end px-10 pb-4 pt-1">
        <div className="w-56 rounded-lg border border-border bg-surface-raised py-1 shadow-modal dark:border-border-dark dark:bg-surface-dark-raised">
          <div className={item}>Open Tarnquill</div>
          <div className={item}>To-Dos</div>
          <div className="my-1 border-t border-border dark:border-border-dark" />
          <div className={`${item} relative`}>
            {autostart && <Check size={12} className="absolute left-3 top-1.5" aria-hidden="true" />}
            Launch at login
          </div>
          <div className={item}>Check for Updates…</div>
          <div className="my-1 border-t border-border dark:border-border-dark" />
          <div className={item}>Quit Tarnquill</div>
        </div>
      </div>
    </div>
  );
}

function FinishStep({ whisperId, llmId, screen, voiceEnrolled, calendarConnected, onDone }: { whisperId: string; llmId: string; screen: string | null; voiceEnrolled: boolean; calendarConnected: boolean; onDone: () => void }) {
  const { progressById, errorById, clearError } = useModelDownloads();
  const [installed, setInstalled] = useState<Installed | null>(null);
  const [diar, setDiar] = useState<ModelState | null>(null);
  const completedSent = useRef(false);

  useEffect(() => {
    void saveSettings({ hasOnboarded: true }).catch(() => {});
    void recordActivation('onboarding_completed');
    api.transcriberPrepare(whisperId).catch(() => {});
    api.llmPrepare(llmId).catch(() => {});
    api.diarizerPrepare().catch(() => {});
    let live = true;
    const poll = () => {
      api
        .listInstalledModels<Installed>()
        .then((l) => live && l && Array.isArray(l.whisper) && Array.isArray(l.llm) && setInstalled(l))
        .catch(() => {});
      api
        .diarizerState<ModelState>()
        .then((d) => live && setDiar(d ?? null))
        .catch(() => {});
    };
    poll();
    const t = setInterval(poll, 3000);
    return () => {
      live = false;
      clearInterval(t);
    };
    // Runs once: the choices were made on earlier steps.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const rowOf = (kind: 'whisper' | 'llm', id: string): RowState => {
    const key = downloadKey(kind, id);
    if (errorById[key] !== undefined)
      return {
        kind: 'failed',
        error: errorById[key],
        retry: () => {
          clearError(key);
          (kind === 'whisper' ? api.transcriberPrepare(id) : api.llmPrepare(id)).catch(() => {});
        },
      };
    if (progressById[key]) return { kind: 'downloading', p: progressById[key] };
    if (installed?.[kind].some((m) => m.model_id === id)) return { kind: 'installed' };
    if (!installed) return { kind: 'preparing' };
    return { kind: 'waiting' };
  };
  const diarRow = (): RowState => {
    const retry = (key?: string) => () => {
      if (key) clearError(key);
      api.diarizerPrepare().catch(() => {});
    };
    const errKey = Object.keys(errorById).find((k) => k.startsWith('diarization:'));
    if (errKey) return { kind: 'failed', error: errorById[errKey], retry: retry(errKey) };
    const pKey = Object.keys(progressById).find((k) => k.startsWith('diarization:'));
    if (pKey) return { kind: 'downloading', p: progressById[pKey] };
    const state = diar?.kind;
    if (state === 'ready') return { kind: 'installed' };
    if (state === 'idle') return { kind: 'waiting' };
    if (state === 'failed') return { kind: 'failed', error: diar?.message || 'failed', retry: retry() };
    return { kind: 'preparing' };
  };
  const w = rowOf('whisper', whisperId);
  const l = rowOf('llm', llmId);
  const d = diarRow();
  const allInstalled = w.kind === 'installed' && l.kind === 'installed' && d.kind === 'installed';
  useEffect(() => {
    if (allInstalled && !completedSent.current) {
      completedSent.current = true;
      void recordActivation('model_download_completed', 'all');
    }
  }, [allInstalled]);

  return (
    <OnboardingFrame step={6} title="You're ready" subtitle="Your models are downloading in the background. You can explore the app right away." primary={{ label: 'Open Tarnquill', onClick: onDone }}>
      <div className="space-y-4">
        <Card>
          {allInstalled ? (
            <p className="flex items-center gap-2 text-13 font-medium text-accent dark:text-emerald-300" data-testid="all-installed">
              <CheckCircle2 size={15} aria-hidden="true" /> All models installed. You're fully offline-ready.
            </p>
          ) : (
            <div className="divide-y divide-border dark:divide-border-dark">
              <DownloadRow label={`Transcription · ${findTranscriptionModel(whisperId)?.display_name ?? whisperId}`} state={w} />
              <DownloadRow label={`Notes · ${findNotesModel(llmId)?.display_name ?? llmId}`} state={l} />
              <DownloadRow label="Speaker models" state={d} />
            </div>
          )}
        </Card>
        <Card>
          <div className="flex items-start gap-3">
            <Mic size={17} className="mt-0.5 text-accent" aria-hidden="true" />
            <div>
              <div className="text-13.5 font-semibold">Record your first meeting</div>
              <p className="mt-1 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">Open a call or just speak. Tarnquill transcribes on this computer and writes clean notes when you stop.</p>
              {w.kind !== 'installed' && (
                <p className="mt-1 text-12.5 leading-5 text-neutral-500 dark:text-neutral-400">Recording works as soon as the transcription model finishes. This screen is safe to close; downloads continue in the background.</p>
              )}
            </div>
          </div>
        </Card>
        <ul className="space-y-3">
          <Point icon={<Search size={15} aria-hidden="true" />}>Find anything later. Search your meetings by keyword, or ask questions and get answers from your own notes, all on-device.</Point>
          <Point icon={<Users size={15} aria-hidden="true" />}>
            Tarnquill suggests speaker names, like "Looks like Maren?". Confirm once and that voice is labeled automatically next time. It never renames anyone without you.
          </Point>
        </ul>
        {screen !== null && screen !== 'granted' && <p className="text-12.5 text-neutral-500 dark:text-neutral-400">System audio is off, so only your microphone is captured. Check your sound settings and record again anytime.</p>}
        {!voiceEnrolled && <p className="text-12.5 text-neutral-500 dark:text-neutral-400">Tip: teach Tarnquill your voice in Settings so your words are always labeled You.</p>}
        {!calendarConnected && <p className="text-12.5 text-neutral-500 dark:text-neutral-400">Tip: connect Google Calendar in Settings to auto-record meetings.</p>}
      </div>
    </OnboardingFrame>
  );
}
