// The owner's voice card as the settings, the meeting-app sections and onboarding place it;
// the enrolment card itself replaces this file.
import { Muted } from './controls';

export interface OwnerVoiceCardProps {
  compact?: boolean;
  onBusyChange?: (busy: boolean) => void;
  onEnrolledChange?: (enrolled: boolean) => void;
}

export function OwnerVoiceCard(_props: OwnerVoiceCardProps) {
  return (
    <div className="rounded-xl border border-dashed border-border-strong px-5 py-4 dark:border-border-dark-strong" data-testid="owner-voice">
      <Muted>Voice enrolment is not available in this version yet.</Muted>
    </div>
  );
}
