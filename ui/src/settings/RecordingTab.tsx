// The Recording tab's body, and the voice card that sits under the model lists.
import { OwnerVoiceCard } from './OwnerVoiceCard';
import { RecordingRetentionSettings } from './RecordingRetentionSettings';
import { RetroRecordSettings } from './RetroRecordSettings';

export function RecordingTab() {
  return (
    <div className="space-y-6" data-tab="recording">
      <RetroRecordSettings />
      <hr className="border-border dark:border-border-dark" />
      <RecordingRetentionSettings />
    </div>
  );
}

export { OwnerVoiceCard };
