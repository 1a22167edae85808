// One saved meeting: its notes, transcript, slides and network activity; rename,
// regenerate and delete. Every change goes back through the store and the page shows
// what the store answered.
import { ArrowLeft, ChevronDown, ChevronUp, Pencil, RefreshCw, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { loadSettings, saveSettings } from '../lib/settings';
import type { LedgerRow, Meeting } from '../lib/types';
import { formatClock, plural } from './format';
import { FollowUpButton } from './FollowUp';
import { NotesMarkdown } from './NotesMarkdown';
import { ConnectionLedgerTable, recordMeterOpened } from './PrivacyMeter';
import { parseTranscriptLines, selectionToLines, stripDecorations } from './receipt';
import { ReceiptDialog, type ReceiptContext } from './ReceiptDialog';
import { regenerationFailure } from './regenerate';
import { SpeakerNamingPanel, SpeakersTab, type SpeakerResolveEntry } from './SpeakerNaming';
import { TranscriptText } from './TranscriptText';
import { btn } from './ui';

export interface StoredSlide {
  meeting_id: string;
  t_ms: number;
  text: string;
}

export interface StoredSuggestion {
  speaker: string;
  name: string;
  confidence?: number | null;
  source?: string | null;
  support?: number | null;
  auto_applied: boolean;
}

// The numbered labels of a transcript's timed lines, in order of first appearance.
export function diarizedLabels(transcript: string): string[] {
  const out: string[] = [];
  for (const line of transcript.split('\n')) {
    const m = /^\[[^\]]+\]\s*(Speaker [A-Z0-9]+):/.exec(line);
    if (m && !out.includes(m[1])) out.push(m[1]);
  }
  return out;
}

export interface SessionReport {
  meeting_id: string | null;
  available: boolean;
  connections: number;
  unexplained: number;
  rows: LedgerRow[];
}

type Tab = 'notes' | 'transcript' | 'slides' | 'speakers';

export interface MeetingPageProps {
  meetingId: string;
  receiptSeed?: string | null;
  onBack: () => void;
  onDeleted: () => void;
  onUpdated: (m: Meeting) => void;
}

interface Loaded {
  meeting: Meeting | null;
  slides: StoredSlide[];
  suggestions: StoredSuggestion[];
  report: SessionReport | null;
  resolve: SpeakerResolveEntry[];
  voiceprints: Set<string>;
  context: ReceiptContext | null;
  contextAnswered: boolean;
}

export function ReceiptSavedToast({ path, onClose }: { path: string; onClose: () => void }) {
  useEffect(() => {
    const t = setTimeout(onClose, 8000);
    return () => clearTimeout(t);
  }, [path, onClose]);
  return (
    <div role="status" className="animate-fade-in fixed bottom-6 left-[calc(50%+120px)] z-40 flex -translate-x-1/2 items-center gap-3 rounded-xl bg-neutral-900 px-4 py-2.5 text-13 text-white shadow-modal dark:border dark:border-white/15 dark:bg-surface-dark-sunken" data-testid="receipt-toast">
      <span>Receipt saved.</span>
      <button
        type="button"
        className="rounded-md px-2 py-1 text-12.5 font-medium text-emerald-300 hover:bg-white/10 focus-visible:bg-white/10"
        onClick={() => {
          api.revealInFinder(path).catch(() => {});
          onClose();
        }}
      >
        Show in folder
      </button>
    </div>
  );
}

const ok = <T,>(p: Promise<T>, fallback: T): Promise<T> => p.catch(() => fallback);

export function MeetingTitleEditor({ title, onCommit }: { title: string; onCommit: (t: string) => Promise<boolean> }) {
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(title);
  const input = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    if (!editing) setValue(title);
  }, [title, editing]);
  useEffect(() => {
    if (editing) input.current?.select();
  }, [editing]);
  const commit = async () => {
    if (done.current) return;
    done.current = true;
    setEditing(false);
    const t = value.trim();
    if (t === '' || t === title) {
      setValue(title);
      return;
    }
    if (!(await onCommit(t))) setValue(title);
  };
  if (editing)
    return (
      <input
        ref={input}
        aria-label="Meeting title"
        className="-mx-2 h-11 w-full rounded-lg border border-border bg-surface-raised px-2 text-22 font-semibold tracking-tight dark:border-border-dark dark:bg-surface-dark-raised"
        value={value}
        onChange={(e) => setValue(e.target.value)}
        onBlur={() => void commit()}
        onKeyDown={(e) => {
          if (e.key === 'Enter') void commit();
          if (e.key === 'Escape') {
            done.current = true;
            setValue(title);
            setEditing(false);
          }
        }}
      />
    );
  return (
    <h1 className="min-w-0">
      <button
        type="button"
        title="Rename this meeting"
        onClick={() => {
          done.current = false;
          setEditing(true);
        }}
        className="group -mx-2 flex max-w-full items-center gap-2 rounded-lg px-2 py-1 text-left text-22 font-semibold tracking-tight hover:bg-black/[0.04] focus-visible:bg-black/[0.04] dark:hover:bg-white/5 dark:focus-visible:bg-white/5"
      >
        <span className="min-w-0 break-words">{value || 'Untitled'}</span>
        <Pencil size={15} aria-hidden="true" className="shrink-0 text-neutral-400 opacity-0 group-hover:opacity-100 group-focus-visible:opacity-100" />
      </button>
    </h1>
  );
}

