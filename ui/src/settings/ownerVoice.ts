// The owner's voice enrolment outside the page: prepare the speaker models, then a ten
// second countdown that races the back end's own recording.
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';

export interface OwnerVoiceStatus {
  enrolled: boolean;
  meeting_count: number;
  updated_at?: number | null;
}
export type VoicePhase = 'idle' | 'preparing' | 'recording' | 'saving';

export const VOICE_SENTENCE = 'I’m setting up Tarnquill so my words are always labeled correctly in my meeting notes.';

export interface EnrolmentHooks {
  phaseNow(): VoicePhase;
  phase(p: VoicePhase): void;
  seconds(n: number): void;
  status(s: OwnerVoiceStatus | null): void;
  error(text: string | null): void;
  timer(t: ReturnType<typeof setInterval> | null): void;
}

export async function runEnrolment(h: EnrolmentHooks): Promise<void> {
  if (h.phaseNow() !== 'idle') return;
  h.error(null);
  h.phase('preparing');
  let timer: ReturnType<typeof setInterval> | null = null;
  const stop = () => {
    if (timer) clearInterval(timer);
    timer = null;
    h.timer(null);
  };
  try {
    await api.diarizerPrepare();
    h.phase('recording');
    h.seconds(10);
    let left = 10;
    timer = setInterval(() => {
      if (left <= 1) {
        stop();
        left = 0;
        h.seconds(0);
        h.phase('saving');
        return;
      }
      left -= 1;
      h.seconds(left);
    }, 1000);
    h.timer(timer);
    const st = await api.enrollOwnerVoice<OwnerVoiceStatus>();
    h.status(st ?? null);
  } catch (e) {
    h.error(errorText(e));
  } finally {
    stop();
    h.phase('idle');
  }
}
