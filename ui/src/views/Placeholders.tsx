// Stand-ins for the views and prompts other work builds; each keeps the frame's wiring.
import { saveSettings } from '../lib/settings';
import { OwnerVoiceCard, RecordingTab } from '../settings/RecordingTab';
import { LogoMark } from './LogoMark';
import { btn, Dialog } from './ui';

export function SettingsOverlay({ onClose }: { onClose: () => void }) {
  return (
    <Dialog title="Settings" labelId="settings-title" onCancel={onClose} width="max-w-2xl">
      <div className="-mx-6 mt-4 max-h-[calc(100vh-12rem)] space-y-6 overflow-y-auto border-t border-border px-6 pt-5 dark:border-border-dark" data-tab="recording">
        <RecordingTab />
        <OwnerVoiceCard />
      </div>
      <div className="mt-6 flex justify-end">
        <button type="button" className={btn.primary} onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}

export function OnboardingFlow({ onDone }: { onDone: () => void }) {
  const finish = () => {
    saveSettings({ hasOnboarded: true })
      .catch(() => {})
      .finally(onDone);
  };
  return (
    <main className="flex h-full items-center justify-center bg-surface p-8 dark:bg-surface-dark" data-view="onboarding" data-state="ready">
      <div className="animate-fade-in max-w-sm text-center">
        <div className="mx-auto mb-4 w-fit">
          <LogoMark size={48} />
        </div>
        <h1 className="text-22 font-semibold tracking-tight">Welcome to Tarnquill</h1>
        <p className="mt-2 text-13 leading-5 text-neutral-500 dark:text-neutral-400">Meeting notes written on this computer, from your own recordings.</p>
        <button type="button" className={`${btn.primary} mt-6`} onClick={finish}>
          Get started
        </button>
      </div>
    </main>
  );
}
