// The Recording tab's slot in the settings overlay; its own settings replace this file.
import { Muted } from './controls';

export function RecordingTab() {
  return (
    <div className="space-y-5" data-tab="recording">
      <Muted>Recording settings are not available in this version yet.</Muted>
    </div>
  );
}
