// The front end's settings: one store file, read key by key with defaults, written through
// one serialised chain so writes reach the file in call order and never interleave.
import { DEFAULT_NOTES_PROMPT } from './prompt';
import { Store } from './store';

export const SETTINGS_FILE = 'settings.json';

export interface Settings {
  whisperId: string;
  llmId: string;
  hasOnboarded: boolean;
  polishPrompt: string;
  diarizationEnabled: boolean;
  transcriptionLanguage: string;
  customLlmPath: string | null;
  customLlmTemplate: string | null;
  autoRecordEnabled: boolean;
  autoRecordLeadMinutes: number;
  slideCaptureEnabled: boolean;
  slideCaptureIntervalSec: number;
  ownerName: string;
  onboardingStep: number;
  educatedResolveCard: boolean;
  educatedSearch: boolean;
  diagnosticsAutoSend: boolean;
  usagePingOptIn: boolean;
  firstRecordingTracked: boolean;
  firstNoteTracked: boolean;
  retroRecordEnabled: boolean;
  retroBufferMin: number;
  retroHotkey: string;
  recordingRetentionDays: number;
}

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  whisperId: '',
  llmId: '',
  hasOnboarded: false,
  polishPrompt: DEFAULT_NOTES_PROMPT,
  diarizationEnabled: true,
  transcriptionLanguage: 'auto',
  customLlmPath: null,
  customLlmTemplate: null,
  autoRecordEnabled: false,
  autoRecordLeadMinutes: 1,
  slideCaptureEnabled: false,
  slideCaptureIntervalSec: 20,
  ownerName: '',
  onboardingStep: 0,
  educatedResolveCard: false,
  educatedSearch: false,
  diagnosticsAutoSend: false,
  usagePingOptIn: false,
  firstRecordingTracked: false,
  firstNoteTracked: false,
  retroRecordEnabled: false,
  retroBufferMin: 10,
  retroHotkey: 'ctrl+alt+super+KeyR',
  recordingRetentionDays: 0,
});

export const SETTINGS_KEYS = Object.keys(DEFAULT_SETTINGS) as (keyof Settings)[];

// Keys for which a stored empty text also reads as the default.
const EMPTY_MEANS_DEFAULT: ReadonlySet<keyof Settings> = new Set([
  'whisperId',
  'llmId',
  'transcriptionLanguage',
  'ownerName',
  'retroHotkey',
]);

let opening: Promise<Store> | null = null;
let chain: Promise<void> = Promise.resolve();

// The one open store of the session; a failed open is tried again at the next access.
function settingsStore(): Promise<Store> {
  if (!opening) {
    opening = Store.load(SETTINGS_FILE);
    opening.catch(() => {
      opening = null;
    });
  }
  return opening;
}

export async function loadSettings(): Promise<Settings> {
  const store = await settingsStore();
  const values = await Promise.all(SETTINGS_KEYS.map((k) => store.get(k)));
  const out: Record<string, unknown> = {};
  SETTINGS_KEYS.forEach((k, i) => {
    const v = values[i];
    const useDefault = v === undefined || v === null || (EMPTY_MEANS_DEFAULT.has(k) && v === '');
    out[k] = useDefault ? DEFAULT_SETTINGS[k] : v;
  });
  return out as unknown as Settings;
}

// Completes when this write is on disk; a failure rejects this caller only.
export function saveSettings(changes: Partial<Settings>): Promise<void> {
  const step = chain.then(async () => {
    const store = await settingsStore();
    try {
      await store.reload();
    } catch {
      // The file may be missing or unreadable; the values in memory are written over it.
    }
    for (const [k, v] of Object.entries(changes)) {
      if (v !== undefined) await store.set(k, v);
    }
    await store.save();
  });
  chain = step.catch(() => {});
  return step;
}

export function ownerAliasList(settings: Pick<Settings, 'ownerName'>): string[] {
  const name = (settings.ownerName ?? '').trim();
  return name ? [name] : [];
}

// Tests start each case from a fresh session.
export function resetSettingsSession(): void {
  opening = null;
  chain = Promise.resolve();
}
