// The wrapper of every application command: views call these, never a command by name.
// Each member takes positional parameters and sends them under the command's argument keys;
// it answers the command's JSON result or rejects with its error (a text, or {code, message}
// for the Duvez-Ureved commands).
import { invoke } from './ipc';

export interface ExportReceiptRequest {
  meetingId: string;
  doc: unknown;
  includeAudio: boolean;
  clipStartMs?: number | null;
  clipEndMs?: number | null;
  suggestedFilename?: string | null;
}

export const api = {
  // Recording
  audioStart: <T = unknown>(whisperId?: string | null, language?: string | null) =>
    invoke<T>('audio_start', { whisperId: whisperId ?? null, language: language ?? null }),
  audioStop: <T = unknown>() => invoke<T>('audio_stop', {}),
  sessionManifestUpdate: <T = unknown>(sessionId: string, transcript: string, titleHint?: string | null) =>
    invoke<T>('session_manifest_update', { sessionId, transcript, titleHint: titleHint ?? null }),
  listOrphanSessions: <T = unknown>() => invoke<T>('list_orphan_sessions', {}),
  clearSession: <T = unknown>(sessionId: string) => invoke<T>('clear_session', { sessionId }),
  finalizeSessionFromDisk: <T = unknown>(sessionId: string, whisperModelId: string, diarize: boolean, language: string | null, llmModelId: string | null, enhanceSystemPrompt: string | null) =>
    invoke<T>('finalize_session_from_disk', { sessionId, whisperModelId, diarize, language, llmModelId, enhanceSystemPrompt }),
  transcribeRecording: <T = unknown>(micPath: string | null, sysPath: string | null, modelId: string, diarize: boolean, customModelPath: string | null, customModelTemplate: string | null, language: string) =>
    invoke<T>('transcribe_recording', { micPath, sysPath, modelId, diarize, customModelPath, customModelTemplate, language }),
  requestPermissions: <T = unknown>() => invoke<T>('request_permissions', {}),
  listRecordings: <T = unknown>() => invoke<T>('list_recordings', {}),
  deleteRecordings: <T = unknown>(ids: string[]) => invoke<T>('delete_recordings', { ids }),
  // Meetings
  listMeetings: <T = unknown>() => invoke<T>('list_meetings', {}),
  getMeeting: <T = unknown>(id: string) => invoke<T>('get_meeting', { id }),
  saveMeeting: <T = unknown>(meeting: unknown) => invoke<T>('save_meeting', { meeting }),
  deleteMeeting: <T = unknown>(id: string) => invoke<T>('delete_meeting', { id }),
  saveSlides: <T = unknown>(meetingId: string, slides: unknown[]) =>
    invoke<T>('save_slides', { meetingId, slides }),
  getSlides: <T = unknown>(meetingId: string) => invoke<T>('get_slides', { meetingId }),
  saveVisionSummary: <T = unknown>(meetingId: string) => invoke<T>('save_vision_summary', { meetingId }),
  saveMeetingSegments: <T = unknown>(meetingId: string) => invoke<T>('save_meeting_segments', { meetingId }),
  meetingInviteeNames: <T = unknown>(meetingId: string) => invoke<T>('meeting_invitee_names', { meetingId }),
  // Search
  searchMeetings: <T = unknown>(query: string) => invoke<T>('search_meetings', { query }),
  askMeetings: <T = unknown>(question: string) => invoke<T>('ask_meetings', { question }),
  // Speakers
  saveSpeakerSuggestions: <T = unknown>(meetingId: string) =>
    invoke<T>('save_speaker_suggestions', { meetingId }),
  getSpeakerSuggestions: <T = unknown>(meetingId: string) =>
    invoke<T>('get_speaker_suggestions', { meetingId }),
  dismissSpeakerSuggestion: <T = unknown>(meetingId: string, speaker: string) =>
    invoke<T>('dismiss_speaker_suggestion', { meetingId, speaker }),
  getSpeakerResolveData: <T = unknown>(meetingId: string) =>
    invoke<T>('get_speaker_resolve_data', { meetingId }),
  confirmSpeakerName: <T = unknown>(meetingId: string, speaker: string, name: string) =>
    invoke<T>('confirm_speaker_name', { meetingId, speaker, name }),
  matchSpeakerProfiles: <T = unknown>() => invoke<T>('match_speaker_profiles', {}),
  ownerVoiceStatus: <T = unknown>() => invoke<T>('owner_voice_status', {}),
  enrollOwnerVoice: <T = unknown>() => invoke<T>('enroll_owner_voice', {}),
  deleteOwnerVoice: <T = unknown>() => invoke<T>('delete_owner_voice', {}),
  listSpeakerProfiles: <T = unknown>() => invoke<T>('list_speaker_profiles', {}),
  enrollSpeakerProfile: <T = unknown>(speaker: string, name: string) =>
    invoke<T>('enroll_speaker_profile', { speaker, name }),
  deleteSpeakerProfile: <T = unknown>(id: string) => invoke<T>('delete_speaker_profile', { id }),
  // Receipts
  getReceiptContext: <T = unknown>(meetingId: string) => invoke<T>('get_receipt_context', { meetingId }),
  renderReceiptClip: <T = unknown>(meetingId: string, startMs: number, endMs: number) =>
    invoke<T>('render_receipt_clip', { meetingId, startMs, endMs }),
  exportReceipt: <T = unknown>(request: ExportReceiptRequest) =>
    invoke<T>('export_receipt', {
      meetingId: request.meetingId,
      doc: request.doc,
      includeAudio: request.includeAudio,
      clipStartMs: request.clipStartMs,
      clipEndMs: request.clipEndMs,
      suggestedFilename: request.suggestedFilename,
    }),
  receiptText: <T = unknown>(doc: unknown, hasAudio: boolean) => invoke<T>('receipt_text', { doc, hasAudio }),
  // Models
  transcriberState: <T = unknown>() => invoke<T>('transcriber_state', {}),
  transcriberPrepare: <T = unknown>(modelId: string) => invoke<T>('transcriber_prepare', { modelId }),
  llmState: <T = unknown>() => invoke<T>('llm_state', {}),
  llmPrepare: <T = unknown>(modelId: string) => invoke<T>('llm_prepare', { modelId }),
  llmPrepareCustom: <T = unknown>(path: string, template: string) =>
    invoke<T>('llm_prepare_custom', { path, template }),
  diarizerState: <T = unknown>() => invoke<T>('diarizer_state', {}),
  diarizerPrepare: <T = unknown>() => invoke<T>('diarizer_prepare', {}),
  listInstalledModels: <T = unknown>() => invoke<T>('list_installed_models', {}),
  uninstallModel: <T = unknown>(kind: string, modelId: string) =>
    invoke<T>('uninstall_model', { kind, modelId }),
  downloadCancel: <T = unknown>(kind: string, modelId: string) =>
    invoke<T>('download_cancel', { kind, modelId }),
  listActiveDownloads: <T = unknown>() => invoke<T>('list_active_downloads', {}),
  // Notes
  enhanceNotes: <T = unknown>(systemPrompt: string, notes: string, transcript: string, attendees: unknown[], modelId: string, customModelPath: string | null, customModelTemplate: string | null) =>
    invoke<T>('enhance_notes', { systemPrompt, notes, transcript, attendees, modelId, customModelPath, customModelTemplate }),
  generateMeetingTitle: <T = unknown>(notes: string, modelId: string, customModelPath: string | null, customModelTemplate: string | null) =>
    invoke<T>('generate_meeting_title', { notes, modelId, customModelPath, customModelTemplate }),
  // To-dos
  syncTodosForMeeting: <T = unknown>(meetingId: string) => invoke<T>('sync_todos_for_meeting', { meetingId }),
  backfillTodos: <T = unknown>() => invoke<T>('backfill_todos', {}),
  listTodos: <T = unknown>(ownerAliases: string[]) => invoke<T>('list_todos', { ownerAliases }),
  setTodoDone: <T = unknown>(id: string, done: boolean) => invoke<T>('set_todo_done', { id, done }),
  // Vision
  // The slide timer sends no query at all.
  visionCaptureSlide: <T = unknown>(query?: string) =>
    invoke<T>('vision_capture_slide', query === undefined ? {} : { query }),
  visionSlideObservations: <T = unknown>() => invoke<T>('vision_slide_observations', {}),
  visionStop: <T = unknown>() => invoke<T>('vision_stop', {}),
  // Calendar
  calendarConnect: <T = unknown>(provider: string = 'google') => invoke<T>('calendar_connect', { provider }),
  calendarListAccounts: <T = unknown>() => invoke<T>('calendar_list_accounts', {}),
  calendarSetSelected: <T = unknown>(calendarIds: string[]) =>
    invoke<T>('calendar_set_selected', { calendarIds }),
  calendarUpcoming: <T = unknown>(withinMinutes: number = 60) => invoke<T>('calendar_upcoming', { withinMinutes }),
  calendarDisconnect: <T = unknown>(provider: string, email: string) =>
    invoke<T>('calendar_disconnect', { provider, email }),
  // App and window
  systemRamGB: <T = unknown>() => invoke<T>('system_ram_gb', {}),
  diskFreeBytes: <T = unknown>() => invoke<T>('disk_free_bytes', {}),
  openExternal: <T = unknown>(url: string) => invoke<T>('open_external', { url }),
  revealInFinder: <T = unknown>(path: string) => invoke<T>('reveal_in_finder', { path }),
  menuBarCloseNow: <T = unknown>() => invoke<T>('menu_bar_close_now', {}),
  menuBarEducationAck: <T = unknown>(quit: boolean) => invoke<T>('menu_bar_education_ack', { quit }),
  autostartIsEnabled: <T = unknown>() => invoke<T>('autostart_is_enabled', {}),
  autostartSet: <T = unknown>(enabled: boolean) => invoke<T>('autostart_set', { enabled }),
  relaunchApp: <T = unknown>() => invoke<T>('relaunch_app', {}),
  // Follow-ups
  followUpRecipients: <T = unknown>(meetingId: string) => invoke<T>('follow_up_recipients', { meetingId }),
  followUpDraft: <T = unknown>(meetingId: string, recipients: unknown[], modelId: string | null, customModelPath: string | null, customModelTemplate: string | null) =>
    invoke<T>('follow_up_draft', { meetingId, recipients, modelId, customModelPath, customModelTemplate }),
  followUpOpen: <T = unknown>(to: unknown[], subject: string, body: string) =>
    invoke<T>('follow_up_open', { to, subject, body }),
  followUpOpenSettings: <T = unknown>() => invoke<T>('follow_up_open_settings', {}),
  // Dictionary
  dictionaryList: <T = unknown>() => invoke<T>('dictionary_list', {}),
  dictionaryAdd: <T = unknown>(term: string) => invoke<T>('dictionary_add', { term }),
  dictionaryRemove: <T = unknown>(id: string) => invoke<T>('dictionary_remove', { id }),
  dictionarySetEnabled: <T = unknown>(id: string, enabled: boolean) =>
    invoke<T>('dictionary_set_enabled', { id, enabled }),
  dictionarySetPinned: <T = unknown>(id: string, pinned: boolean) =>
    invoke<T>('dictionary_set_pinned', { id, pinned }),
  dictionarySetSourceEnabled: <T = unknown>(source: string, enabled: boolean) =>
    invoke<T>('dictionary_set_source_enabled', { source, enabled }),
  dictionaryRemoveAll: <T = unknown>() => invoke<T>('dictionary_remove_all', {}),
  dictionaryRestore: <T = unknown>(terms: unknown[]) => invoke<T>('dictionary_restore', { terms }),
  dictionaryScanContacts: <T = unknown>() => invoke<T>('dictionary_scan_contacts', {}),
  dictionaryScanCalendar: <T = unknown>() => invoke<T>('dictionary_scan_calendar', {}),
  dictionaryRefresh: <T = unknown>() => invoke<T>('dictionary_refresh', {}),
  dictionaryPeopleNames: <T = unknown>() => invoke<T>('dictionary_people_names', {}),
  dictionaryBiasStatus: <T = unknown>() => invoke<T>('dictionary_bias_status', {}),
  dictionaryOpenContactsSettings: <T = unknown>() => invoke<T>('dictionary_open_contacts_settings', {}),
  // Meeting watcher
  watcherAxTrusted: <T = unknown>() => invoke<T>('watcher_ax_trusted', {}),
  watcherAxPrompt: <T = unknown>() => invoke<T>('watcher_ax_prompt', {}),
  watcherOpenAccessibilitySettings: <T = unknown>() => invoke<T>('watcher_open_accessibility_settings', {}),
  watcherSetEnabled: <T = unknown>(enabled: boolean) => invoke<T>('watcher_set_enabled', { enabled }),
  watcherStatus: <T = unknown>() => invoke<T>('watcher_status', {}),
  // Dezo Dovid
  muteGuardStatus: <T = unknown>() => invoke<T>('mute_guard_status', {}),
  muteGuardSetEnabled: <T = unknown>(enabled: boolean) => invoke<T>('mute_guard_set_enabled', { enabled }),
  muteGuardSnooze: <T = unknown>() => invoke<T>('mute_guard_snooze', {}),
  muteGuardNotMe: <T = unknown>() => invoke<T>('mute_guard_not_me', {}),
  muteGuardNotificationState: <T = unknown>() => invoke<T>('mute_guard_notification_state', {}),
  muteGuardRequestNotification: <T = unknown>() => invoke<T>('mute_guard_request_notification', {}),
  muteGuardOpenNotificationSettings: <T = unknown>() =>
    invoke<T>('mute_guard_open_notification_settings', {}),
  // Duvez-Ureved
  retroArm: <T = unknown>(bufferMin: number, hotkey?: string | null) =>
    invoke<T>('retro_arm', { bufferMin, hotkey: hotkey ?? null }),
  retroDisarm: <T = unknown>() => invoke<T>('retro_disarm', {}),
  retroStatus: <T = unknown>() => invoke<T>('retro_status', {}),
  retroSetHotkey: <T = unknown>(hotkey: string) => invoke<T>('retro_set_hotkey', { hotkey }),
  retroCaptureStart: <T = unknown>(entry: unknown, whisperId?: string | null, language?: string | null) =>
    invoke<T>('retro_capture_start', { whisperId: whisperId ?? null, language: language ?? null, entry }),
  retroTrimPreroll: <T = unknown>(micPath: string, sysPath: string | null, sessionId: string | null, prerollMs: number, keepMs: number) =>
    invoke<T>('retro_trim_preroll', { micPath, sysPath, sessionId, prerollMs, keepMs }),
  // Diagnostics and network meter
  recordAppError: <T = unknown>(source: string, message: string) =>
    invoke<T>('record_app_error', { source, message }),
  recordActivationEvent: <T = unknown>(event: string, detail?: unknown) =>
    invoke<T>('record_activation_event', { event, detail: detail ?? null }),
  sendDiagnosticReport: <T = unknown>(url: string, payload: unknown) =>
    invoke<T>('send_diagnostic_report', { url, payload }),
  diagnosticsSummary: <T = unknown>() => invoke<T>('diagnostics_summary', {}),
  diagnosticsLogTail: <T = unknown>(lines: number) => invoke<T>('diagnostics_log_tail', { lines }),
  archivePendingCrash: <T = unknown>(file: string) => invoke<T>('archive_pending_crash', { file }),
  revealDiagnosticsLog: <T = unknown>() => invoke<T>('reveal_diagnostics_log', {}),
  netMeterStatus: <T = unknown>() => invoke<T>('net_meter_status', {}),
  netMeterFinalize: <T = unknown>(meetingId: string | null) => invoke<T>('net_meter_finalize', { meetingId }),
  netMeterReport: <T = unknown>(meetingId: string) => invoke<T>('net_meter_report', { meetingId }),
  netMeterHistory: <T = unknown>() => invoke<T>('net_meter_history', {}),
  netMeterClearHistory: <T = unknown>() => invoke<T>('net_meter_clear_history', {}),
  netNoteWebview: <T = unknown>(purpose: string, host: string, sent?: number | null, recv?: number | null) =>
    invoke<T>('net_note_webview', { purpose, host, sent: sent ?? null, recv: recv ?? null }),
} as const;

export type Api = typeof api;
