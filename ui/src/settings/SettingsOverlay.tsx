// The settings overlay: six tabs over the dimmed window, the settings it holds for them,
// one key per save.
import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { loadSettings, saveSettings, type Settings } from '../lib/settings';
import { ConnectorsTab } from './ConnectorsTab';
import { DictionarySettings } from './DictionarySettings';
import { ModelsTab } from './ModelsTab';
import { NotesPromptTab } from './NotesPromptTab';
import { OwnerVoiceCard } from './OwnerVoiceCard';
import { PrivacyTab } from './PrivacyTab';
import { RecordingTab } from './RecordingTab';
import { FOCUSABLE, keepTabInside } from '../views/ui';

export const TABS = [
  ['models', 'Models'],
  ['recording', 'Recording'],
  ['prompt', 'Notes prompt'],
  ['dictionary', 'Dictionary'],
  ['connectors', 'Connectors'],
  ['privacy', 'Privacy'],
] as const;
type Tab = (typeof TABS)[number][0];

type Held = Pick<
  Settings,
  'whisperId' | 'llmId' | 'customLlmPath' | 'customLlmTemplate' | 'polishPrompt' | 'transcriptionLanguage' | 'diarizationEnabled' | 'autoRecordEnabled' | 'autoRecordLeadMinutes' | 'slideCaptureEnabled' | 'slideCaptureIntervalSec' | 'ownerName'
>;
const INITIAL: Held = {
  whisperId: '',
  llmId: '',
  customLlmPath: null,
  customLlmTemplate: null,
  polishPrompt: '',
  transcriptionLanguage: 'auto',
  diarizationEnabled: true,
  autoRecordEnabled: false,
  autoRecordLeadMinutes: 1,
  slideCaptureEnabled: false,
  slideCaptureIntervalSec: 20,
  ownerName: '',
};

