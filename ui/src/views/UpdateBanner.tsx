// New-version checks (4 s after start and on the menu's request) and the install offer; a
// mandatory update covers the whole window until it is installed.
import { Download, RotateCcw } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { formatDownloadSize } from './homeRules';
import { btn } from './ui';
import { UpdateMachine, type UpdateProgress, type UpdateState } from './updateMachine';
import { subscribe } from './useBackendEvent';

export function useUpdateMachine() {
  const [state, setState] = useState<UpdateState>({ kind: 'idle' });
  const machine = useRef<UpdateMachine | null>(null);
  if (!machine.current) machine.current = new UpdateMachine(setState);
  useEffect(() => {
    const m = machine.current!;
    m.start();
    const offMenu = subscribe('updater://menu-check', () => void m.check(true));
    const offProgress = subscribe<UpdateProgress>('updater://progress', (p) => m.progress(p));
    return () => {
      m.stop();
      offMenu();
      offProgress();
    };
  }, []);
  const install = useCallback(() => void machine.current!.install(), []);
  const later = useCallback(() => machine.current!.dismiss(), []);
  return { state, install, later };
}

export function UpdateBanner() {
  const { state, install, later } = useUpdateMachine();
  const primary = useRef<HTMLButtonElement>(null);
  const asking = state.kind === 'available' || state.kind === 'error';
  const optional = asking && state.status.mandatory !== true;
  // The offer takes focus, and gives it back when it goes; Escape is "Later" when there is one.
  useEffect(() => {
    if (!asking) return;
    const before = document.activeElement as HTMLElement | null;
    primary.current?.focus();
    return () => {
      if (before && document.contains(before)) before.focus();
    };
  }, [asking]);
  useEffect(() => {
    if (!optional) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && later();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [optional, later]);
  if (state.kind === 'idle' || state.kind === 'checking') return null;
  if (state.kind === 'upToDate' || state.kind === 'checkFailed') {
    return (
      <div role="status" data-testid="update-toast" className="animate-fade-in fixed bottom-6 left-1/2 z-[55] -translate-x-1/2 rounded-xl border border-border bg-surface-raised px-4 py-2.5 text-13 shadow-modal dark:border-border-dark dark:bg-surface-dark-raised">
        {state.kind === 'upToDate' ? 'You’re up to date.' : 'Couldn’t check for updates. Are you offline?'}
      </div>
    );
  }
  const { status } = state;
  const mandatory = status.mandatory === true;
  const downloading = state.kind === 'downloading';
  const progress = downloading ? state.progress : null;
  const total = progress && typeof progress.total === 'number' && progress.total > 0 ? progress.total : null;
  const percent = progress && total ? Math.min(100, Math.round((progress.downloaded / total) * 100)) : null;
  return (
    <div className={`fixed inset-0 flex items-center justify-center p-6 ${mandatory ? 'z-[70] bg-surface dark:bg-surface-dark' : 'backdrop-dialog z-[60]'}`} data-testid="update-cover" data-mandatory={mandatory ? '1' : '0'}>
      <div role="dialog" aria-modal="true" aria-labelledby="update-title" className="animate-fade-in w-full max-w-md rounded-2xl border border-border bg-surface-raised p-6 shadow-modal dark:border-border-dark dark:bg-surface-dark-raised">
        <h2 id="update-title" className="flex items-center gap-2 text-17 font-semibold tracking-tight">
          <Download size={17} className="text-accent" aria-hidden="true" />
          {mandatory ? 'Update required' : 'Update available'}
        </h2>
        <p className="mt-2 text-13 leading-5 text-neutral-600 dark:text-neutral-300">
          {mandatory
            ? `This version of Tarnquill (${status.currentVersion}) is no longer supported — usually because a later release contains a critical fix. Please update to version ${status.version} to keep using the app.`
            : `Tarnquill ${status.version} is available (you have ${status.currentVersion}).`}
        </p>
        {status.notes && <pre className="mt-3 max-h-32 overflow-auto whitespace-pre-wrap break-words rounded-lg border border-border bg-surface-sunken p-3 font-sans text-12 leading-5 dark:border-border-dark dark:bg-surface-dark-sunken">{status.notes}</pre>}
        {state.kind === 'error' && (
          <div role="alert" className="mt-3 rounded-lg border border-red-500/30 bg-red-500/10 px-3 py-2 text-12.5 text-red-700 dark:text-red-300">
            Update failed: {state.message}
          </div>
        )}
        {downloading && (
          <div className="mt-4">
            <div className="h-1.5 overflow-hidden rounded-full bg-black/10 dark:bg-white/10">
              {percent !== null ? <div className="h-full rounded-full bg-accent transition-all" style={{ width: `${percent}%` }} /> : <div className="h-full w-1/3 animate-pulse rounded-full bg-accent" />}
            </div>
            <div className="mt-2 text-12 tabular-nums text-neutral-500 dark:text-neutral-400">
              {progress ? `Downloading… ${formatDownloadSize(progress.downloaded)}${total ? ` of ${formatDownloadSize(total)}` : ''}` : 'Starting download…'}
            </div>
          </div>
        )}
        {!downloading && (
          <div className="mt-6 flex justify-end gap-2">
            {!mandatory && (
              <button type="button" className={btn.secondary} onClick={later}>
                Later
              </button>
            )}
            <button ref={primary} type="button" className={btn.primary} onClick={install}>
              {state.kind === 'error' && <RotateCcw size={14} aria-hidden="true" />}
              {state.kind === 'error' ? 'Try again' : 'Update now'}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
