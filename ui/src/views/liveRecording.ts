// The live recording's logic outside the view: what one recording holds, its timers, the
// start, the end-of-meeting sequence and the discard. The view keeps one RecordingData and
// draws from it whenever `changed` is called.
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { reportAppError } from '../lib/reporting';
import { DEFAULT_SETTINGS, loadSettings, type Settings } from '../lib/settings';
import type { CalendarEvent, CaptureHandles, Meeting, RetroCaptureHandles, RetroTrimResult, Slide, StopResult } from '../lib/types';
import { defaultMeetingTitle, nowSecs } from './format';
import { liveText, type DeadInterval, type SegmentMap } from './transcript';

export type Phase = 'starting' | 'recording' | 'transcribing' | 'polishing' | 'saving' | 'failed';

export interface Preroll {
  ms: number;
  gaps: unknown[];
}

export interface RecordingData {
  event: CalendarEvent | null;
  title: string;
  initialTitle: string;
  notes: string;
  startedAt: number;
  micPath: string | null;
  sysPath: string | null;
  sessionId: string | null;
  segments: SegmentMap;
  dead: DeadInterval[];
  finalTranscript: string | null;
  slides: Slide[];
  preroll: Preroll | null;
  prerollKeep: number | null; // null keeps all
}

export function newRecording(event: CalendarEvent | null, now = nowSecs()): RecordingData {
  const title = event?.title ? event.title : defaultMeetingTitle();
  return {
    event,
    title,
    initialTitle: title,
    notes: '',
    startedAt: now,
    micPath: null,
    sysPath: null,
    sessionId: null,
    segments: new Map(),
    dead: [],
    finalTranscript: null,
    slides: [],
    preroll: null,
    prerollKeep: null,
  };
}

export const currentLiveText = (d: RecordingData): string => liveText(d.segments, d.dead);

// ---- timers ----

// Sends the live transcript and title to the session manifest when either changed; a
// failed write is sent again on the next tick.
export class ManifestFlusher {
  lastKey: string | null = null;

  async tick(d: RecordingData, ending: boolean): Promise<void> {
    if (!d.sessionId || ending) return;
    const transcript = currentLiveText(d);
    const title = d.title.trim();
    const key = `${title} ${transcript}`;
    if (key === this.lastKey) return;
    this.lastKey = key;
    try {
      await api.sessionManifestUpdate(d.sessionId, transcript, title || null);
    } catch (e) {
      if (this.lastKey === key) this.lastKey = null;
      reportAppError('session-manifest-flush', `manifest flush failed: ${errorText(e)}`);
    }
  }
}

// Captures a slide at once and then one interval after each capture has finished.
export function startSlideLoop(intervalMs: number, onSlide: (s: Slide) => void): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const run = async () => {
    if (stopped) return;
    try {
      const s = await api.visionCaptureSlide<Slide | null>();
      if (s && !stopped) onSlide({ t_ms: s.t_ms, text: s.text });
    } catch {
      // A missed slide is not worth a word.
    }
    if (!stopped) timer = setTimeout(run, intervalMs);
  };
  void run();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

// ---- start ----

export interface StartConfig {
  slideCapture: boolean;
  slideIntervalMs: number;
  whisperId: string;
  language: string;
}

export async function readStartConfig(): Promise<StartConfig> {
  try {
    const s = await loadSettings();
    return {
      slideCapture: s.slideCaptureEnabled === true,
      slideIntervalMs: Math.max(5, s.slideCaptureIntervalSec) * 1000,
      whisperId: s.whisperId,
      language: s.transcriptionLanguage,
    };
  } catch {
    return { slideCapture: false, slideIntervalMs: 20000, whisperId: '', language: 'auto' };
  }
}

export const FALLBACK_NOTE = 'The buffered pre-roll could not be added, so this recording starts from now.';

export type StartOutcome =
  | { ok: true; handles: CaptureHandles; prerollMs: number; prerollGaps: unknown[]; warning: string | null }
  | { ok: false; error: string };