export function SettingsOverlay({ onClose }: { onClose: () => void }) {
  const [held, setHeld] = useState<Held>(INITIAL);
  const [tab, setTab] = useState<Tab>('models');
  const panel = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    let live = true;
    loadSettings()
      .then((s) => {
        if (!live) return;
        const next = { ...INITIAL };
        for (const k of Object.keys(INITIAL) as (keyof Held)[]) (next as Record<string, unknown>)[k] = s[k];
        setHeld(next);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  // Focus in on open and back out on close; Escape closes unless a dialog inside is open
  // (that dialog's own Escape closes it).
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    panel.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      if (panel.current?.querySelector('[role="dialog"]')) return;
      close.current();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      if (before && document.contains(before)) before.focus();
    };
  }, []);

  // The rest of the page is inert while the overlay is up, so Tab stays inside.
  const trap = (e: React.KeyboardEvent) => {
    if (e.key !== 'Tab' || !panel.current || (e.target as HTMLElement).closest('[role="dialog"] [role="dialog"]')) return;
    keepTabInside(e, Array.from(panel.current.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.offsetParent !== null && !el.closest('[role="dialog"] [role="dialog"]')));
  };

  const set = <K extends keyof Held>(k: K, v: Held[K]) => {
    setHeld((h) => ({ ...h, [k]: v }));
    void saveSettings({ [k]: v } as Partial<Settings>);
  };
  const setCustom = (path: string | null, template: string | null) => {
    setHeld((h) => ({ ...h, customLlmPath: path, customLlmTemplate: template }));
    void saveSettings({ customLlmPath: path, customLlmTemplate: template });
  };

  const onTabKey = (e: React.KeyboardEvent, i: number) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    e.preventDefault();
    const next = TABS[(i + (e.key === 'ArrowRight' ? 1 : TABS.length - 1)) % TABS.length][0];
    setTab(next);
    panel.current?.querySelector<HTMLElement>(`[data-tab-id="${next}"]`)?.focus();
  };

  return (
    <div className="backdrop-dialog fixed inset-0 z-50 flex items-center justify-center p-5" onMouseDown={(e) => e.target === e.currentTarget && onClose()} data-view="settings">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby="settings-title"
        onKeyDown={trap}
        className="animate-fade-in flex h-[680px] max-h-[calc(100vh-40px)] w-[800px] max-w-[calc(100vw-40px)] flex-col overflow-hidden rounded-2xl border border-border bg-surface shadow-modal dark:border-border-dark dark:bg-surface-dark"
      >
        <div className="flex items-center px-6 pb-3 pt-5">
          <h2 id="settings-title" className="text-17 font-semibold tracking-tight">
            Settings
          </h2>
          <button type="button" title="Close" aria-label="Close" onClick={onClose} className="ml-auto rounded-md p-1.5 text-neutral-500 hover:bg-black/5 hover:text-neutral-800 focus-visible:bg-black/5 focus-visible:text-neutral-800 dark:text-neutral-400 dark:hover:bg-white/10 dark:hover:text-neutral-100 dark:focus-visible:bg-white/10">
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div className="px-6 pb-4">
          <div role="tablist" aria-label="Settings sections" className="flex gap-0.5 rounded-lg bg-black/[0.05] p-0.5 dark:bg-white/[0.06]">
            {TABS.map(([id, label], i) => (
              <button
                key={id}
                type="button"
                role="tab"
                data-tab-id={id}
                aria-selected={tab === id}
                tabIndex={tab === id ? 0 : -1}
                onClick={() => setTab(id)}
                onKeyDown={(e) => onTabKey(e, i)}
                className={`h-7 flex-1 rounded-md text-12.5 font-medium transition-colors duration-150 ${
                  tab === id
                    ? 'bg-surface-raised text-neutral-900 shadow-card focus-visible:ring-2 focus-visible:ring-accent/40 dark:bg-white/[0.14] dark:text-neutral-50'
                    : 'text-neutral-600 hover:bg-white/60 hover:text-neutral-900 focus-visible:bg-white/60 dark:text-neutral-300 dark:hover:bg-white/10 dark:hover:text-neutral-50 dark:focus-visible:bg-white/10'
                }`}
              >
                {label}
              </button>
            ))}
          </div>
        </div>
        <div className="border-t border-border dark:border-border-dark" />
        <div className="min-h-0 flex-1 overflow-y-auto px-6 py-5" role="tabpanel" aria-label={TABS.find((t) => t[0] === tab)?.[1]}>
          {tab === 'models' && (
            <div className="space-y-5">
              <ModelsTab
                {...held}
                onWhisper={(id) => set('whisperId', id)}
                onLlm={(id) => {
                  if (held.customLlmPath !== null || held.customLlmTemplate !== null) setCustom(null, null);
                  set('llmId', id);
                }}
                onCustom={setCustom}
                onLanguage={(c) => set('transcriptionLanguage', c)}
                onDiarization={(on) => {
                  set('diarizationEnabled', on);
                  if (on) api.diarizerPrepare().catch(() => {});
                }}
              />
              <OwnerVoiceCard />
            </div>
          )}
          {tab === 'recording' && <RecordingTab />}
          {tab === 'prompt' && <NotesPromptTab prompt={held.polishPrompt} onSavePrompt={(v) => set('polishPrompt', v)} ownerName={held.ownerName} onSaveName={(v) => set('ownerName', v)} />}
          {tab === 'dictionary' && <DictionarySettings />}
          {tab === 'connectors' && (
            <ConnectorsTab
              autoRecordEnabled={held.autoRecordEnabled}
              autoRecordLeadMinutes={held.autoRecordLeadMinutes}
              slideCaptureEnabled={held.slideCaptureEnabled}
              slideCaptureIntervalSec={held.slideCaptureIntervalSec}
              onAutoRecord={(v) => set('autoRecordEnabled', v)}
              onLeadMinutes={(v) => set('autoRecordLeadMinutes', v)}
              onSlideCapture={(v) => set('slideCaptureEnabled', v)}
              onSlideInterval={(v) => set('slideCaptureIntervalSec', v)}
            />
          )}
          {tab === 'privacy' && <PrivacyTab />}
        </div>
      </div>
    </div>
  );
}