export function SlidesTab({ slides }: { slides: StoredSlide[] }) {
  if (slides.length === 0) return <p className="text-13 text-neutral-500 dark:text-neutral-400">No slides were captured for this meeting.</p>;
  return (
    <div>
      <p className="mb-4 text-12.5 text-neutral-500 dark:text-neutral-400">Text read from shared slides during the meeting, captured on-device. Timestamps are relative to the start of recording.</p>
      <ol className="space-y-3">
        {slides.map((s, i) => (
          <li key={i} className="flex gap-4 border-t border-border pt-3 first:border-t-0 first:pt-0 dark:border-border-dark">
            <span className="w-14 shrink-0 text-12 tabular-nums text-neutral-500">{formatClock(Math.floor(s.t_ms / 1000))}</span>
            <pre className="min-w-0 flex-1 whitespace-pre-wrap break-words font-sans text-13 leading-6">{s.text}</pre>
          </li>
        ))}
      </ol>
    </div>
  );
}

export function networkSummary(r: SessionReport): { text: string; tone: 'plain' | 'amber' | 'accent' }[] {
  if (!r.available) return [{ text: 'Meter unavailable', tone: 'plain' }];
  if (r.connections === 0) return [{ text: 'No network connections during this meeting', tone: 'plain' }];
  return [
    { text: `${plural(r.connections, 'connection')}, `, tone: 'plain' },
    r.unexplained > 0 ? { text: `${r.unexplained} unexplained`, tone: 'amber' } : { text: 'all explained', tone: 'accent' },
  ];
}

export function NetworkActivityCard({ report }: { report: SessionReport }) {
  const [open, setOpen] = useState(false);
  const opened = useRef(false);
  const tones = { plain: '', amber: 'text-amber-700 dark:text-amber-300', accent: 'text-accent' };
  return (
    <section className="rounded-xl border border-border bg-surface-raised dark:border-border-dark dark:bg-surface-dark-raised" data-testid="network-card">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => {
          if (!opened.current) {
            opened.current = true;
            recordMeterOpened('note');
          }
          setOpen((v) => !v);
        }}
        className="flex w-full items-center gap-3 rounded-xl px-4 py-3 text-left text-13 hover:bg-black/[0.03] focus-visible:bg-black/[0.03] dark:hover:bg-white/5 dark:focus-visible:bg-white/5"
      >
        <span className="font-medium">Network activity</span>
        <span className="min-w-0 flex-1 truncate text-neutral-500 dark:text-neutral-400">
          {networkSummary(report).map((p, i) => (
            <span key={i} className={tones[p.tone]}>
              {p.text}
            </span>
          ))}
        </span>
        <span className="inline-flex items-center gap-1 text-12 text-neutral-500">
          {open ? 'Hide' : 'Show'} {open ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
        </span>
      </button>
      {open && (
        <div className="border-t border-border p-4 dark:border-border-dark">
          {report.available ? (
            <ConnectionLedgerTable rows={report.rows} emptyText="No network activity during this meeting. Recording, transcription, and notes all ran on this computer." />
          ) : (
            <p className="text-12.5 text-neutral-600 dark:text-neutral-300">
              Meter unavailable. Tarnquill could not read network accounting from the system during part of this meeting. This did not affect recording, and no reading is shown rather than an unverified 0.
            </p>
          )}
        </div>
      )}
    </section>
  );
}

