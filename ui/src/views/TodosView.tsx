// The action items the notes assign to the user, with their done ticks.
import { ArrowLeft, Check } from 'lucide-react';
import { useEffect, useState } from 'react';
import { api } from '../lib/api';
import { loadSettings, ownerAliasList } from '../lib/settings';
import { formatRelativeTime } from './format';
import { btn } from './ui';

export interface Todo {
  id: string;
  meeting_id: string;
  text: string;
  done: boolean;
  meeting_title: string;
  meeting_started_at: number;
}

// The list is read only once the scan for meetings without to-dos has answered; null when
// it could not be read.
export async function loadTodos(): Promise<Todo[] | null> {
  await api.backfillTodos().catch(() => {});
  try {
    const s = await loadSettings();
    const list = await api.listTodos<Todo[]>(ownerAliasList(s));
    return Array.isArray(list) ? list : [];
  } catch {
    return null;
  }
}

// A tick shows at once and is undone when the back end refuses it.
export async function tickTodo(t: Todo, flip: (id: string, done: boolean) => void): Promise<void> {
  const next = !t.done;
  flip(t.id, next);
  try {
    await api.setTodoDone(t.id, next);
  } catch {
    flip(t.id, t.done);
  }
}

const muted = 'text-13 leading-5 text-neutral-500 dark:text-neutral-400';

export function TodosView({ onBack, onOpen }: { onBack: () => void; onOpen: (id: string) => void }) {
  const [todos, setTodos] = useState<Todo[] | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let alive = true;
    void loadTodos().then((list) => {
      if (!alive) return;
      if (list) setTodos(list);
      else setFailed(true);
    });
    return () => {
      alive = false;
    };
  }, []);

  const flip = (id: string, done: boolean) => setTodos((l) => l && l.map((t) => (t.id === id ? { ...t, done } : t)));
  const tick = (t: Todo) => tickTodo(t, flip);

  const open = todos?.filter((t) => !t.done) ?? [];
  const done = todos?.filter((t) => t.done) ?? [];
  const item = (t: Todo) => (
    <li key={t.id} data-testid="todo" data-done={t.done ? '1' : '0'} className="flex items-start gap-3 rounded-xl border border-border bg-surface-raised px-4 py-3 shadow-card dark:border-border-dark dark:bg-surface-dark-raised">
      <button
        type="button"
        title={t.done ? 'Mark not done' : 'Mark done'}
        aria-label={t.done ? 'Mark not done' : 'Mark done'}
        aria-pressed={t.done}
        className={`mt-0.5 flex h-[18px] w-[18px] shrink-0 items-center justify-center rounded-full border transition-colors ${t.done ? 'border-accent bg-accent text-white hover:bg-accent-hover focus-visible:bg-accent-hover' : 'border-border-strong hover:border-accent hover:bg-accent/10 focus-visible:border-accent focus-visible:bg-accent/10 dark:border-border-dark-strong'}`}
        onClick={() => void tick(t)}
      >
        {t.done && <Check size={12} strokeWidth={3} aria-hidden="true" />}
      </button>
      <div className="min-w-0 flex-1">
        <div className={`break-words text-13.5 leading-5 ${t.done ? 'text-neutral-400 line-through' : ''}`}>{t.text}</div>
        <button type="button" className={`${btn.link} mt-0.5 max-w-full truncate text-left text-11.5 font-normal`} onClick={() => onOpen(t.meeting_id)}>
          {t.meeting_title || 'Untitled'} · {formatRelativeTime(t.meeting_started_at)}
        </button>
      </div>
    </li>
  );

  return (
    <div className="mx-auto w-full max-w-[720px] px-8 py-8" data-view="todos" data-state={failed ? 'failed' : todos ? 'ready' : 'loading'}>
      <button type="button" className={`${btn.link} inline-flex items-center gap-1`} onClick={onBack}>
        <ArrowLeft size={13} aria-hidden="true" />
        Back
      </button>
      <h1 className="mt-4 text-22 font-semibold tracking-tight">To-Dos</h1>
      <p className="mt-1.5 text-13.5 leading-6 text-neutral-600 dark:text-neutral-300">
        Action items assigned to you, pulled from every meeting&rsquo;s notes. These are suggestions the notes made, not certainties — check one off once it&rsquo;s done, or open the meeting to see the full context.
      </p>
      <div className="mt-6">
        {failed ? (
          <p role="alert" className={muted}>
            Couldn&rsquo;t load your to-dos. Try reopening this view.
          </p>
        ) : !todos ? (
          <div className="space-y-2">
            {[0, 1, 2].map((i) => (
              <div key={i} className="h-[62px] animate-pulse rounded-xl bg-black/5 dark:bg-white/5" />
            ))}
          </div>
        ) : todos.length === 0 ? (
          <p className={muted}>Nothing assigned to you yet. Action items show up here once a meeting&rsquo;s notes finish generating and name you as the owner.</p>
        ) : (
          <>
            {open.length > 0 && <ul className="space-y-2">{open.map(item)}</ul>}
            {done.length > 0 && (
              <section className={open.length > 0 ? 'mt-7' : ''}>
                <h2 className="text-10.5 font-semibold uppercase tracking-[0.08em] text-neutral-500 dark:text-neutral-400">Done ({done.length})</h2>
                <ul className="mt-2 space-y-2">{done.map(item)}</ul>
              </section>
            )}
          </>
        )}
      </div>
    </div>
  );
}