// Starts capture, from the Duvez-Ureved buffer when an entry is given, falling back once to
// a plain start.
export async function startCapture(cfg: StartConfig, entry: string | null): Promise<StartOutcome> {
  const model = cfg.whisperId || null;
  const language = cfg.language || null;
  let note: string | null = null;
  if (entry) {
    try {
      const h = await api.retroCaptureStart<RetroCaptureHandles>(entry, model, language);
      return { ok: true, handles: h, prerollMs: h.preroll_ms > 0 ? h.preroll_ms : 0, prerollGaps: h.preroll_gaps ?? [], warning: h.warning ?? null };
    } catch (e) {
      reportAppError('retro-capture-start', `splice failed, falling back to plain start: ${errorText(e)}`);
      note = FALLBACK_NOTE;
    }
  }
  try {
    const h = await api.audioStart<CaptureHandles>(model, language);
    const warning = h.warning && note ? `${h.warning} ${note}` : h.warning || note;
    return { ok: true, handles: h, prerollMs: 0, prerollGaps: [], warning: warning ?? null };
  } catch (e) {
    return { ok: false, error: errorText(e) };
  }
}

// A start that answered after its view went away: nothing may record without a view.
export async function stopOrphanedStart(handles: CaptureHandles): Promise<void> {
  await api.audioStop().catch(() => {});
  if (handles.session_id) await api.clearSession(handles.session_id).catch(() => {});
}

export const recordingStatus = (sysPath: string | null | undefined): string =>
  sysPath ? 'Recording locally — both your mic and system audio' : 'Recording locally — mic only';

export const micFailureStatus = (error: string): string =>
  `Could not start the microphone: ${error}. Check the input device in your system's sound settings.`;

// ---- end ----

export interface EndUi {
  phase(p: Phase, status: string): void;
  // The data changed (title, final transcript, started at, pre-roll).
  changed(): void;
}

export interface EndDeps {
  newId: () => string;
  now: () => number;
}

const defaultDeps: EndDeps = { newId: () => crypto.randomUUID(), now: nowSecs };