export function MeetingPage({ meetingId, receiptSeed, onBack, onDeleted, onUpdated }: MeetingPageProps) {
  const [data, setData] = useState<Loaded>({ meeting: null, slides: [], suggestions: [], report: null, resolve: [], voiceprints: new Set(), context: null, contextAnswered: false });
  const [selection, setSelection] = useState<{ startIdx: number; endIdx: number } | null>(null);
  const [receipt, setReceipt] = useState<{ startIdx: number; endIdx: number; entry: 'selection' | 'search' } | null>(null);
  const [savedPath, setSavedPath] = useState<string | null>(null);
  const seedUsed = useRef(false);
  const [peopleNames, setPeopleNames] = useState<string[]>([]);
  const [eduPending, setEduPending] = useState(false);
  const eduSeen = useRef(false);
  const [tab, setTab] = useState<Tab>('notes');
  const [regen, setRegen] = useState<{ state: 'idle' | 'working' | 'error'; error?: string }>({ state: 'idle' });
  const current = useRef(meetingId);
  current.current = meetingId;

  const load = useCallback(() => {
    const id = meetingId;
    // All at once; an answer for a meeting no longer shown is dropped.
    const meeting = api.getMeeting<Meeting | null>(id);
    const slides = ok(api.getSlides<StoredSlide[]>(id), []);
    const profiles = ok(api.matchSpeakerProfiles<{ speaker: string }[]>(), []);
    const suggestions = ok(api.getSpeakerSuggestions<StoredSuggestion[]>(id), []);
    const resolve = ok(api.getSpeakerResolveData<SpeakerResolveEntry[]>(id), []);
    const context = ok(api.getReceiptContext<ReceiptContext | null>(id), null);
    const report = ok(api.netMeterReport<SessionReport | null>(id), null);
    const keep = <T,>(p: Promise<T>, apply: (v: T) => void) =>
      void p.then((v) => {
        if (current.current === id) apply(v);
      });
    keep(meeting, (m) => m && setData((d) => ({ ...d, meeting: m })));
    keep(slides, (s) => setData((d) => ({ ...d, slides: Array.isArray(s) ? s : [] })));
    keep(suggestions, (s) => setData((d) => ({ ...d, suggestions: Array.isArray(s) ? s : [] })));
    keep(report, (r) => setData((d) => ({ ...d, report: r ?? null })));
    keep(profiles, (p) => setData((d) => ({ ...d, voiceprints: new Set((Array.isArray(p) ? p : []).map((x) => x.speaker)) })));
    keep(resolve, (r) => setData((d) => ({ ...d, resolve: Array.isArray(r) ? r : [] })));
    keep(context, (c) => setData((d) => ({ ...d, context: c ?? null, contextAnswered: true })));
  }, [meetingId]);

  useEffect(() => {
    setRegen({ state: 'idle' });
    setSelection(null);
    setData((d) => ({ ...d, contextAnswered: false }));
    load();
  }, [load]);

  // The receipt seed of a search hit: once, after the meeting and its receipt context.
  useEffect(() => {
    const m = data.meeting;
    if (seedUsed.current || !receiptSeed || !m || m.id !== meetingId || !data.contextAnswered) return;
    seedUsed.current = true;
    const lines = parseTranscriptLines(m.transcript, data.context?.segments ?? null);
    const want = receiptSeed.toLowerCase();
    const hit = lines.find((l) => l.raw.toLowerCase().includes(want));
    setTab('transcript');
    if (hit) setReceipt({ startIdx: hit.idx, endIdx: hit.idx, entry: 'search' });
  }, [receiptSeed, data.meeting, data.contextAnswered, data.context, meetingId]);
  const closeToast = useCallback(() => setSavedPath(null), []);

  useEffect(() => {
    api
      .dictionaryPeopleNames<string[]>()
      .then((n) => setPeopleNames(Array.isArray(n) ? n : []))
      .catch(() => {});
  }, []);

  // The education card: saved as seen once per sighting, also when the page moves on.
  const eduSave = useCallback(() => {
    if (!eduSeen.current) return;
    eduSeen.current = false;
    saveSettings({ educatedResolveCard: true }).catch(() => {});
  }, []);
  useEffect(() => {
    let live = true;
    loadSettings()
      .then((s) => live && setEduPending(!s.educatedResolveCard))
      .catch(() => {});
    return () => {
      live = false;
      eduSave();
    };
  }, [meetingId, eduSave]);
  const eduShown = eduPending && data.resolve.length > 0;
  useEffect(() => {
    if (eduShown) eduSeen.current = true;
  }, [eduShown]);
  const eduDismiss = () => {
    setEduPending(false);
    eduSave();
  };

  // The previous meeting stays on screen while the next one loads.
  const m = data.meeting;
  if (!m) return <div className="flex h-full items-center justify-center text-13 text-neutral-500 dark:text-neutral-400" data-view="past">Loading meeting…</div>;

  const rename = async (title: string) => {
    try {
      const saved = await api.saveMeeting<Meeting>({ ...m, title });
      setData((d) => ({ ...d, meeting: saved }));
      onUpdated(saved);
      return true;
    } catch {
      return false;
    }
  };

  const regenerate = async () => {
    setRegen({ state: 'working' });
    try {
      const s = await loadSettings();
      const attendees = await api.meetingInviteeNames<string[]>(m.id).catch(() => []);
      const notes = (await api.enhanceNotes<string>(s.polishPrompt, m.raw_notes, m.transcript, attendees ?? [], s.llmId, s.customLlmPath, s.customLlmTemplate)) ?? '';
      const failed = regenerationFailure(notes, m.raw_notes);
      if (failed !== null) {
        setRegen({ state: 'error', error: failed });
        return;
      }
      const saved = await api.saveMeeting<Meeting>({ ...m, enhanced_notes: notes });
      if (current.current === saved.id) setData((d) => ({ ...d, meeting: saved }));
      onUpdated(saved);
      setRegen({ state: 'idle' });
    } catch (e) {
      setRegen({ state: 'error', error: e instanceof Error ? `Error: ${e.message}` : errorText(e) });
    }
  };

  const remove = async () => {
    await api.deleteMeeting(m.id);
    onDeleted();
  };

  const confirmedNames = data.resolve.filter((e) => e.confirmed).map((e) => e.speaker);
  const autoApplied = data.suggestions.filter((x) => x.auto_applied && !confirmedNames.includes(x.name));
  const pendingBy: Record<string, StoredSuggestion> = {};
  for (const x of data.suggestions) if (!x.auto_applied) pendingBy[x.speaker] = x;
  const pending: Record<string, string> = Object.fromEntries(Object.entries(pendingBy).map(([k, v]) => [k, v.name]));
  const confidence: Record<string, number> = {};
  for (const x of autoApplied) if (typeof x.confidence === 'number') confidence[x.name] = x.confidence;
  const diarized = diarizedLabels(m.transcript);
  const hasSpeakers = diarized.length > 0 || autoApplied.length > 0 || Object.keys(pendingBy).length > 0 || confirmedNames.length > 0;
  const lines = parseTranscriptLines(m.transcript, data.context?.segments ?? null);
  const onMouseUp = () => {
    const text = window.getSelection()?.toString() ?? '';
    setSelection(selectionToLines(stripDecorations(text), lines));
  };
  const dismiss = (label: string) => {
    setData((d) => ({ ...d, suggestions: d.suggestions.filter((x) => x.auto_applied || x.speaker !== label) }));
    api.dismissSpeakerSuggestion(m.id, label).catch(() => {});
  };
  const tabs: { id: Tab; label: string }[] = [
    { id: 'notes', label: 'Notes' },
    { id: 'transcript', label: 'Transcript' },
    ...(data.slides.length > 0 ? [{ id: 'slides' as Tab, label: `Slides ${data.slides.length}` }] : []),
    ...(hasSpeakers ? [{ id: 'speakers' as Tab, label: 'Speakers' }] : []),
  ];
  const working = regen.state === 'working';
  const started = new Date(m.started_at * 1000).toLocaleString();

  return (
    <div className="mx-auto max-w-[760px] px-8 pb-12 pt-6" data-view="past" data-meeting={m.id}>
      <div className="mb-5 flex items-center justify-between gap-3">
        <button type="button" className={btn.ghost} onClick={onBack}>
          <ArrowLeft size={14} aria-hidden="true" /> Back
        </button>
        <div className="flex items-center gap-2">
          <FollowUpButton meeting={m} />
          <button
            type="button"
            className={btn.secondary}
            disabled={working}
            onClick={() => void regenerate()}
            title={working ? "Re-running the local model over this meeting's transcript" : 'Re-run the notes from the transcript using confirmed speaker names and the calendar attendees'}
          >
            <RefreshCw size={14} aria-hidden="true" className={working ? 'animate-spin' : ''} />
            {working ? 'Regenerating…' : 'Regenerate notes'}
          </button>
          <button type="button" className={`${btn.secondary} hover:text-red-700 focus-visible:text-red-700`} onClick={() => void remove()}>
            <Trash2 size={14} aria-hidden="true" /> Delete
          </button>
        </div>
      </div>

      {regen.state === 'error' && (
        <div role="alert" className="animate-fade-in mb-5 rounded-xl border border-amber-500/30 bg-amber-500/10 p-4 text-13 text-amber-900 dark:text-amber-100" data-testid="regen-banner">
          <p className="font-semibold">Could not regenerate these notes.</p>
          <p className="mt-1">Your existing notes are unchanged and still below. {regen.error}</p>
          <button type="button" className={`${btn.secondary} mt-3`} onClick={() => void regenerate()}>
            Try again
          </button>
        </div>
      )}

      <MeetingTitleEditor title={m.title} onCommit={rename} />
      <p className="mt-1 text-12.5 text-neutral-500 dark:text-neutral-400">
        {started} · {formatClock(Math.max(0, m.ended_at - m.started_at))} long
      </p>

      {eduShown && (
        <div className="animate-fade-in mt-6 flex items-start gap-3 rounded-xl border border-accent/25 bg-accent/[0.07] p-4 text-13 leading-5" data-testid="education-card">
          <p className="flex-1">Confirm a name once and Tarnquill labels that voice automatically in future meetings. Suggestions are always questions, never conclusions.</p>
          <button type="button" title="Dismiss" aria-label="Dismiss" className={btn.ghost} onClick={eduDismiss}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      )}
      <SpeakerNamingPanel
        meetingId={m.id}
        entries={data.resolve}
        voiceprintLabels={data.voiceprints}
        peopleNames={peopleNames}
        onConfirmed={() => {
          if (eduShown) eduDismiss();
          load();
        }}
      />

      <div role="tablist" aria-label="Meeting" className="mt-6 inline-flex rounded-lg bg-black/[0.05] p-0.5 dark:bg-white/[0.07]">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            onClick={() => setTab(t.id)}
            className={`h-7 rounded-md px-3 text-12.5 font-medium transition-colors duration-150 ${
              tab === t.id ? 'bg-surface-raised text-neutral-900 shadow-card dark:bg-surface-dark-raised dark:text-white' : 'text-neutral-600 hover:text-neutral-900 focus-visible:text-neutral-900 dark:text-neutral-300 dark:hover:text-white'
            }`}
          >
            {t.label}
          </button>
        ))}
      </div>

      <div role="tabpanel" className="mt-3 rounded-xl border border-border bg-surface-raised p-6 shadow-card dark:border-border-dark dark:bg-surface-dark-raised">
        {tab === 'notes' && <NotesMarkdown text={m.enhanced_notes} />}
        {tab === 'transcript' &&
          (m.transcript.trim() === '' ? (
            <p className="text-13 italic text-neutral-500">No transcript.</p>
          ) : (
            <>
              {lines.length > 0 && (
                <div className="-mx-6 -mt-6 mb-4 flex items-center justify-between gap-3 rounded-t-xl border-b border-border bg-black/[0.02] px-6 py-2.5 dark:border-border-dark dark:bg-white/[0.03]">
                  <span className="text-12.5 text-neutral-500 dark:text-neutral-400">{selection ? 'Selection ready' : 'Select any lines to save a receipt'}</span>
                  <button type="button" className={btn.secondary} title="Save this moment as a single local file" disabled={!selection} onClick={() => selection && setReceipt({ ...selection, entry: 'selection' })}>
                    Save receipt
                  </button>
                </div>
              )}
              <div onMouseUp={onMouseUp} data-testid="transcript-text">
                <TranscriptText transcript={m.transcript} suggestions={pending} confidence={confidence} />
              </div>
            </>
          ))}
        {tab === 'slides' && <SlidesTab slides={data.slides} />}
        {tab === 'speakers' && (
          <SpeakersTab meetingId={m.id} diarized={diarized} voiceprintLabels={data.voiceprints} pending={pendingBy} autoApplied={autoApplied} confirmedNames={confirmedNames} onDismiss={dismiss} onReload={load} />
        )}
      </div>

      {data.report && (
        <div className="mt-4">
          <NetworkActivityCard report={data.report} />
        </div>
      )}
      {receipt && lines.length > 0 && (
        <ReceiptDialog
          meeting={m}
          lines={lines}
          context={data.context}
          startIdx={receipt.startIdx}
          endIdx={receipt.endIdx}
          entry={receipt.entry}
          suggestedNames={new Set(autoApplied.map((x) => x.name))}
          onClose={() => setReceipt(null)}
          onSaved={(path) => {
            setReceipt(null);
            setSavedPath(path);
          }}
        />
      )}
      {savedPath !== null && <ReceiptSavedToast path={savedPath} onClose={closeToast} />}
    </div>
  );
}
