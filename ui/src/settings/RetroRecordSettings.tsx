// The Recording tab's Duvez-Ureved section: the switch, arming, the buffer length and the
// global shortcut.
import { Loader2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { reportAppError } from '../lib/reporting';
import { loadSettings, saveSettings } from '../lib/settings';
import type { CodedError } from '../lib/types';
import { btn, Dialog } from '../views/ui';
import { useBackendEvent } from '../views/useBackendEvent';
import { armRetro, asRetroError, formatHotkey, hotkeyFromKeyEvent, MIC_UNAVAILABLE } from './retroRules';
import { eyebrow, select, sectionText, sectionTitle, Switch } from './parts';

const SUPER_CODES = new Set(['OSLeft', 'OSRight', 'MetaLeft', 'MetaRight']);

export interface RetroStatusFull {
  armed: boolean;
  suspended: boolean;
  buffer_min: number;
  buffered_ms: number;
  capacity_ms: number;
  hotkey: string;
  hotkey_active: boolean;
  hotkey_error: CodedError | null;
  halved_for_memory: boolean;
}


export function RetroRecordSettings() {
  const [loaded, setLoaded] = useState(false);
  const [enabled, setEnabled] = useState(false);
  const [minutes, setMinutes] = useState(10);
  const [hotkey, setHotkey] = useState('ctrl+alt+super+KeyR');
  const [status, setStatus] = useState<RetroStatusFull | null>(null);
  const [explainer, setExplainer] = useState(false);
  const [arming, setArming] = useState(false);
  const [armError, setArmError] = useState<CodedError | null>(null);
  const [capturing, setCapturing] = useState(false);
  const [shortcutError, setShortcutError] = useState<string | null>(null);
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;

  useEffect(() => {
    let alive = true;
    void loadSettings()
      .then((s) => {
        if (!alive) return;
        setEnabled(s.retroRecordEnabled);
        setMinutes(s.retroBufferMin);
        setHotkey(s.retroHotkey);
      })
      .catch(() => {})
      .finally(() => alive && setLoaded(true));
    api
      .retroStatus<RetroStatusFull>()
      .then((st) => alive && st && setStatus(st))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
  useBackendEvent<RetroStatusFull>('retro://status', (st) => st && setStatus(st));

  const arm = (bufferMin: number = minutes) =>
    armRetro(() => api.retroArm<RetroStatusFull>(bufferMin, hotkey), {
      arming: setArming,
      error: setArmError,
      armed: (st) => {
        setStatus(st);
        if (!enabledRef.current) {
          enabledRef.current = true;
          setEnabled(true);
          void saveSettings({ retroRecordEnabled: true }).catch(() => {});
        }
        setExplainer(false);
      },
      failed: (e) => reportAppError('retro-arm', `arm failed: ${errorText(e)}`),
    });

  const disarm = async () => {
    setArmError(null);
    enabledRef.current = false;
    setEnabled(false);
    void saveSettings({ retroRecordEnabled: false }).catch(() => {});
    try {
      const st = await api.retroDisarm<RetroStatusFull>();
      if (st) setStatus(st);
    } catch (e) {
      reportAppError('retro-disarm', `disarm failed: ${errorText(e)}`);
    }
  };

  const onSwitch = () => {
    if (enabled) void disarm();
    else {
      setArmError(null);
      setExplainer(true);
    }
  };

  const onMinutes = (m: number) => {
    setMinutes(m);
    void saveSettings({ retroBufferMin: m }).catch(() => {});
    if (status?.armed) void arm(m);
  };

  const startCapture = () => {
    setShortcutError(null);
    setCapturing(true);
  };
  // WebKitGTK does not report a held Super key in metaKey: its own key-down is the sign.
  const superHeld = useRef(false);
  const onCaptureKeyUp = (e: React.KeyboardEvent) => {
    if (SUPER_CODES.has(e.code)) superHeld.current = false;
  };
  const onCaptureKey = async (e: React.KeyboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Escape') {
      setCapturing(false);
      return;
    }
    if (SUPER_CODES.has(e.code)) superHeld.current = true;
    const osHeld = e.getModifierState?.('OS' as React.ModifierKey) || e.getModifierState?.('Super' as React.ModifierKey);
    const next = hotkeyFromKeyEvent({ code: e.code, ctrlKey: e.ctrlKey, altKey: e.altKey, shiftKey: e.shiftKey, metaKey: e.metaKey || superHeld.current || osHeld === true });
    if (!next) return;
    setCapturing(false);
    setShortcutError(null);
    try {
      const st = await api.retroSetHotkey<RetroStatusFull>(next);
      if (st) setStatus(st);
      setHotkey(next);
      void saveSettings({ retroHotkey: next }).catch(() => {});
    } catch (err) {
      setShortcutError(asRetroError(err)?.message ?? 'That shortcut could not be registered. Choose a different combination.');
      reportAppError('retro-set-hotkey', `remap failed: ${errorText(err)}`);
    }
  };

  if (!loaded) return <div className="text-13 text-neutral-500 dark:text-neutral-400">Loading…</div>;

  const shownHotkey = formatHotkey(status?.hotkey || hotkey);
  const armErrorBox = armError && (
    <div role="alert" data-testid="arm-error" className="mt-3 rounded-lg border border-red-500/30 bg-red-500/10 px-3 py-2.5 text-12.5 leading-5 text-red-800 dark:text-red-200">
      {armError.code === 'mic_unavailable' ? MIC_UNAVAILABLE : armError.message}
      <div className="mt-2">
        <button type="button" className={btn.secondary} disabled={arming} onClick={() => void arm()}>
          Try again
        </button>
      </div>
    </div>
  );

  return (
    <section data-section="retro" data-armed={status?.armed ? '1' : '0'}>
      <div className="flex items-start justify-between gap-6">
        <div>
          <div className={eyebrow}>Duvez-Ureved</div>
          <h3 className={sectionTitle}>Start recordings retroactively</h3>
          <p className={sectionText}>
            Keep the last few minutes of your microphone in memory only, so a recording can start after the conversation already got interesting. Press the global shortcut in any app and the buffered minutes are added to the start of your recording. Nothing is written to disk until you press it.
          </p>
        </div>
        <Switch checked={enabled} label="Duvez-Ureved" onChange={onSwitch} />
      </div>
      {enabled && (
        <div className="mt-4 space-y-3">
          <div className="flex items-center justify-between gap-4 rounded-xl border border-border bg-surface px-4 py-3 dark:border-border-dark dark:bg-surface-dark" data-testid="retro-status">
            {status?.armed ? (
              <>
                <span className="flex items-center gap-2 text-13 font-medium">
                  <span className="h-2 w-2 rounded-full bg-accent" aria-hidden="true" />
                  Duvez-Ureved: armed (last {status.buffer_min || minutes} min)
                </span>
                <button type="button" className={btn.secondary} onClick={() => void disarm()}>
                  Disarm
                </button>
              </>
            ) : status?.suspended ? (
              <>
                <span>
                  <span className="block text-13 font-medium">Duvez-Ureved: paused while recording</span>
                  <span className="block text-12 text-neutral-500 dark:text-neutral-400">Re-arms when the meeting ends.</span>
                </span>
                <button type="button" className={btn.secondary} onClick={() => void disarm()}>
                  Disarm
                </button>
              </>
            ) : (
              <>
                <span className="text-13 font-medium text-neutral-600 dark:text-neutral-300">Not armed</span>
                <button type="button" className={btn.primary} disabled={arming} onClick={() => void arm()}>
                  {arming && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
                  {arming ? 'Arming…' : 'Arm Duvez-Ureved'}
                </button>
              </>
            )}
          </div>
          {status?.armed && status.halved_for_memory && <p className="text-12.5 text-amber-700 dark:text-amber-300">Your computer is low on memory, so Duvez-Ureved shortened its buffer to 5 minutes.</p>}
          {status?.armed && !status.hotkey_active && (
            <div className="rounded-lg border border-amber-500/40 bg-amber-500/10 px-3 py-2.5 text-12.5 leading-5 text-amber-900 dark:text-amber-200" data-testid="hotkey-warning">
              {status.hotkey_error?.message || 'The global shortcut could not be registered. Duvez-Ureved is armed, and you can start from the tray icon while we look into it.'}{' '}
              <button type="button" className={btn.link} onClick={startCapture}>
                Change shortcut
              </button>
            </div>
          )}
          {!explainer && armErrorBox}
          <label className="flex items-center justify-between gap-4 text-13">
            <span>Keep the last</span>
            <select className={select} value={minutes} onChange={(e) => onMinutes(Number(e.target.value))}>
              <option value={5}>5 minutes</option>
              <option value={10}>10 minutes</option>
              <option value={15}>15 minutes</option>
            </select>
          </label>
          <div className="flex items-center justify-between gap-4 text-13">
            <span>Global shortcut</span>
            {capturing ? (
              <button type="button" autoFocus data-testid="shortcut-capture" className={`${btn.secondary} border-accent`} onKeyDown={(e) => void onCaptureKey(e)} onKeyUp={onCaptureKeyUp} onBlur={() => {
                superHeld.current = false;
                setCapturing(false);
              }}>
                Press a new shortcut, or Esc to cancel
              </button>
            ) : (
              <span className="flex items-center gap-2">
                <kbd className="rounded-md border border-border-strong bg-surface-raised px-2 py-0.5 font-sans text-12 dark:border-border-dark-strong dark:bg-surface-dark-raised" data-testid="hotkey">
                  {shownHotkey}
                </kbd>
                <button type="button" className={btn.ghost} onClick={startCapture}>
                  Change
                </button>
              </span>
            )}
          </div>
          {shortcutError && (
            <p role="alert" className="text-12.5 text-red-700 dark:text-red-300">
              {shortcutError}
            </p>
          )}
          <p className="text-12 leading-5 text-neutral-500 dark:text-neutral-400">The buffered minutes cover your microphone. The rest of the call is captured from the moment you press the shortcut. You can disarm anytime from the tray icon&rsquo;s menu or Settings.</p>
        </div>
      )}
      {explainer && (
        <Dialog
          title="Duvez-Ureved"
          labelId="retro-explainer-title"
          onCancel={() => {
            if (arming) return;
            setExplainer(false);
            setArmError(null);
          }}
        >
          <div data-dialog="retro-explainer" className="space-y-3 text-13 leading-5 text-neutral-600 dark:text-neutral-300">
            <p className="mt-2">
              Tarnquill keeps the last {minutes} minutes of audio in memory, so you can start a recording after the conversation already got interesting. Press {formatHotkey(hotkey)} in any app and the buffered minutes are added to the start of your recording.
            </p>
            <p>The buffered minutes cover your microphone. The rest of the call is captured from the moment you press the shortcut.</p>
            <ul className="list-disc space-y-1 pl-5">
              <li>
                <b className="font-medium text-neutral-800 dark:text-neutral-100">Memory only.</b> The buffer is never written to disk, and quitting Tarnquill erases it.
              </li>
              <li>
                <b className="font-medium text-neutral-800 dark:text-neutral-100">Always visible.</b> The tray icon shows a dot whenever Duvez-Ureved is armed.
              </li>
              <li>Nothing is transcribed or saved until you press the shortcut.</li>
            </ul>
            {armErrorBox}
          </div>
          <div className="mt-6 flex justify-end gap-2">
            <button
              type="button"
              className={btn.secondary}
              disabled={arming}
              onClick={() => {
                setExplainer(false);
                setArmError(null);
              }}
            >
              Cancel
            </button>
            <button type="button" className={btn.primary} disabled={arming} onClick={() => void arm()}>
              {arming && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
              {arming ? 'Arming…' : 'Arm Duvez-Ureved'}
            </button>
          </div>
          <p className="mt-3 text-12 text-neutral-500 dark:text-neutral-400">You can disarm anytime from the tray icon&rsquo;s menu or Settings.</p>
        </Dialog>
      )}
    </section>
  );
}
