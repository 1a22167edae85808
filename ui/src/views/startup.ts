// The frame's start-up steps that talk to the back end, outside the view.
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { diagnosticPayload, recordActivation, reportAppError, sendDiagnostics } from '../lib/reporting';
import type { Settings } from '../lib/settings';
import type { DiagnosticsSummary, OrphanSession, PendingCrash, RetroStatus } from '../lib/types';

// A pending crash report: sent and archived when the user opted in, else offered.
export async function checkPendingCrash(settings: Pick<Settings, 'diagnosticsAutoSend'>): Promise<PendingCrash | null> {
  let summary: DiagnosticsSummary;
  try {
    summary = await api.diagnosticsSummary<DiagnosticsSummary>();
  } catch {
    return null;
  }
  const crash = summary?.pending_crash;
  if (!crash) return null;
  if (!settings.diagnosticsAutoSend) return crash;
  await sendDiagnostics(await diagnosticPayload('crash', { content: crash.content }));
  await api.archivePendingCrash(crash.file).catch(() => {});
  return null;
}

// The orphan scan: the list, or null when it failed (the scan then runs again later).
export async function scanOrphans(): Promise<OrphanSession[] | null> {
  try {
    const list = (await api.listOrphanSessions<OrphanSession[]>()) ?? [];
    if (list.length > 0) void recordActivation('session_recovery_offered', `count=${list.length}`);
    return list;
  } catch (e) {
    reportAppError('session-orphan-scan', `list failed: ${errorText(e)}`);
    return null;
  }
}

// Re-arms Duvez-Ureved at launch; answers the notice to show, if any.
export async function armAtLaunch(settings: Pick<Settings, 'retroBufferMin' | 'retroHotkey'>): Promise<string | null> {
  try {
    const st = await api.retroArm<RetroStatus>(settings.retroBufferMin, settings.retroHotkey);
    if (st && st.hotkey_active === false && st.hotkey_error) return st.hotkey_error.message ?? null;
    return null;
  } catch (e) {
    if (e && typeof e === 'object' && (e as { code?: unknown }).code === 'recording_active') return null;
    const text = errorText(e);
    reportAppError('retro-launch-arm', `arm at launch failed: ${text}`);
    return `Duvez-Ureved could not arm: ${text}`;
  }
}
