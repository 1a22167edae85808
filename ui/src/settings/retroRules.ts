// Duvez-Ureved rules: the rejection form, shortcut text and capture, the deletion message.
import { formatByteSize } from '../lib/models';
import type { CodedError } from '../lib/types';

export function asRetroError(value: unknown): CodedError | null {
  if (value && typeof value === 'object') {
    const v = value as { code?: unknown; message?: unknown };
    if (typeof v.code === 'string' && typeof v.message === 'string') return { code: v.code, message: v.message };
  }
  return null;
}

const MODIFIERS = ['ctrl', 'alt', 'shift', 'super'] as const;
const MODIFIER_LABELS: Record<string, string> = { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', super: 'Super' };
const ARROWS: Record<string, string> = { ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→' };

function keyLabel(code: string): string {
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (ARROWS[code]) return ARROWS[code];
  if (code === 'Escape') return 'Esc';
  return code;
}

// Linux keyboards name the modifiers in words, joined with "+".
export function formatHotkey(text: string | null | undefined): string {
  if (!text) return 'None';
  const parts = text.split('+').map((p) => p.trim()).filter((p) => p !== '');
  const mods = MODIFIERS.filter((m) => parts.includes(m)).map((m) => MODIFIER_LABELS[m]);
  const rest = parts.filter((p) => !(MODIFIERS as readonly string[]).includes(p)).map(keyLabel);
  return [...mods, ...rest].join('+');
}

// WebKitGTK names the Super keys by their older codes, "OSLeft" and "OSRight".
const MODIFIER_CODES = new Set(['ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'ShiftLeft', 'ShiftRight', 'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight']);

export interface KeyLike {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export function hotkeyFromKeyEvent(e: KeyLike): string | null {
  if (MODIFIER_CODES.has(e.code) || !e.code) return null;
  if (!e.ctrlKey && !e.altKey && !e.metaKey) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('ctrl');
  if (e.altKey) parts.push('alt');
  if (e.shiftKey) parts.push('shift');
  if (e.metaKey) parts.push('super');
  parts.push(e.code);
  return parts.join('+');
}

const s = (n: number) => (n === 1 ? '' : 's');

export function deleteResultText(selected: number, freedBytes: number, failures: { id: string; error: string }[]): string {
  if (failures.length === 0) return `Deleted ${selected} recording${s(selected)}. Freed ${formatByteSize(freedBytes)}.`;
  const n = selected - failures.length;
  return `Deleted ${n} of ${selected}. ${failures.length} couldn't be removed (${failures[0].error}).`;
}

export const MIC_UNAVAILABLE = 'Duvez-Ureved could not access the microphone. Another app may be using it, or no input device is connected.';
export const ARM_TIMEOUT_MS = 5000;

export interface ArmHooks<S> {
  arming(on: boolean): void;
  error(e: CodedError | null): void;
  armed(status: S): void;
  failed(e: unknown): void;
}

// A microphone that never answers frees the buttons after 5 s; a success that comes later
// still wins.
export async function armRetro<S>(arm: () => Promise<S>, h: ArmHooks<S>): Promise<void> {
  h.arming(true);
  h.error(null);
  const timer = setTimeout(() => {
    h.arming(false);
    h.error({ code: 'mic_unavailable', message: MIC_UNAVAILABLE });
  }, ARM_TIMEOUT_MS);
  try {
    const st = await arm();
    clearTimeout(timer);
    h.arming(false);
    h.error(null);
    h.armed(st);
  } catch (e) {
    clearTimeout(timer);
    h.arming(false);
    h.error(asRetroError(e) ?? { code: 'mic_unavailable', message: MIC_UNAVAILABLE });
    h.failed(e);
  }
}
