// The back end's answer records and event payloads, with their fields as sent (snake_case).

export interface Meeting {
  id: string;
  title: string;
  started_at: number;
  ended_at: number;
  transcript: string;
  raw_notes: string;
  enhanced_notes: string;
  linked_event_id: string | null;
}

export interface CalendarEvent {
  id: string;
  title: string;
  start_ms?: number | null;
  end_ms?: number | null;
  [key: string]: unknown;
}

export interface CaptureHandles {
  mic_path: string;
  sys_path?: string | null;
  warning?: string | null;
  session_id: string;
}

export interface GapMarker {
  [key: string]: unknown;
}

export interface RetroCaptureHandles extends CaptureHandles {
  preroll_ms: number;
  preroll_gaps: GapMarker[];
}

export interface StopResult {
  mic_path: string | null;
  sys_path: string | null;
}

export interface RetroTrimResult {
  preroll_ms: number;
  started_at_shift_secs: number;
}

export interface CodedError {
  code: string;
  message: string;
}

export interface RetroStatus {
  hotkey_active?: boolean;
  hotkey_error?: CodedError | null;
  [key: string]: unknown;
}

export interface Segment {
  start_ms: number;
  end_ms: number;
  text: string;
  label: string;
}

export interface PartialPayload {
  track: string;
  segments: Segment[];
}

export interface WatchdogPayload {
  state: 'waiting' | 'lost' | 'ok' | 'idle' | 'ended' | string;
}

export interface SysAudioHealthPayload {
  state: 'restarting' | 'recovered' | 'dead' | string;
  dead_for_ms: number;
  attempt: number;
}

export interface VisionStatusPayload {
  state: string;
  window_app?: string | null;
  detail?: string | null;
}

export interface MuteGuardStatus {
  armed: boolean;
  reason?: string | null;
  arm_block?: string | null;
  snoozed: boolean;
  not_me_count: number;
}

export interface MuteGuardAlert {
  kind: 'muted_talk' | 'unmuted_noise' | string;
  app_name?: string | null;
}

export interface WatcherStatusPayload {
  app_name?: string | null;
  [key: string]: unknown;
}

export interface Slide {
  t_ms: number;
  text: string;
}

export interface OrphanSession {
  session_id: string;
  title_hint: string;
  started_at: number;
  audio_secs: number | null;
}

export interface PendingCrash {
  file: string;
  content: string;
}

export interface DiagnosticsSummary {
  log_path: string;
  recent_errors: unknown[];
  pending_crash: PendingCrash | null;
  app_version: string;
}

export interface RetroNoticePayload {
  kind: string;
  message: string;
}

export interface RetroCaptureRequest {
  entry?: string | null;
}

export interface LedgerRow {
  ts_ms: number;
  purpose: string;
  host: string;
  sent: number | null;
  recv: number | null;
  in_flight: boolean;
}

export interface NetMeterStatus {
  available: boolean;
  session_active: boolean;
  offline: boolean;
  connections: number;
  unexplained: number;
  rows: LedgerRow[];
  open_remote_now: number;
  last_error: string | null;
}

export interface NetHistory {
  rows: LedgerRow[];
  sessions: unknown[];
}

export interface RecordingFile {
  id: string;
  kind: string;
  size_bytes: number;
  modified_ms: number;
  meeting_id: string | null;
  meeting_title: string | null;
}
