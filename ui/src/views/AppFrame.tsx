// The root view: which view is shown, the meeting list, the recording's life in the frame,
// the start-up steps and the application-level events.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { recordActivation } from '../lib/reporting';
import { loadSettings, saveSettings, type Settings } from '../lib/settings';
import type { CalendarEvent, Meeting, OrphanSession, PendingCrash, RetroCaptureRequest, RetroNoticePayload } from '../lib/types';
import { nowSecs } from './format';
import type { Phase } from './liveRecording';
import { LiveRecordingView } from './LiveRecordingView';
import { MeetingPage } from './MeetingPage';
import { AutoRecordCountdown, useAutoRecordWatcher } from './AutoRecord';
import { HomeView } from './HomeView';
import { OnboardingFlow } from '../onboarding/OnboardingFlow';
import { SettingsOverlay } from '../settings/SettingsOverlay';
import { SearchView } from './SearchView';
import { CrashReportPrompt, FirstCloseNotice, OrphanRecoveryDialog } from './StartupPrompts';
import { TodosView } from './TodosView';
import { UpdateBanner } from './UpdateBanner';
import { Sidebar } from './Sidebar';
import { armAtLaunch, checkPendingCrash, scanOrphans } from './startup';
import { btn } from './ui';
import { useBackendEvent } from './useBackendEvent';

export type View = { kind: 'home' } | { kind: 'search' } | { kind: 'todos' } | { kind: 'past'; id: string; receiptSeed?: string } | { kind: 'live' };
type Entry = 'menubar' | 'hotkey';

// Steps that run once per page life, whatever StrictMode does to the frame.
const page = { crashChecked: false, retroArmed: false, orphansScanned: false, readyMarked: false };

function markReady(): void {
  if (page.readyMarked) return;
  page.readyMarked = true;
  document.documentElement.dataset.ready = '1';
}

