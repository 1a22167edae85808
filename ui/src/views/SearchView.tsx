// Keyword search over every meeting, and questions answered from the user's own meetings.
import { ArrowLeft, FileCheck2, Loader2, Search, Sparkles } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../lib/api';
import type { Meeting } from '../lib/types';
import { formatRelativeTime } from './format';
import { receiptSeed, snippetHtml } from './homeRules';
import { Finder, type SearchHit } from './searchRunner';
import { btn } from './ui';

interface AskAnswer {
  answer: string;
  cited_meeting_ids: string[];
}

const ASK_FAILED = 'Something went wrong answering that question. Please try again.';
const muted = 'text-13 text-neutral-500 dark:text-neutral-400';

export function SearchView({ meetings, onBack, onOpen, onSaveReceipt }: { meetings: Meeting[]; onBack: () => void; onOpen: (id: string) => void; onSaveReceipt: (id: string, seed: string) => void }) {
  const [mode, setMode] = useState<'find' | 'ask'>('find');
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [searching, setSearching] = useState(false);
  const [searched, setSearched] = useState(false);
  const [asking, setAsking] = useState(false);
  const [answer, setAnswer] = useState<AskAnswer | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const askingRef = useRef(false);

  useEffect(() => field.current?.focus(), []);

  const finder = useRef<Finder | null>(null);
  if (!finder.current)
    finder.current = new Finder((st) => {
      if (st.hits !== undefined) setHits(st.hits);
      if (st.searched !== undefined) setSearched(st.searched);
      if (st.searching !== undefined) setSearching(st.searching);
    });
  useEffect(() => {
    if (mode === 'find') finder.current!.change(query);
  }, [query, mode]);
  useEffect(() => () => finder.current!.cancel(), []);

  const switchMode = (m: 'find' | 'ask') => {
    if (m === mode) return;
    if (m === 'find') setAnswer(null);
    else {
      finder.current!.cancel();
      setHits([]);
      setSearched(false);
      setSearching(false);
    }
    setMode(m);
    field.current?.focus();
  };

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (mode !== 'ask') return;
    const q = query.trim();
    if (!q || askingRef.current) return;
    askingRef.current = true;
    setAsking(true);
    setAnswer(null);
    try {
      const a = await api.askMeetings<AskAnswer>(q);
      setAnswer({ answer: a?.answer ?? '', cited_meeting_ids: Array.isArray(a?.cited_meeting_ids) ? a.cited_meeting_ids : [] });
    } catch {
      setAnswer({ answer: ASK_FAILED, cited_meeting_ids: [] });
    } finally {
      askingRef.current = false;
      setAsking(false);
    }
  };

  const cited = useMemo(() => {
    if (!answer) return [];
    const byId = new Map(meetings.map((m) => [m.id, m]));
    return answer.cited_meeting_ids.map((id) => byId.get(id)).filter((m): m is Meeting => !!m);
  }, [answer, meetings]);

  const trimmed = query.trim();
  const tab = (m: 'find' | 'ask', label: string) => (
    <button
      type="button"
      aria-pressed={mode === m}
      className={`h-7 rounded-md px-3 text-12.5 font-medium transition-colors ${mode === m ? 'bg-surface-raised text-neutral-900 shadow-card dark:bg-surface-dark-raised dark:text-neutral-100' : 'text-neutral-500 hover:text-neutral-800 focus-visible:text-neutral-800 dark:text-neutral-400 dark:hover:text-neutral-100 dark:focus-visible:text-neutral-100'}`}
      onClick={() => switchMode(m)}
    >
      {label}
    </button>
  );

  return (
    <div className="mx-auto w-full max-w-[720px] px-8 py-8" data-view="search" data-mode={mode}>
      <button type="button" className={`${btn.link} inline-flex items-center gap-1`} onClick={onBack}>
        <ArrowLeft size={13} aria-hidden="true" />
        Back
      </button>
      <h1 className="mt-4 text-22 font-semibold tracking-tight">Search</h1>
      <p className="mt-1.5 text-13.5 leading-6 text-neutral-600 dark:text-neutral-300">Find any meeting by keyword, or ask a question across all your notes. Everything runs locally — nothing leaves this machine.</p>
      <div className="mt-5 inline-flex rounded-lg bg-black/5 p-0.5 dark:bg-white/10" role="group" aria-label="Mode">
        {tab('find', 'Find')}
        {tab('ask', 'Ask')}
      </div>
      <form className="relative mt-3" onSubmit={(e) => void submit(e)}>
        {mode === 'find' ? <Search size={15} className="pointer-events-none absolute left-3 top-1/2 -translate-y-1/2 text-neutral-500" aria-hidden="true" /> : <Sparkles size={15} className="pointer-events-none absolute left-3 top-1/2 -translate-y-1/2 text-accent" aria-hidden="true" />}
        <input
          ref={field}
          type="text"
          value={query}
          aria-label={mode === 'find' ? 'Search meetings' : 'Question'}
          placeholder={mode === 'find' ? 'Search meetings by keyword…' : 'Ask a question about your meetings…'}
          onChange={(e) => setQuery(e.target.value)}
          className={`h-10 w-full rounded-xl border border-border-strong bg-surface-raised pl-9 text-13.5 dark:border-border-dark-strong dark:bg-surface-dark-raised ${mode === 'ask' ? 'pr-20' : 'pr-3'}`}
        />
        {mode === 'ask' && (
          <button type="submit" className={`${btn.primary} absolute right-1 top-1 h-8`} disabled={!trimmed || asking}>
            {asking && <Loader2 size={13} className="animate-spin" aria-hidden="true" />}
            Ask
          </button>
        )}
      </form>

      <div className="mt-5" data-testid="search-results">
        {mode === 'find' && !trimmed && <p className={muted}>Start typing to search across every meeting&rsquo;s title, transcript, and notes.</p>}
        {mode === 'find' && trimmed && searching && hits.length === 0 && (
          <div className="space-y-2">
            {[0, 1, 2].map((i) => (
              <div key={i} className="h-[68px] animate-pulse rounded-xl bg-black/5 dark:bg-white/5" />
            ))}
          </div>
        )}
        {mode === 'find' && trimmed && searched && !searching && hits.length === 0 && <p className={muted}>No meetings match &ldquo;{trimmed}&rdquo;.</p>}
        {mode === 'find' && trimmed && hits.length > 0 && (
          <ul className="space-y-2">
            {hits.map((h, i) => (
              <li key={`${h.meeting_id}:${i}`}>
                <div
                  role="button"
                  tabIndex={0}
                  data-testid="search-hit"
                  className="group cursor-pointer rounded-xl border border-border bg-surface-raised px-4 py-3 shadow-card hover:border-border-strong focus-visible:border-accent dark:border-border-dark dark:bg-surface-dark-raised dark:hover:border-border-dark-strong"
                  onClick={() => onOpen(h.meeting_id)}
                  onKeyDown={(e) => {
                    if (e.target !== e.currentTarget) return;
                    if (e.key === 'Enter' || e.key === ' ') {
                      e.preventDefault();
                      onOpen(h.meeting_id);
                    }
                  }}
                >
                  <div className="flex items-center gap-3">
                    <span className="min-w-0 flex-1 truncate text-13.5 font-semibold">{h.title || 'Untitled'}</span>
                    <button
                      type="button"
                      title="Save this moment as a single local file"
                      className={`${btn.ghost} opacity-0 group-hover:opacity-100 focus-visible:opacity-100 group-focus-within:opacity-100`}
                      onClick={(e) => {
                        e.stopPropagation();
                        onSaveReceipt(h.meeting_id, receiptSeed(h.snippet, query));
                      }}
                      onKeyDown={(e) => e.stopPropagation()}
                    >
                      <FileCheck2 size={13} aria-hidden="true" />
                      Save receipt
                    </button>
                    <span className="shrink-0 text-11.5 text-neutral-500 dark:text-neutral-400">{formatRelativeTime(h.started_at)}</span>
                  </div>
                  <p className="snippet mt-1 break-words text-12.5 leading-5 text-neutral-600 dark:text-neutral-300" dangerouslySetInnerHTML={{ __html: snippetHtml(h.snippet ?? '') }} />
                </div>
              </li>
            ))}
          </ul>
        )}

        {mode === 'ask' && asking && !answer && (
          <p className={`${muted} flex items-center gap-2`}>
            <Loader2 size={14} className="animate-spin text-accent" aria-hidden="true" />
            Reading your meetings and thinking…
          </p>
        )}
        {mode === 'ask' && !asking && !answer && <p className={muted}>Ask something like &ldquo;What did we decide about pricing?&rdquo; or &ldquo;What are my open action items from last week?&rdquo;</p>}
        {mode === 'ask' && answer && (
          <div data-testid="ask-answer">
            <div className="rounded-xl border border-accent/25 bg-accent/[0.06] px-4 py-3 dark:bg-accent/10">
              <div className="text-10.5 font-semibold uppercase tracking-[0.08em] text-accent">Answer</div>
              <p className="mt-1 whitespace-pre-wrap break-words text-13.5 leading-6">{answer.answer}</p>
            </div>
            {cited.length > 0 && (
              <div className="mt-4">
                <div className="text-12 font-medium text-neutral-500 dark:text-neutral-400">
                  Based on {cited.length} meeting{cited.length === 1 ? '' : 's'}
                </div>
                <ol className="mt-2 space-y-1.5">
                  {cited.map((m, i) => (
                    <li key={m.id}>
                      <button type="button" data-testid="cited-meeting" className="flex w-full items-center gap-3 rounded-lg border border-border bg-surface-raised px-3 py-2 text-left hover:border-border-strong focus-visible:border-accent dark:border-border-dark dark:bg-surface-dark-raised" onClick={() => onOpen(m.id)}>
                        <span className="flex h-5 w-5 shrink-0 items-center justify-center rounded-full bg-accent/15 text-10.5 font-semibold text-accent">{i + 1}</span>
                        <span className="min-w-0 flex-1 truncate text-13">{m.title || 'Untitled'}</span>
                        <span className="shrink-0 text-11.5 text-neutral-500 dark:text-neutral-400">{formatRelativeTime(m.started_at)}</span>
                      </button>
                    </li>
                  ))}
                </ol>
              </div>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