// The end of a meeting up to and including its by-products. Answers the saved meeting's
// id, or null when the save failed (the view is then in "failed").
export async function endSequence(d: RecordingData, ui: EndUi, deps: EndDeps = defaultDeps): Promise<string | null> {
  ui.phase('transcribing', 'Stopping capture and saving recordings…');
  try {
    const stop = await api.audioStop<StopResult | null>();
    if (stop?.mic_path) d.micPath = stop.mic_path;
    if (stop?.sys_path) d.sysPath = stop.sys_path;
  } catch {
    // The paths of the start stand.
  }

  if (d.preroll && d.prerollKeep !== null && d.prerollKeep < d.preroll.ms && d.micPath) {
    ui.phase('transcribing', 'Trimming pre-roll…');
    try {
      const r = await api.retroTrimPreroll<RetroTrimResult>(d.micPath, d.sysPath, d.sessionId, d.preroll.ms, d.prerollKeep);
      d.startedAt += r.started_at_shift_secs;
      d.prerollKeep = null;
      d.preroll = r.preroll_ms > 0 ? { ms: r.preroll_ms, gaps: [] } : null;
      ui.changed();
    } catch (e) {
      reportAppError('retro-trim-preroll', `trim failed, keeping full pre-roll: ${errorText(e)}`);
    }
  }

  let s: Settings;
  try {
    s = await loadSettings();
  } catch {
    s = { ...DEFAULT_SETTINGS };
  }

  let transcript = '';
  if (d.micPath || d.sysPath) {
    ui.phase(
      'transcribing',
      s.diarizationEnabled && d.sysPath
        ? `Transcribing + identifying speakers with ${s.whisperId}…`
        : `Transcribing with ${s.whisperId} (this may take a minute)…`,
    );
    try {
      transcript = (await api.transcribeRecording<string>(d.micPath, d.sysPath, s.whisperId, s.diarizationEnabled, s.customLlmPath, s.customLlmTemplate, s.transcriptionLanguage)) ?? '';
    } catch (e) {
      transcript = `_(transcription failed: ${errorText(e)})_`;
    }
  }
  const live = currentLiveText(d);
  if ((transcript.trim() === '' || transcript.startsWith('_(transcription failed')) && live !== '') transcript = live;
  d.finalTranscript = transcript;
  ui.changed();
  ui.phase('polishing', 'Polishing notes locally…');

  let notes: string;
  try {
    notes = (await api.enhanceNotes<string>(s.polishPrompt, d.notes, transcript, [], s.llmId, s.customLlmPath, s.customLlmTemplate)) ?? '';
  } catch (e) {
    notes = `_(enhancement failed: ${errorText(e)})_`;
  }

  let title = d.title.trim() === '' ? defaultMeetingTitle() : d.title;
  const polished = notes.startsWith('_(enhancement failed') ? '' : notes;
  if (!d.event && d.title === d.initialTitle && polished.trim() !== '') {
    try {
      const t = ((await api.generateMeetingTitle<string>(polished, s.llmId, s.customLlmPath, s.customLlmTemplate)) ?? '').trim();
      if (t) {
        title = t;
        d.title = t;
        ui.changed();
      }
    } catch {
      // The current title stays.
    }
  }

  ui.phase('saving', 'Saving your meeting…');
  const meeting: Meeting = {
    id: deps.newId(),
    title,
    started_at: d.startedAt,
    ended_at: deps.now(),
    transcript,
    raw_notes: d.notes,
    enhanced_notes: notes,
    linked_event_id: d.event?.id ?? null,
  };
  let saved: Meeting;
  try {
    saved = (await api.saveMeeting<Meeting>(meeting)) ?? meeting;
  } catch (e) {
    ui.phase('failed', `Could not save this meeting: ${errorText(e)}`);
    return null;
  }
  const meetingId = saved.id || meeting.id;
  if (d.sessionId) {
    try {
      await api.clearSession(d.sessionId);
      d.sessionId = null;
    } catch (e) {
      reportAppError('session-clear', `clear after save failed: ${errorText(e)}`);
    }
  }
  api.syncTodosForMeeting(meetingId).catch(() => {});
  await api.netMeterFinalize(meetingId).catch(() => {});

  if (d.slides.length > 0) {
    await api.saveSlides(meetingId, d.slides.map((sl) => ({ meeting_id: meetingId, t_ms: sl.t_ms, text: sl.text }))).catch(() => {});
  }
  await api.saveSpeakerSuggestions(meetingId).catch(() => {});
  await api.saveMeetingSegments(meetingId).catch(() => {});
  await api.saveVisionSummary(meetingId).catch(() => {});
  api.visionStop().catch(() => {});
  return meetingId;
}

// The file names of the recording's tracks: the ids the recordings commands use.
export function recordingIds(d: Pick<RecordingData, 'micPath' | 'sysPath'>): string[] {
  return [d.micPath, d.sysPath].filter((p): p is string => !!p).map((p) => p.slice(p.lastIndexOf('/') + 1));
}

// Discarding deletes what was captured, as the dialog says: stop, end the session, remove
// both tracks.
export async function discardSequence(d: RecordingData): Promise<void> {
  try {
    const stop = await api.audioStop<StopResult | null>();
    if (stop?.mic_path) d.micPath = stop.mic_path;
    if (stop?.sys_path) d.sysPath = stop.sys_path;
  } catch {
    // Capture may never have started.
  }
  if (d.sessionId) {
    const id = d.sessionId;
    d.sessionId = null;
    try {
      await api.clearSession(id);
    } catch (e) {
      reportAppError('session-clear', `clear after discard failed: ${errorText(e)}`);
    }
  }
  const ids = recordingIds(d);
  if (ids.length > 0) await api.deleteRecordings(ids).catch(() => {});
  api.netMeterFinalize(null).catch(() => {});
}
