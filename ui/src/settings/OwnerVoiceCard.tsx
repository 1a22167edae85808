// "Your voice": a ten-second sample of the owner's voice, so their words are always labelled
// "You"; recorded again or deleted here.
import { Loader2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { btn } from '../views/ui';
import { runEnrolment, VOICE_SENTENCE, type OwnerVoiceStatus, type VoicePhase } from './ownerVoice';
import { eyebrow, sectionText, sectionTitle } from './parts';


export function OwnerVoiceCard({ compact = false, onBusyChanged, onEnrolledChanged }: { compact?: boolean; onBusyChanged?: (busy: boolean) => void; onEnrolledChanged?: (enrolled: boolean) => void }) {
  const [status, setStatus] = useState<OwnerVoiceStatus | null>(null);
  const [phase, setPhaseRaw] = useState<VoicePhase>('idle');
  const [seconds, setSeconds] = useState(10);
  const [error, setError] = useState<string | null>(null);
  const phaseRef = useRef<VoicePhase>('idle');
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const busyCb = useRef(onBusyChanged);
  busyCb.current = onBusyChanged;
  const enrolledCb = useRef(onEnrolledChanged);
  enrolledCb.current = onEnrolledChanged;

  const setPhase = useCallback((p: VoicePhase) => {
    phaseRef.current = p;
    setPhaseRaw(p);
  }, []);
  const stopTimer = () => {
    if (timer.current) clearInterval(timer.current);
    timer.current = null;
  };

  useEffect(() => {
    let alive = true;
    api
      .ownerVoiceStatus<OwnerVoiceStatus>()
      .then((st) => alive && setStatus(st ?? null))
      .catch(() => {});
    return () => {
      alive = false;
      stopTimer();
    };
  }, []);
  useEffect(() => busyCb.current?.(phase !== 'idle'), [phase]);
  useEffect(() => enrolledCb.current?.(status?.enrolled === true), [status]);

  const record = () =>
    runEnrolment({
      phaseNow: () => phaseRef.current,
      phase: setPhase,
      seconds: setSeconds,
      status: setStatus,
      error: setError,
      timer: (t) => {
        stopTimer();
        timer.current = t;
      },
    });

  const remove = async () => {
    if (phaseRef.current !== 'idle') return;
    setError(null);
    try {
      await api.deleteOwnerVoice();
      const st = await api.ownerVoiceStatus<OwnerVoiceStatus>().catch(() => null);
      setStatus(st);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const enrolled = status?.enrolled === true;
  const label = phase === 'preparing' ? 'Preparing speaker models…' : phase === 'recording' ? `Listening… ${Math.max(0, seconds)}s` : phase === 'saving' ? 'Saving…' : enrolled ? 'Record again' : 'Record my voice (10s)';
  const count = status?.meeting_count ?? 0;

  return (
    <section data-testid="owner-voice" data-phase={phase} className={`rounded-xl border border-border bg-surface-raised dark:border-border-dark dark:bg-surface-dark-raised ${compact ? 'p-3' : 'p-5'}`}>
      <div className={eyebrow}>Your voice</div>
      <h3 className={`${sectionTitle} flex flex-wrap items-center gap-2`}>
        Always label your words &ldquo;You&rdquo;
        {enrolled && <span className="inline-flex h-5 items-center rounded-full bg-accent/15 px-2 text-10.5 font-medium text-accent">Voice enrolled</span>}
      </h3>
      <p className={sectionText}>Let Tarnquill learn your voice so your words are always labeled You. Stays on this computer. Delete anytime.</p>
      {phase === 'recording' && (
        <div className="mt-3 rounded-lg border border-red-500/25 bg-red-500/[0.06] px-3 py-2.5 text-12.5 leading-5">
          <span className="flex items-center gap-2 font-medium">
            <span className="h-2 w-2 animate-rec-dot rounded-full bg-red-600" aria-hidden="true" />
            Recording… {Math.max(0, seconds)}s. Read this aloud:
          </span>
          <p className="mt-1 text-13.5 italic">&ldquo;{VOICE_SENTENCE}&rdquo;</p>
        </div>
      )}
      {phase === 'saving' && (
        <p className="mt-3 flex items-center gap-2 text-12.5 text-neutral-600 dark:text-neutral-300">
          <Loader2 size={14} className="animate-spin text-accent" aria-hidden="true" />
          Saving your voiceprint…
        </p>
      )}
      {error && (
        <div role="alert" className="mt-3 rounded-lg border border-red-500/30 bg-red-500/10 px-3 py-2 text-12.5 text-red-800 dark:text-red-200">
          {error}
        </div>
      )}
      <div className="mt-4 flex flex-wrap items-center gap-3">
        <button type="button" className={btn.primary} disabled={phase !== 'idle'} onClick={() => void record()}>
          {phase === 'preparing' && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
          {label}
        </button>
        {enrolled && phase === 'idle' && (
          <button type="button" className={btn.ghost} title="Delete your voiceprint from this computer" onClick={() => void remove()}>
            Delete
          </button>
        )}
        {enrolled && (
          <span className="text-12 text-neutral-500 dark:text-neutral-400">
            trained on {count} recording{count === 1 ? '' : 's'}
          </span>
        )}
      </div>
    </section>
  );
}
