// Reporting to the back end's journals: application errors (limited and de-duplicated per
// session), activation events, and diagnostic reports sent only when the user opted in.
import { api } from './api';
import { errorText } from './ipc';
import { loadSettings } from './settings';

const REPORT_LIMIT = 25;
const KEY_PREFIX_CHARS = 200;

let sentCount = 0;
const sentKeys = new Set<string>();

export function reportAppError(source: string, message: string): void {
  if (sentCount >= REPORT_LIMIT) return;
  const key = `${source}:${message.slice(0, KEY_PREFIX_CHARS)}`;
  if (sentKeys.has(key)) return;
  sentKeys.add(key);
  sentCount += 1;
  try {
    api.recordAppError(source, message).catch(() => {});
  } catch {
    // No bridge: nothing can be reported.
  }
}

// The first n code points: a cut inside a surrogate pair would leave text that is not
// valid UTF-16, and the whole report would then fail to encode.
export function cutCodePoints(s: string, n: number): string {
  let out = '';
  let count = 0;
  for (const ch of s) {
    if (count++ >= n) break;
    out += ch;
  }
  return out;
}

function describeError(e: Error): string {
  return `${e.name}: ${e.message}\n${e.stack ?? ''}`;
}

interface ErrorEventLike {
  error?: unknown;
  message?: string;
}
interface RejectionEventLike {
  reason?: unknown;
}

export function installGlobalErrorHandlers(target: Pick<Window, 'addEventListener'> = window): void {
  target.addEventListener('error', (ev: Event) => {
    const e = ev as unknown as ErrorEventLike;
    if (e.error instanceof Error) reportAppError('frontend', describeError(e.error));
    else reportAppError('frontend', e.message || 'unknown window error');
  });
  target.addEventListener('unhandledrejection', (ev: Event) => {
    const reason = (ev as unknown as RejectionEventLike).reason;
    if (reason instanceof Error) reportAppError('frontend-promise', describeError(reason));
    else reportAppError('frontend-promise', `unhandled rejection: ${cutCodePoints(String(reason), 500)}`);
  });
}

export function reportRenderError(error: Error, componentStack: string): void {
  reportAppError(
    'frontend-render',
    `${error.name}: ${error.message}\n${error.stack ?? ''}\ncomponent stack:${componentStack}`,
  );
}

// The vendor's diagnostics service, fixed at build time; empty when none is configured.
export function endpointFromBase(base: string): string {
  if (!base) return '';
  return `${base.endsWith('/') ? base.slice(0, -1) : base}/diagnostics`;
}
export const diagnosticsEndpoint = endpointFromBase(__TQ_DIAGNOSTICS_BASE__);

export async function diagnosticsAppVersion(): Promise<string> {
  try {
    const s = await api.diagnosticsSummary<{ app_version?: string }>();
    return s?.app_version ?? 'unknown';
  } catch {
    return 'unknown';
  }
}

export async function diagnosticPayload(kind: string, fields: Record<string, unknown>): Promise<Record<string, unknown>> {
  return {
    kind,
    app_version: await diagnosticsAppVersion(),
    os: 'linux',
    arch: __TQ_ARCH__,
    ...fields,
  };
}

export async function sendDiagnostics(payload: Record<string, unknown>, endpoint: string = diagnosticsEndpoint): Promise<boolean> {
  if (!endpoint) {
    reportAppError('diagnostics-send', 'no diagnostics endpoint is configured in this build');
    return false;
  }
  try {
    return (await api.sendDiagnosticReport<boolean>(endpoint, payload)) === true;
  } catch (e) {
    reportAppError('diagnostics-send', `send failed: ${errorText(e)}`);
    return false;
  }
}

export async function recordActivation(event: string, detail?: unknown): Promise<void> {
  try {
    await api.recordActivationEvent(event, detail ?? null);
  } catch {
    // The back end refuses names outside its list; that is not the caller's concern.
  }
  void (async () => {
    const settings = await loadSettings();
    if (settings.usagePingOptIn !== true) return;
    await sendDiagnostics(await diagnosticPayload('event', { event, detail: detail ?? null }));
  })().catch(() => {});
}

// Tests start each case from a fresh session.
export function resetReportingSession(): void {
  sentCount = 0;
  sentKeys.clear();
}
