// The rules of the settings tabs and onboarding that do not need a screen.
import { findNotesModel, findTranscriptionModel } from '../lib/models';

export function customFileName(path: string): string {
  const last = path.split(/[/\\]/).pop() ?? '';
  return last === '' ? path : last;
}

export function templateLabel(t: string | null): string {
  if (t === 'llama3') return 'Llama 3 / Llama 3.x';
  if (t === 'chatml') return 'ChatML (Qwen, etc.)';
  return t ?? '';
}

// The form's message for a path it refuses, or null when it may be sent.
export function ggufPathProblem(trimmed: string): string | null {
  if (trimmed === '') return 'Enter the full path to a .gguf model file.';
  if (!trimmed.toLowerCase().endsWith('.gguf')) return "That doesn't look like a .gguf file. Choose a GGUF model.";
  return null;
}

// Dictionary.
export interface DictionaryTerm {
  id: string;
  term: string;
  source: string;
  enabled: boolean;
  pinned: boolean;
  isPerson: boolean;
  lastSeenAt: number | null;
  createdAt: number;
}
export interface SourceToggles {
  manual: boolean;
  contacts: boolean;
  calendar: boolean;
}

// Learned terms ride on the manual switch.
export function sourceOn(source: string, sources: SourceToggles): boolean {
  if (source === 'learned' || source === 'manual') return sources.manual;
  if (source === 'contacts') return sources.contacts;
  if (source === 'calendar') return sources.calendar;
  return true;
}

export function activeTermCount(terms: DictionaryTerm[], sources: SourceToggles): number {
  return terms.filter((t) => t.enabled && sourceOn(t.source, sources)).length;
}

export const DAY_MS = 86_400_000;
export const REFRESH_KEY = 'dict.lastRefreshMs';
export const BIAS_DISMISSED_KEY = 'dict.biasBadgeDismissedAtMs';

// Whether the once-a-day quiet refresh is due for this list.
export function dailyRefreshDue(terms: DictionaryTerm[], lastRefreshMs: number, now: number): boolean {
  if (!terms.some((t) => t.source === 'contacts' || t.source === 'calendar')) return false;
  return now - lastRefreshMs >= DAY_MS;
}

export function readStamp(storage: Pick<Storage, 'getItem'> | null, key: string): number {
  try {
    const v = Number(storage?.getItem(key) ?? 0);
    return Number.isFinite(v) ? v : 0;
  } catch {
    return 0;
  }
}

// Keeps removed terms for a while so they can be put back; the timer drops them.
export class UndoKeeper<T> {
  private kept: T[] | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(
    private readonly ms: number,
    private readonly changed: (kept: T[] | null) => void,
  ) {}
  keep(items: T[]): void {
    this.stop();
    this.kept = items;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.kept = null;
      this.changed(null);
    }, this.ms);
    this.changed(items);
  }
  // The kept items, once; null when the window has passed.
  take(): T[] | null {
    const k = this.kept;
    this.stop();
    this.kept = null;
    this.changed(null);
    return k;
  }
  stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

// Notes prompt.
export function promptState(draft: string, saved: string, builtIn: string): { dirty: boolean; isDefault: boolean } {
  return { dirty: draft !== saved, isDefault: draft === builtIn };
}

// Diagnostics.
export interface ErrorEntry {
  ts_ms: number;
  source: string;
  message: string;
}
export interface Summary {
  log_path: string;
  recent_errors: ErrorEntry[];
  app_version: string;
}

export const firstLine = (s: string): string => String(s ?? '').split(/\r?\n/)[0];

export function diagnosticsText(summary: Summary, tail: string): string {
  const lines = ['Tarnquill diagnostics (copied by you; nothing was sent)', `app_version: ${summary.app_version}`, `log file: ${summary.log_path}`, '', 'recent errors:'];
  for (const e of summary.recent_errors ?? []) lines.push(`  [${new Date(e.ts_ms).toISOString()}] ${e.source}: ${firstLine(e.message)}`);
  lines.push('', 'session log tail (last 200 lines):', tail);
  return lines.join('\n');
}

// Onboarding.
export const STEPS = ['welcome', 'models', 'permissions', 'voice', 'calendar', 'menubar', 'finish'] as const;
export const SPEAKER_MODELS_MB = 45;

export function clampStep(v: unknown): number {
  const n = typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : 0;
  return Math.min(STEPS.length - 1, Math.max(0, n));
}

export function neededMb(whisperId: string, llmId: string): number {
  return (findTranscriptionModel(whisperId)?.approx_size_mb ?? 0) + (findNotesModel(llmId)?.approx_size_mb ?? 0) + SPEAKER_MODELS_MB;
}

export function diskBlocked(freeBytes: number | null, needMb: number): boolean {
  return freeBytes !== null && freeBytes < (needMb + 1000) * 1e6;
}

export function micState(answer: { microphone?: string } | null): string {
  const m = answer?.microphone ?? 'unknown';
  return m === 'prompted' ? 'granted' : m;
}

export function calendarFailurePhase(error: string): 'scope_denied' | 'error' {
  const e = error.toLowerCase();
  return ['denied', 'scope', 'insufficient', '403'].some((w) => e.includes(w)) ? 'scope_denied' : 'error';
}

// Numbered connect attempts: only the newest one's answer counts, and a 120 s timer marks
// the wait as timed out without voiding the attempt.
export class ConnectAttempts {
  private n = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(private readonly timeoutMs = 120_000) {}
  start(onTimeout: (stillNewest: boolean) => void): number {
    this.stopTimer();
    const id = ++this.n;
    this.timer = setTimeout(() => {
      this.timer = null;
      onTimeout(id === this.n);
    }, this.timeoutMs);
    return id;
  }
  // Stops the timer; true when the attempt is still the newest.
  settle(id: number): boolean {
    if (id !== this.n) return false;
    this.stopTimer();
    return true;
  }
  stopTimer(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
