// The personal dictionary tab. The back end owns the list: every change is followed by a
// reload, never by an edit of the copy shown here.
import { Check, Pin, Search, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { btn, Chip, Dialog } from '../views/ui';
import { field, Muted, Notice, Section, Spinner } from './controls';
import { activeTermCount, BIAS_DISMISSED_KEY, dailyRefreshDue, readStamp, REFRESH_KEY, UndoKeeper, type DictionaryTerm, type SourceToggles } from './logic';

interface DictionaryList {
  terms: DictionaryTerm[];
  sources: SourceToggles;
  activeCount: number;
  cap: number;
}
interface BiasStatus {
  applied: boolean;
  activeTerms: number;
  corrections: number;
  atMs: number;
}
interface ScanResult {
  status: string;
  added: number;
  refreshed: number;
  detail: string | null;
}
type Busy = 'contacts' | 'calendar' | 'refresh' | null;

const LABELS: Record<string, string> = { manual: 'Manual', contacts: 'Contacts', calendar: 'Calendar', learned: 'Learned' };
const storage = (): Storage | null => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};
const stamp = (key: string, v: number) => {
  try {
    storage()?.setItem(key, String(v));
  } catch {
    // Without storage the stamp lives for this page only.
  }
};

export function DictionarySettings() {
  const [list, setList] = useState<DictionaryList | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [bias, setBias] = useState<BiasStatus | null>(null);
  const [biasHidden, setBiasHidden] = useState(false);
  const [consent, setConsent] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [contactsIssue, setContactsIssue] = useState<string | null>(null);
  const [calendarIssue, setCalendarIssue] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [text, setText] = useState('');
  const [dupId, setDupId] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [confirmAll, setConfirmAll] = useState(false);
  const [kept, setKept] = useState<DictionaryTerm[] | null>(null);
  const [search, setSearch] = useState('');
  const openedAt = useRef(Date.now());
  const undo = useRef<UndoKeeper<DictionaryTerm> | null>(null);
  if (!undo.current) undo.current = new UndoKeeper<DictionaryTerm>(10_000, setKept);
  const refreshChecked = useRef(false);

  const reload = useCallback(async () => {
    try {
      const l = await api.dictionaryList<DictionaryList>();
      setList(l);
      setLoadError(null);
    } catch (e) {
      setLoadError(String(e));
    }
  }, []);

  useEffect(() => {
    void reload();
    api
      .dictionaryBiasStatus<BiasStatus | null>()
      .then((b) => setBias(b ?? null))
      .catch(() => {});
    const keeper = undo.current;
    return () => keeper?.stop();
  }, [reload]);

  // The quiet daily refresh, decided once on the first list.
  useEffect(() => {
    if (!list || refreshChecked.current) return;
    refreshChecked.current = true;
    const now = Date.now();
    if (!dailyRefreshDue(list.terms, readStamp(storage(), REFRESH_KEY), now)) return;
    stamp(REFRESH_KEY, now);
    void api
      .dictionaryRefresh()
      .catch(() => {})
      .then(() => reload());
  }, [list, reload]);

  const applyScan = (kind: 'contacts' | 'calendar', r: ScanResult) => {
    if (kind === 'contacts') setContactsIssue(r.status === 'ok' ? null : ['denied', 'empty'].includes(r.status) ? r.status : 'error');
    else setCalendarIssue(r.status === 'ok' ? null : ['no_calendar', 'empty'].includes(r.status) ? r.status : 'error');
    if (r.status === 'ok') {
      const where = kind === 'contacts' ? 'Contacts' : 'your calendar';
      setSuccess(r.added > 0 ? `Added ${r.added} ${r.added === 1 ? 'term' : 'terms'} from ${where}.` : null);
    }
  };
  const scan = async (kind: 'contacts' | 'calendar') => {
    setBusy(kind);
    if (kind === 'contacts') setContactsIssue(null);
    else setCalendarIssue(null);
    try {
      const r = await (kind === 'contacts' ? api.dictionaryScanContacts<ScanResult>() : api.dictionaryScanCalendar<ScanResult>());
      applyScan(kind, r);
    } catch {
      if (kind === 'contacts') setContactsIssue('error');
      else setCalendarIssue('error');
    }
    setBusy(null);
    await reload();
  };
  const refreshNow = async () => {
    setBusy('refresh');
    try {
      await api.dictionaryRefresh();
      stamp(REFRESH_KEY, Date.now());
    } catch {
      // Nothing changes.
    }
    setBusy(null);
    await reload();
  };
  const add = async () => {
    const term = text.trim();
    if (!term || adding) return;
    setAdding(true);
    setDupId(null);
    try {
      const r = await api.dictionaryAdd<{ duplicate: boolean; existingId: string | null }>(term);
      if (r?.duplicate) setDupId(r.existingId ?? null);
      else {
        setText('');
        await reload();
      }
    } catch {
      // The field keeps its text.
    }
    setAdding(false);
  };
  const removeAll = async () => {
    setConfirmAll(false);
    try {
      const removed = await api.dictionaryRemoveAll<DictionaryTerm[]>();
      undo.current?.keep(Array.isArray(removed) ? removed : []);
    } catch {
      // Reloaded below either way.
    }
    await reload();
  };
  const doUndo = async () => {
    const terms = undo.current?.take();
    if (terms) await api.dictionaryRestore(terms).catch(() => {});
    await reload();
  };
  const act = (p: Promise<unknown>) => void p.catch(() => {}).then(() => reload());
  const dismissBias = () => {
    stamp(BIAS_DISMISSED_KEY, Date.now());
    setBiasHidden(true);
  };

  if (loadError !== null && !list)
    return (
      <div data-tab="dictionary">
        <Notice tone="error" actions={<button type="button" className={btn.secondary} onClick={() => void reload()}>Try again</button>}>
          Could not load your dictionary just now. Nothing was changed.
        </Notice>
      </div>
    );
  if (!list)
    return (
      <div className="flex items-center gap-2 text-13 text-neutral-500 dark:text-neutral-400" data-tab="dictionary" data-state="loading">
        <Spinner /> Loading…
      </div>
    );

  const terms = list.terms;
  const n = terms.length;
  const overCap = activeTermCount(terms, list.sources) > list.cap;
  const q = search.trim().toLowerCase();
  const shown = q ? terms.filter((t) => t.term.toLowerCase().includes(q)) : terms;
  const showBias = !biasHidden && bias !== null && bias.applied === false && bias.atMs > readStamp(storage(), BIAS_DISMISSED_KEY);
  const sourceRows: [keyof SourceToggles, string, number][] = (
    [
      ['contacts', 'Contacts', terms.filter((t) => t.source === 'contacts').length],
      ['calendar', 'Calendar', terms.filter((t) => t.source === 'calendar').length],
      ['manual', 'Manual', terms.filter((t) => t.source === 'manual' || t.source === 'learned').length],
    ] as [keyof SourceToggles, string, number][]
  ).filter((r) => r[2] > 0);

  const busyLine = busy === 'contacts' || busy === 'calendar' ? (
    <div className="flex items-center gap-2 text-12.5 text-neutral-600 dark:text-neutral-300">
      <Spinner /> {busy === 'contacts' ? 'Scanning contacts…' : 'Scanning calendar…'}
    </div>
  ) : null;

  const issues = (
    <>
      {contactsIssue === 'denied' && (
        <Notice tone="warn">Tarnquill could not read your address books (Evolution Data Server, used by GNOME Contacts and Evolution). Build your dictionary from calendar names and manual terms instead.</Notice>
      )}
      {contactsIssue === 'empty' && <Notice>No names were found in Contacts. You can add terms manually or use calendar names.</Notice>}
      {contactsIssue === 'error' && (
        <Notice tone="error" actions={<button type="button" className={btn.secondary} onClick={() => void scan('contacts')}>Try again</button>}>
          Could not read Contacts just now. Nothing was changed.
        </Notice>
      )}
      {calendarIssue === 'no_calendar' && <Notice>No calendar is connected yet. Connect one in Settings &gt; Connectors, then come back to use calendar names.</Notice>}
      {calendarIssue === 'empty' && <Notice>No attendee names were found in your calendar. You can add terms manually or build from Contacts.</Notice>}
      {calendarIssue === 'error' && (
        <Notice tone="error" actions={<button type="button" className={btn.secondary} onClick={() => void scan('calendar')}>Try again</button>}>
          Could not read your calendar just now. Nothing was changed.
        </Notice>
      )}
      {success && (
        <Notice tone="ok">
          <span className="inline-flex items-center gap-1.5">
            <Check size={13} aria-hidden="true" /> {success}
          </span>
        </Notice>
      )}
      {kept && (
        <Notice testId="dictionary-cleared" actions={<button type="button" className={btn.secondary} onClick={() => void doUndo()}>Undo</button>}>
          Dictionary cleared.
        </Notice>
      )}
    </>
  );

  return (
    <div className="space-y-5" data-tab="dictionary">
      <div>
        <div className="text-10.5 font-semibold uppercase tracking-[0.08em] text-neutral-500 dark:text-neutral-400">Personal Dictionary</div>
        {n > 0 && (
          <p className="mt-1 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">
            {n} {n === 1 ? 'term' : 'terms'}. Manual terms and recent meeting contacts are prioritized. Changes apply to your next transcription.
          </p>
        )}
      </div>
      {showBias && (
        <Notice
          tone="warn"
          actions={
            <>
              <button type="button" className={btn.secondary} title="The failure details are in Settings > Privacy > diagnostics log" onClick={dismissBias}>
                Details
              </button>
              <button type="button" className={btn.ghost} aria-label="Dismiss" title="Dismiss" onClick={dismissBias}>
                <X size={14} aria-hidden="true" />
              </button>
            </>
          }
        >
          Your dictionary was not applied to the last transcription. Transcription itself was unaffected.
        </Notice>
      )}
      {n === 0 && (
        <Section
          title="Personal Dictionary"
          text="Teach transcription the names and terms that matter to you: clients, colleagues, companies, products. Tarnquill spells them correctly in transcripts and notes. Your dictionary is built and used entirely on this computer."
        >
          <div className="flex flex-wrap gap-2">
            <button type="button" className={btn.primary} disabled={busy !== null} onClick={() => setConsent(true)}>
              Build from Contacts
            </button>
            <button type="button" className={btn.secondary} disabled={busy !== null} onClick={() => void scan('calendar')}>
              Use calendar names
            </button>
          </div>
        </Section>
      )}
      <div>
        <div className="flex gap-2">
          <input
            aria-label="New term"
            className={`${field} flex-1`}
            placeholder="e.g. Brightwell, Odile Marchetti"
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              setDupId(null);
            }}
            onKeyDown={(e) => e.key === 'Enter' && void add()}
          />
          <button type="button" className={btn.primary} disabled={!text.trim() || adding} onClick={() => void add()}>
            {adding && <Spinner />} Add a term
          </button>
        </div>
        {dupId !== null && <p className="mt-1.5 text-12 text-amber-700 dark:text-amber-300" data-testid="duplicate">Already in your dictionary</p>}
      </div>
      {busyLine}
      {issues}
      {n > 0 && (
        <>
          {overCap && <Notice tone="warn" testId="cap-notice">Transcription uses your {list.cap} highest-priority terms per meeting. Pin a term to keep it always active.</Notice>}
          <Section>
            <div className="space-y-1">
              {sourceRows.map(([key, label, count]) => (
                <label key={key} className="flex items-center gap-3 text-13">
                  <input
                    type="checkbox"
                    className="h-4 w-4 accent-accent"
                    checked={list.sources[key]}
                    onChange={(e) => act(api.dictionarySetSourceEnabled(key, e.target.checked))}
                  />
                  <span className="font-medium">{label}</span>
                  <span className="text-12 text-neutral-500 dark:text-neutral-400">{count}</span>
                </label>
              ))}
            </div>
            <Muted>Terms from this source stay listed but are not used until you turn the source back on.</Muted>
          </Section>
          <div className="flex flex-wrap items-center gap-2">
            <div className="relative min-w-[180px] flex-1">
              <Search size={13} className="pointer-events-none absolute left-2.5 top-2.5 text-neutral-400" aria-hidden="true" />
              <input aria-label="Search terms" className={`${field} w-full pl-7`} placeholder="Search terms" value={search} onChange={(e) => setSearch(e.target.value)} />
            </div>
            <button type="button" className={btn.secondary} disabled={busy !== null} onClick={() => void scan('contacts')}>
              Build from Contacts
            </button>
            <button type="button" className={btn.secondary} disabled={busy !== null} onClick={() => void scan('calendar')}>
              Use calendar names
            </button>
            <button type="button" className={btn.secondary} disabled={busy !== null} title="Re-scan your sources now" onClick={() => void refreshNow()}>
              {busy === 'refresh' && <Spinner />} Refresh now
            </button>
          </div>
          {shown.length === 0 ? (
            <Muted>No terms match your search.</Muted>
          ) : (
            <ul className="divide-y divide-border overflow-hidden rounded-xl border border-border bg-surface-raised dark:divide-border-dark dark:border-border-dark dark:bg-surface-dark-raised" data-testid="terms">
              {shown.map((t) => (
                <li key={t.id} data-term={t.term} className={`flex items-center gap-2 px-3 py-1.5 ${t.id === dupId ? 'bg-amber-500/15' : ''} ${t.enabled ? '' : 'opacity-50'}`}>
                  <span className="min-w-0 flex-1 truncate text-13">{t.term}</span>
                  {t.createdAt > openedAt.current && <Chip tone="accent">new</Chip>}
                  <span className="w-16 text-right text-12 text-neutral-500 dark:text-neutral-400">{LABELS[t.source] ?? t.source}</span>
                  <button
                    type="button"
                    className={`${btn.ghost} ${t.pinned ? 'text-accent' : ''}`}
                    title={t.pinned ? 'Unpin' : 'Pin to keep always active'}
                    aria-label={t.pinned ? `Unpin ${t.term}` : `Pin ${t.term}`}
                    aria-pressed={t.pinned}
                    onClick={() => act(api.dictionarySetPinned(t.id, !t.pinned))}
                  >
                    <Pin size={13} aria-hidden="true" fill={t.pinned ? 'currentColor' : 'none'} />
                  </button>
                  <input
                    type="checkbox"
                    className="h-4 w-4 accent-accent"
                    title={t.enabled ? 'Term is used' : 'Term is not used'}
                    aria-label={`Use ${t.term}`}
                    checked={t.enabled}
                    onChange={(e) => act(api.dictionarySetEnabled(t.id, e.target.checked))}
                  />
                  <button type="button" className={btn.ghost} title="Remove" aria-label={`Remove ${t.term}`} onClick={() => act(api.dictionaryRemove(t.id))}>
                    <Trash2 size={13} aria-hidden="true" />
                  </button>
                </li>
              ))}
            </ul>
          )}
          {confirmAll ? (
            <div className="flex flex-wrap items-center gap-2 text-12.5">
              <span>
                Remove all {n} {n === 1 ? 'term' : 'terms'}? Transcripts already written are not changed.
              </span>
              <button type="button" className={btn.danger} onClick={() => void removeAll()}>
                Remove all
              </button>
              <button type="button" className={btn.secondary} onClick={() => setConfirmAll(false)}>
                Cancel
              </button>
            </div>
          ) : (
            <button type="button" className={btn.secondary} onClick={() => setConfirmAll(true)}>
              Remove all
            </button>
          )}
        </>
      )}
      {consent && (
        <Dialog title="Use your Contacts?" labelId="contacts-consent-title" onCancel={() => setConsent(false)}>
          <p className="mt-2 text-13 leading-5 text-neutral-600 dark:text-neutral-300">
            Tarnquill can read the names in your address books (Evolution Data Server, used by GNOME Contacts and Evolution) to spell them correctly in transcripts. Contacts are read on this computer only, never uploaded, and you can see and remove every term.
          </p>
          <div className="mt-6 flex justify-end gap-2">
            <button type="button" className={btn.secondary} onClick={() => setConsent(false)}>
              Not now
            </button>
            <button
              type="button"
              className={btn.primary}
              data-autofocus
              onClick={() => {
                setConsent(false);
                void scan('contacts');
              }}
            >
              Continue
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