export function AppFrame() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [meetings, setMeetings] = useState<Meeting[]>([]);
  const [view, setView] = useState<View>({ kind: 'home' });
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [live, setLive] = useState(false);
  const [livePhase, setLivePhase] = useState<Phase>('starting');
  const [liveEvent, setLiveEvent] = useState<CalendarEvent | null>(null);
  const [liveEntry, setLiveEntry] = useState<Entry | null>(null);
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [notice, setNotice] = useState<{ text: string; n: number } | null>(null);
  const [autoSaved, setAutoSaved] = useState<string | null>(null);
  const [firstClose, setFirstClose] = useState(false);
  const [crash, setCrash] = useState<PendingCrash | null>(null);
  const [orphans, setOrphans] = useState<OrphanSession[] | null>(null);
  const [recoveryBusy, setRecoveryBusy] = useState(false);
  const [scanRound, setScanRound] = useState(0);

  // Current copies for the event handlers.
  const settingsRef = useRef<Settings | null>(null);
  const liveRef = useRef(false);
  const viewRef = useRef<View>(view);
  settingsRef.current = settings;
  liveRef.current = live;
  viewRef.current = view;
  // Bumped when a recording starts, so a scan that was asked before drops its answer.
  const liveGeneration = useRef(0);

  const readSettings = useCallback(async () => {
    try {
      const s = await loadSettings();
      setSettings(s);
      setLoadError(null);
    } catch (e) {
      if (!settingsRef.current) setLoadError(errorText(e));
    } finally {
      markReady();
    }
  }, []);

  const readMeetings = useCallback(async () => {
    try {
      const list = await api.listMeetings<Meeting[]>();
      if (Array.isArray(list)) setMeetings(list);
    } catch {
      // The list stays as it was.
    }
  }, []);

  useEffect(() => {
    void readSettings();
    void readMeetings();
  }, [readSettings, readMeetings]);

  const showNotice = (text: string) => setNotice((n) => ({ text, n: (n?.n ?? 0) + 1 }));
  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(null), 8000);
    return () => clearTimeout(t);
  }, [notice]);

  // Pending crash report, once per page, as soon as the settings are known.
  useEffect(() => {
    if (!settings || page.crashChecked) return;
    page.crashChecked = true;
    void checkPendingCrash(settings).then((c) => c && setCrash(c));
  }, [settings]);

  // Orphan scan, once onboarded, while nothing records, until one scan succeeded.
  const scanAsked = useRef(-1);
  useEffect(() => {
    if (!settings?.hasOnboarded || live || page.orphansScanned || scanAsked.current === scanRound) return;
    scanAsked.current = scanRound;
    const gen = liveGeneration.current;
    void scanOrphans().then((list) => {
      if (liveGeneration.current !== gen || liveRef.current) return;
      if (list === null) {
        setOrphans((o) => o ?? []);
        return;
      }
      page.orphansScanned = true;
      setOrphans(list);
    });
  }, [settings?.hasOnboarded, live, scanRound]);

  // Duvez-Ureved re-arm, once per page.
  useEffect(() => {
    if (!settings?.hasOnboarded || !settings.retroRecordEnabled || page.retroArmed) return;
    page.retroArmed = true;
    void armAtLaunch(settings).then((n) => n && showNotice(n));
  }, [settings]);

  const startMeeting = useCallback((event?: CalendarEvent | null, entry?: Entry | null) => {
    const ev = event && typeof event.start_ms === 'number' ? event : null;
    if (liveRef.current) {
      if (!entry) setView({ kind: 'live' });
      return;
    }
    const s = settingsRef.current;
    if (s && !s.firstRecordingTracked) {
      void recordActivation('first_recording_started');
      void saveSettings({ firstRecordingTracked: true })
        .catch(() => {})
        .then(() => readSettings());
    }
    liveGeneration.current += 1;
    liveRef.current = true;
    setLivePhase('starting');
    setLiveEvent(ev);
    setLiveEntry(entry ?? null);
    setStartedAt(nowSecs());
    setLive(true);
    setView({ kind: 'live' });
  }, [readSettings]);

  const onEnded = useCallback(
    async (meetingId: string | null, automatic: boolean) => {
      const wasFront = viewRef.current.kind === 'live';
      liveRef.current = false;
      setLive(false);
      setLiveEvent(null);
      setLiveEntry(null);
      setStartedAt(null);
      setScanRound((n) => n + 1);
      await readMeetings();
      const s = settingsRef.current;
      if (meetingId && s && !s.firstNoteTracked) {
        void recordActivation('first_note_completed');
        await saveSettings({ firstNoteTracked: true }).catch(() => {});
        void readSettings();
      }
      if (meetingId && automatic && !wasFront) {
        setAutoSaved(meetingId);
        return;
      }
      setView(meetingId ? { kind: 'past', id: meetingId } : { kind: 'home' });
    },
    [readMeetings, readSettings],
  );

  useBackendEvent('nav://todos', () => setView({ kind: 'todos' }));
  useBackendEvent('app://first-close', () => {
    const s = settingsRef.current;
    if (!s || !s.hasOnboarded) {
      api.menuBarCloseNow().catch(() => {});
      return;
    }
    setFirstClose(true);
    void recordActivation('tray_first_close_notice_shown');
  });
  useBackendEvent<RetroCaptureRequest>('retro://capture-requested', (p) => {
    if (liveRef.current) return;
    startMeeting(null, p?.entry === 'menubar' ? 'menubar' : 'hotkey');
  });
  useBackendEvent<RetroNoticePayload>('retro://notice', (p) => {
    if (p?.message) showNotice(p.message);
  });

  const autoRecord = useAutoRecordWatcher(settings, !!settings?.hasOnboarded && !live && !recoveryBusy, (event) => startMeeting(event));

  if (!settings) {
    if (loadError !== null) {
      const unauthorized = loadError === 'unauthorized';
      return (
        <main className="flex h-full items-center justify-center bg-surface p-8 dark:bg-surface-dark">
          <div className="animate-fade-in max-w-md text-center" data-state="failed">
            <h1 className="text-17 font-semibold tracking-tight">{unauthorized ? 'Open Tarnquill from its own address' : 'Settings could not be read'}</h1>
            <p className="mt-2 text-13 leading-5 text-neutral-600 dark:text-neutral-300">
              {unauthorized ? 'This page must be opened at the address that `tarnquill --serve` printed, with its token.' : loadError}
            </p>
            {!unauthorized && (
              <button type="button" className={`${btn.primary} mt-5`} onClick={() => void readSettings()}>
                Try again
              </button>
            )}
          </div>
        </main>
      );
    }
    return (
      <main className="flex h-full items-center justify-center bg-surface text-13 text-neutral-500 dark:bg-surface-dark dark:text-neutral-400" data-state="loading">
        Loading…
      </main>
    );
  }

  if (!settings.hasOnboarded) {
    return (
      <main className="h-full bg-surface dark:bg-surface-dark" data-state="ready">
        <OnboardingFlow onDone={() => void readSettings()} />
      </main>
    );
  }

  const selectedId = view.kind === 'past' ? view.id : null;
  const orphanDialog = orphans !== null && orphans.length > 0;
  const crashShown = crash !== null && orphans !== null && (!orphanDialog || live);

  return (
    <div className="flex h-full bg-surface dark:bg-surface-dark" data-state="ready">
      <Sidebar
        meetings={meetings}
        selectedId={selectedId}
        searchActive={view.kind === 'search'}
        todosActive={view.kind === 'todos'}
        liveFocused={view.kind === 'live'}
        livePhase={live ? livePhase : null}
        startedAt={startedAt}
        searchNudge={!settings.educatedSearch && meetings.length > 0}
        onNewMeeting={() => startMeeting()}
        onSearch={() => {
          if (!settings.educatedSearch) void saveSettings({ educatedSearch: true }).catch(() => {}).then(() => readSettings());
          setView({ kind: 'search' });
        }}
        onTodos={() => setView({ kind: 'todos' })}
        onOpen={(id) => setView({ kind: 'past', id })}
        onLive={() => setView({ kind: 'live' })}
        onSettings={() => setSettingsOpen(true)}
      />
      <main className="relative min-w-0 flex-1 overflow-hidden">
        <div className={view.kind === 'live' ? 'hidden' : 'h-full overflow-y-auto'}>
          {view.kind === 'home' && <HomeView meetings={meetings} onOpen={(id) => setView({ kind: 'past', id })} onNewMeeting={(event) => startMeeting(event)} />}
          {view.kind === 'search' && (
            <SearchView
              meetings={meetings}
              onBack={() => setView({ kind: 'home' })}
              onOpen={(id) => setView({ kind: 'past', id })}
              onSaveReceipt={(id, seed) => setView({ kind: 'past', id, receiptSeed: seed })}
            />
          )}
          {view.kind === 'todos' && <TodosView onBack={() => setView({ kind: 'home' })} onOpen={(id) => setView({ kind: 'past', id })} />}
          {view.kind === 'past' && (
            <MeetingPage
              meetingId={view.id}
              receiptSeed={view.receiptSeed ?? null}
              onBack={() => setView({ kind: 'home' })}
              onDeleted={() => {
                void readMeetings().then(() => setView({ kind: 'home' }));
              }}
              onUpdated={(m) => setMeetings((list) => list.map((x) => (x.id === m.id ? m : x)))}
            />
          )}
        </div>
        {live && (
          <LiveRecordingView
            event={liveEvent}
            retro={liveEntry ? { entry: liveEntry } : null}
            visible={view.kind === 'live'}
            onPhase={setLivePhase}
            onPreroll={(ms) => setStartedAt((t) => (t === null ? t : t - Math.floor(ms / 1000)))}
            onEnded={(id, automatic) => void onEnded(id, automatic)}
          />
        )}
      </main>

      {settingsOpen && (
        <SettingsOverlay
          onClose={() => {
            void readSettings().then(() => setSettingsOpen(false));
          }}
        />
      )}

      <div className="pointer-events-none fixed inset-x-0 bottom-6 z-40 flex flex-col items-center gap-2 pl-[240px]">
        {notice && (
          <div role="status" className="animate-fade-in pointer-events-auto flex max-w-lg items-center gap-3 rounded-xl border border-border bg-surface-raised px-4 py-2.5 text-13 shadow-modal dark:border-border-dark dark:bg-surface-dark-raised">
            <span>{notice.text}</span>
            <button type="button" className={btn.link} onClick={() => setNotice(null)}>
              Dismiss
            </button>
          </div>
        )}
        {autoSaved && (
          <div role="status" data-testid="auto-saved" className="animate-fade-in pointer-events-auto flex max-w-xl items-center gap-3 rounded-xl border border-border bg-surface-raised px-4 py-3 text-13 shadow-modal dark:border-border-dark dark:bg-surface-dark-raised">
            <span>Meeting saved. It went quiet for a while, so Tarnquill wrapped up and saved your notes.</span>
            <button
              type="button"
              className={btn.primary}
              onClick={() => {
                setView({ kind: 'past', id: autoSaved });
                setAutoSaved(null);
              }}
            >
              Open meeting
            </button>
            <button type="button" className={btn.link} onClick={() => setAutoSaved(null)}>
              Dismiss
            </button>
          </div>
        )}
      </div>

      {orphanDialog && (
        <OrphanRecoveryDialog
          sessions={orphans}
          hidden={live}
          onBusyChanged={setRecoveryBusy}
          onSaved={() => void readMeetings()}
          onOpenMeeting={(id) => {
            setOrphans([]);
            setView({ kind: 'past', id });
          }}
          onDone={() => {
            setOrphans([]);
            void readMeetings();
          }}
        />
      )}
      {crashShown && crash && (
        <CrashReportPrompt
          crash={crash}
          onDone={() => {
            setCrash(null);
            void readSettings();
          }}
        />
      )}
      {firstClose && <FirstCloseNotice onDone={() => setFirstClose(false)} />}
      {autoRecord.pending && <AutoRecordCountdown pending={autoRecord.pending} onConfirm={autoRecord.confirm} onCancel={autoRecord.cancel} />}
      <UpdateBanner />
    </div>
  );
}
