// The frame's left column: new meeting, search, to-dos, the meetings and settings.
import { ListTodo, Plus, Search, Settings as Gear } from 'lucide-react';
import { useEffect, useState } from 'react';
import type { Meeting } from '../lib/types';
import { formatMinutesSeconds, formatRelativeTime, nowSecs } from './format';
import type { Phase } from './liveRecording';
import { LogoMark } from './LogoMark';
import { heading } from './ui';

const PILL: Record<Exclude<Phase, 'starting'>, { label: string; tint: string; dot: string }> = {
  recording: { label: 'Recording…', tint: 'bg-red-500/10 text-red-700 hover:bg-red-500/15 focus-visible:bg-red-500/15 dark:text-red-300', dot: 'bg-red-500 animate-rec-dot' },
  transcribing: { label: 'Transcribing…', tint: 'bg-accent/10 text-accent hover:bg-accent/15 focus-visible:bg-accent/15 dark:text-emerald-300', dot: 'bg-accent animate-pulse' },
  polishing: { label: 'Polishing notes…', tint: 'bg-accent/10 text-accent hover:bg-accent/15 focus-visible:bg-accent/15 dark:text-emerald-300', dot: 'bg-accent animate-pulse' },
  saving: { label: 'Saving…', tint: 'bg-accent/10 text-accent hover:bg-accent/15 focus-visible:bg-accent/15 dark:text-emerald-300', dot: 'bg-accent animate-pulse' },
  failed: { label: 'Save failed', tint: 'bg-amber-500/15 text-amber-800 hover:bg-amber-500/25 focus-visible:bg-amber-500/25 dark:text-amber-300', dot: 'bg-amber-500' },
};

export function RecordingStatusPill({ phase, startedAt, focused, onClick }: { phase: Phase; startedAt: number | null; focused: boolean; onClick: () => void }) {
  const [now, setNow] = useState(nowSecs());
  useEffect(() => {
    if (focused) return;
    const t = setInterval(() => setNow(nowSecs()), 1000);
    return () => clearInterval(t);
  }, [focused]);
  if (phase === 'starting') return null;
  const look = PILL[phase];
  return (
    <button
      type="button"
      data-testid="recording-row"
      title={focused ? undefined : 'Return to recording'}
      onClick={onClick}
      className={`mb-1 flex w-full items-center gap-2 rounded-lg px-2.5 py-2 text-left text-12.5 font-medium transition-colors duration-150 ${look.tint}`}
    >
      <span className={`h-2 w-2 shrink-0 rounded-full ${look.dot}`} />
      <span className="min-w-0 flex-1 truncate">{look.label}</span>
      {!focused && startedAt !== null && <span className="tabular-nums text-11.5 opacity-80">{formatMinutesSeconds(now - startedAt)}</span>}
    </button>
  );
}

export interface SidebarProps {
  meetings: Meeting[];
  selectedId: string | null;
  searchActive: boolean;
  todosActive: boolean;
  liveFocused: boolean;
  livePhase: Phase | null;
  startedAt: number | null;
  searchNudge: boolean;
  onNewMeeting: () => void;
  onSearch: () => void;
  onTodos: () => void;
  onOpen: (id: string) => void;
  onLive: () => void;
  onSettings: () => void;
}

const navBtn = (active: boolean) =>
  `flex h-8 w-full items-center gap-2.5 rounded-lg px-2.5 text-13 font-medium transition-colors duration-150 ${
    active
      ? 'bg-black/[0.06] text-neutral-900 dark:bg-white/10 dark:text-white'
      : 'text-neutral-600 hover:bg-black/[0.04] focus-visible:bg-black/[0.04] dark:text-neutral-300 dark:hover:bg-white/5 dark:focus-visible:bg-white/5'
  }`;

export function Sidebar(p: SidebarProps) {
  return (
    <nav aria-label="Main" className="flex h-full w-[240px] shrink-0 flex-col border-r border-border bg-surface-sunken/60 dark:border-border-dark dark:bg-surface-dark-sunken/60">
      <div className="flex items-center gap-2.5 px-4 pb-4 pt-5">
        <LogoMark size={24} />
        <span className="text-15 font-semibold tracking-tight">Tarnquill</span>
      </div>
      <div className="space-y-1 px-3">
        <button
          type="button"
          onClick={p.onNewMeeting}
          className="mb-2 flex h-9 w-full items-center justify-center gap-1.5 rounded-lg bg-accent text-13 font-semibold text-white shadow-card transition-colors duration-150 hover:bg-accent-hover focus-visible:bg-accent-hover focus-visible:ring-2 focus-visible:ring-accent/40"
        >
          <Plus size={16} aria-hidden="true" /> New meeting
        </button>
        <button
          type="button"
          className={navBtn(p.searchActive)}
          onClick={p.onSearch}
          title={p.searchNudge ? 'Your meetings are searchable now. Find keywords instantly, or ask a question and get an answer from your own notes.' : undefined}
        >
          <Search size={15} aria-hidden="true" /> Search
          {p.searchNudge && <span className="ml-auto h-1.5 w-1.5 rounded-full bg-accent" data-testid="search-nudge" />}
        </button>
        <button type="button" className={navBtn(p.todosActive)} onClick={p.onTodos}>
          <ListTodo size={15} aria-hidden="true" /> To-Dos
        </button>
      </div>
      <h2 className={`${heading} px-5 pb-2 pt-5`}>Meetings</h2>
      <div className="min-h-0 flex-1 overflow-y-auto px-3 pb-3" data-testid="meeting-list">
        {p.livePhase && <RecordingStatusPill phase={p.livePhase} startedAt={p.startedAt} focused={p.liveFocused} onClick={p.onLive} />}
        {p.meetings.length === 0 && !p.livePhase && (
          <p className="px-2.5 py-2 text-12.5 leading-5 text-neutral-500 dark:text-neutral-400">
            No meetings yet. Click <em>New meeting</em> to record your first.
          </p>
        )}
        {p.meetings.map((m) => {
          const active = m.id === p.selectedId;
          return (
            <button
              key={m.id}
              type="button"
              onClick={() => p.onOpen(m.id)}
              aria-current={active ? 'page' : undefined}
              className={`mb-0.5 block w-full rounded-lg px-2.5 py-2 text-left transition-colors duration-150 ${
                active ? 'bg-black/[0.06] dark:bg-white/10' : 'hover:bg-black/[0.04] focus-visible:bg-black/[0.04] dark:hover:bg-white/5 dark:focus-visible:bg-white/5'
              }`}
            >
              <span className="block truncate text-13 font-medium">{m.title || 'Untitled'}</span>
              <span className="block text-11.5 text-neutral-500 dark:text-neutral-400">{formatRelativeTime(m.started_at)}</span>
            </button>
          );
        })}
      </div>
      <div className="border-t border-border px-3 py-2.5 dark:border-border-dark">
        <button type="button" className={navBtn(false)} onClick={p.onSettings}>
          <Gear size={15} aria-hidden="true" /> Settings
        </button>
      </div>
    </nav>
  );
}
