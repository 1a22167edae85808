// Naming the speakers of a saved meeting: the panel of speakers the back end could not
// identify, and the Speakers tab where every name can be set, corrected or renamed. Both
// confirm through one command; the page reloads everything after each confirmation.
import { BadgeCheck, Calendar, Check, Mic, Monitor, Play, Square, Tag, User, Users, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { formatClock } from './format';
import { completions, hintTooltip, knownNames, moveHighlight, type ResolveHint } from './nameCompletion';
import { btn, heading } from './ui';

export interface SpeakerQuote {
  t_ms: number;
  text: string;
}

export interface SpeakerResolveEntry {
  speaker: string;
  resolved: boolean;
  confirmed: boolean;
  negligible: boolean;
  snippet_wav_b64: string | null;
  snippet_t_ms: number | null;
  talk_time_ms: number;
  first_spoke_ms: number;
  quotes: SpeakerQuote[];
  hints: ResolveHint[];
}

export interface SuggestionLike {
  speaker: string;
  name: string;
  confidence?: number | null;
  source?: string | null;
  support?: number | null;
  auto_applied: boolean;
}

const secs = (ms: number | null | undefined) => formatClock(Math.floor((ms ?? 0) / 1000));

const field =
  'h-8 w-full min-w-0 rounded-lg border border-border-strong bg-surface-raised px-2.5 text-13 disabled:opacity-60 dark:border-border-dark-strong dark:bg-surface-dark';

// A text field offering known names as the user types.
// `wide` gives the field a line of its own, for a placeholder longer than the row leaves room for.
export function NameField({ value, onChange, known, onSubmit, placeholder, disabled, label, children, wide }: { value: string; onChange: (v: string) => void; known: string[]; onSubmit: () => void; placeholder: string; disabled?: boolean; label: string; children?: React.ReactNode; wide?: boolean }) {
  const [open, setOpen] = useState(false);
  const [hi, setHi] = useState(0);
  const closing = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const items = completions(value, known);
  useEffect(() => () => clearTimeout(closing.current), []);
  const take = (name: string) => {
    onChange(name);
    setOpen(false);
  };
  return (
    <div className={`relative min-w-0 flex-1 ${wide ? 'basis-full' : ''}`}>
      <input
        type="text"
        aria-label={label}
        className={`${field} ${children ? 'pr-28' : ''}`}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        role="combobox"
        aria-expanded={open && items.length > 0}
        aria-autocomplete="list"
        onFocus={() => setOpen(true)}
        onBlur={() => {
          closing.current = setTimeout(() => setOpen(false), 120);
        }}
        onChange={(e) => {
          onChange(e.target.value);
          setHi(0);
          setOpen(true);
        }}
        onKeyDown={(e) => {
          const listed = open && items.length > 0;
          if (listed && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
            e.preventDefault();
            setHi((i) => moveHighlight(i, items.length, e.key === 'ArrowDown' ? 1 : -1));
          } else if (listed && e.key === 'Escape') {
            e.stopPropagation();
            setOpen(false);
          } else if (e.key === 'Enter') {
            e.preventDefault();
            if (listed) take(items[Math.min(hi, items.length - 1)]);
            else onSubmit();
          }
        }}
      />
      {children && <div className="absolute inset-y-0 right-1.5 flex items-center">{children}</div>}
      {open && items.length > 0 && (
        <ul role="listbox" className="absolute left-0 right-0 top-9 z-20 overflow-hidden rounded-lg border border-border bg-surface-raised py-1 shadow-modal dark:border-border-dark dark:bg-surface-dark-raised">
          {items.map((n, i) => (
            <li
              key={n}
              role="option"
              aria-selected={i === hi}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => take(n)}
              className={`cursor-pointer px-2.5 py-1.5 text-13 ${i === hi ? 'bg-accent/10 text-accent' : ''}`}
            >
              {n}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

const CHIP_TONE: Record<string, string> = {
  'screen-roster': 'bg-indigo-500/15 text-indigo-700 dark:text-indigo-300',
  calendar: 'bg-sky-500/15 text-sky-700 dark:text-sky-300',
};
const CHIP_ICON: Record<string, typeof Monitor> = { screen: Monitor, 'screen-roster': Users, calendar: Calendar, 'self-introduction': User, 'direct-address': User };

export function SpeakerResolveRow({ meetingId, entry, known, voiceHeld, onSkip, onConfirmed }: { meetingId: string; entry: SpeakerResolveEntry; known: string[]; voiceHeld: boolean; onSkip: () => void; onConfirmed: () => void }) {
  const [name, setName] = useState('');
  const [status, setStatus] = useState<{ s: 'idle' | 'saving' | 'done' | 'error'; error?: string; enrolled?: boolean; name?: string }>({ s: 'idle' });
  const [playing, setPlaying] = useState(false);
  const player = useRef<HTMLAudioElement | null>(null);
  useEffect(
    () => () => {
      player.current?.pause();
    },
    [],
  );
  const play = () => {
    if (playing && player.current) {
      player.current.pause();
      player.current.currentTime = 0;
      setPlaying(false);
      return;
    }
    if (!entry.snippet_wav_b64) return;
    if (!player.current) {
      const a = new Audio(`data:audio/wav;base64,${entry.snippet_wav_b64}`);
      a.onended = () => setPlaying(false);
      a.onerror = () => setPlaying(false);
      player.current = a;
    }
    player.current.currentTime = 0;
    setPlaying(true);
    player.current.play().catch(() => setPlaying(false));
  };
  const confirm = async () => {
    const n = name.trim();
    if (!n) return;
    setStatus({ s: 'saving' });
    try {
      const r = await api.confirmSpeakerName<{ enrolled?: boolean }>(meetingId, entry.speaker, n);
      setStatus({ s: 'done', enrolled: r?.enrolled === true, name: n });
      onConfirmed();
    } catch (e) {
      setStatus({ s: 'error', error: errorText(e) });
    }
  };
  const clip = entry.snippet_t_ms !== null && entry.snippet_t_ms !== undefined ? secs(entry.snippet_t_ms) : null;
  if (status.s === 'done')
    return (
      <div className="rounded-xl border border-accent/25 bg-accent/[0.07] p-4 text-13" data-testid="resolve-row">
        <p>
          {entry.speaker} is now {status.name} in this meeting’s transcript.
        </p>
        <p className="mt-1 text-12.5 text-neutral-600 dark:text-neutral-300">
          {status.enrolled ? "Their voice was learned — they'll be auto-labeled next time." : "Their voice couldn't be learned this time (recording no longer in memory)."}
        </p>
      </div>
    );
  return (
    <div className="rounded-xl border border-border bg-surface-raised p-4 dark:border-border-dark dark:bg-surface-dark-raised" data-testid="resolve-row">
      <div className="flex flex-wrap items-center gap-x-3 gap-y-1">
        <span className="text-14 font-semibold">{entry.speaker}</span>
        {entry.negligible && (
          <span title="Very brief — likely not a real participant (e.g. a hang-up or a single word). Shown because you chose to see every detected cluster." className="rounded-full bg-black/5 px-2 py-0.5 text-10.5 font-medium text-neutral-600 dark:bg-white/10 dark:text-neutral-300">
            brief
          </span>
        )}
        <span className="text-12 text-neutral-500 dark:text-neutral-400">
          spoke {secs(entry.talk_time_ms)} · first heard {secs(entry.first_spoke_ms)}
        </span>
        {entry.snippet_wav_b64 && (
          <button type="button" className={`${btn.ghost} ml-auto`} onClick={play} title={clip ? `Play a short clip of this speaker (from ${clip})` : 'Play a short clip of this speaker'}>
            {playing ? <Square size={12} aria-hidden="true" /> : <Play size={12} aria-hidden="true" />}
            {playing ? 'Stop' : clip ? `Hear them (at ${clip})` : 'Hear them'}
          </button>
        )}
      </div>
      {entry.quotes.length > 0 && (
        <ul className="mt-2 space-y-1">
          {entry.quotes.map((q, i) => (
            <li key={i} className="flex gap-2 text-12.5">
              <span className="w-12 shrink-0 tabular-nums text-neutral-500">{secs(q.t_ms)}</span>
              <span className="min-w-0 italic text-neutral-700 dark:text-neutral-300">“{q.text}”</span>
            </li>
          ))}
        </ul>
      )}
      {entry.hints.length > 0 && (
        <div className="mt-3 flex flex-wrap items-center gap-1.5 text-12">
          <span className="text-neutral-500 dark:text-neutral-400">Could be:</span>
          {entry.hints.map((h) => {
            const Icon = CHIP_ICON[h.source] ?? Tag;
            return (
              <button
                key={`${h.source}:${h.name}`}
                type="button"
                title={hintTooltip(h)}
                onClick={() => setName(h.name)}
                className={`inline-flex h-6 items-center gap-1 rounded-full px-2 font-medium transition-colors duration-150 hover:brightness-95 focus-visible:ring-2 focus-visible:ring-accent/40 ${CHIP_TONE[h.source] ?? 'bg-teal-500/15 text-teal-700 dark:text-teal-300'}`}
              >
                <Icon size={11} aria-hidden="true" />
                {h.name}
              </button>
            );
          })}
        </div>
      )}
      <div className="mt-3 flex flex-wrap items-center gap-2">
        <NameField
          wide={!voiceHeld}
          label={`Name for ${entry.speaker}`}
          value={name}
          onChange={setName}
          known={known}
          onSubmit={() => void confirm()}
          placeholder={voiceHeld ? 'Name this speaker…' : "Name this speaker (voice can't be learned — recording not in memory)"}
        />
        <button type="button" className={btn.primary} disabled={name.trim() === '' || status.s === 'saving'} onClick={() => void confirm()}>
          Confirm
        </button>
        <button type="button" className={btn.secondary} title="Leave this speaker unnamed" disabled={status.s === 'saving'} onClick={onSkip}>
          Skip
        </button>
      </div>
      {status.s === 'error' && (
        <p className="mt-2 truncate text-12 text-red-600 dark:text-red-400" title={status.error}>
          {status.error}
        </p>
      )}
    </div>
  );
}

export function SpeakerNamingPanel({ meetingId, entries, voiceprintLabels, peopleNames, onConfirmed }: { meetingId: string; entries: SpeakerResolveEntry[]; voiceprintLabels: Set<string>; peopleNames: string[]; onConfirmed: () => void }) {
  const [skipped, setSkipped] = useState<Set<string>>(new Set());
  const [showBrief, setShowBrief] = useState(false);
  const [showConfirmed, setShowConfirmed] = useState(false);
  const candidates = entries.filter((e) => !e.resolved && !skipped.has(e.speaker));
  const brief = candidates.filter((e) => e.negligible).length;
  const rows = candidates.filter((e) => !e.negligible || showBrief);
  const confirmed = entries.filter((e) => e.confirmed);
  if (rows.length === 0 && confirmed.length === 0 && brief === 0) return null;
  const known = knownNames(entries, peopleNames);
  return (
    <section className="mt-6 rounded-2xl border border-border bg-surface-sunken/50 p-5 dark:border-border-dark dark:bg-surface-dark-sunken/50" data-testid="naming-panel">
      <p className={heading}>Speakers</p>
      <h2 className="mt-1 text-15 font-semibold tracking-tight">Who was in this meeting?</h2>
      {rows.length > 0 ? (
        <>
          <p className="mt-1 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">
            Some speakers couldn’t be identified automatically. Listen to a clip or use the clues, then confirm a name — Tarnquill learns their voice so they’re labeled automatically next time. Chips are clues, not conclusions.
          </p>
          <div className="mt-4 space-y-3">
            {rows.map((e) => (
              <SpeakerResolveRow
                key={e.speaker}
                meetingId={meetingId}
                entry={e}
                known={known.filter((n) => n !== e.speaker)}
                voiceHeld={voiceprintLabels.has(e.speaker)}
                onSkip={() => setSkipped((s) => new Set(s).add(e.speaker))}
                onConfirmed={onConfirmed}
              />
            ))}
          </div>
        </>
      ) : (
        confirmed.length > 0 && (
          <p className="mt-2 inline-flex items-center gap-1.5 text-13 text-accent">
            <Check size={15} aria-hidden="true" /> Everyone’s identified.
          </p>
        )
      )}
      <div className="mt-3 flex flex-wrap gap-x-4 gap-y-1">
        {confirmed.length > 0 && (
          <button type="button" className={btn.link} onClick={() => setShowConfirmed((v) => !v)}>
            {confirmed.length} confirmed — {showConfirmed ? 'hide' : 'show'}
          </button>
        )}
        {!showBrief && brief > 0 && (
          <button type="button" className={btn.link} onClick={() => setShowBrief(true)}>
            {brief === 1 ? '1 more detected speaker (very brief) — show' : `${brief} more detected speakers (very brief) — show`}
          </button>
        )}
      </div>
      {showConfirmed && confirmed.length > 0 && (
        <div className="mt-2 text-12.5 text-neutral-600 dark:text-neutral-300">
          <ul>
            {confirmed.map((e) => (
              <li key={e.speaker}>{e.speaker} — confirmed</li>
            ))}
          </ul>
          <p className="mt-1 text-neutral-500">Rename a confirmed speaker from the Speakers tab.</p>
        </div>
      )}
    </section>
  );
}

export function formatConfidence(c: number | null | undefined): string | null {
  if (typeof c !== 'number' || !Number.isFinite(c) || c <= 0) return null;
  return `${Math.round(Math.min(1, c) * 100)}%`;
}

const rowBox = 'flex flex-wrap items-center gap-2 border-t border-border py-3 first:border-t-0 dark:border-border-dark';

function ConfirmedSpeakerRow({ meetingId, name, onReload }: { meetingId: string; name: string; onReload: () => void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(name);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const cancel = () => {
    setEditing(false);
    setText(name);
    setError(null);
  };
  const save = async () => {
    const t = text.trim();
    if (t === '' || t === name) return cancel();
    setSaving(true);
    try {
      await api.confirmSpeakerName(meetingId, name, t);
      setEditing(false);
      setError(null);
      onReload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className={`group ${rowBox}`}>
      <BadgeCheck size={16} className="text-accent" aria-hidden="true" />
      {editing ? (
        <>
          <input
            aria-label={`New name for ${name}`}
            className={`${field} max-w-xs`}
            value={text}
            autoFocus
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void save();
              if (e.key === 'Escape') cancel();
            }}
          />
          <button type="button" className={btn.primary} disabled={text.trim() === '' || saving} onClick={() => void save()}>
            Save
          </button>
          <button type="button" className={btn.secondary} onClick={cancel}>
            Cancel
          </button>
          {error && (
            <span className="min-w-0 max-w-full truncate text-12 text-red-600 dark:text-red-400" title={error}>
              {error}
            </span>
          )}
        </>
      ) : (
        <>
          <span className="text-13 font-medium">{name}</span>
          <span className="text-12 text-accent" title="You confirmed this name. They'll be auto-labeled in future meetings.">
            Confirmed
          </span>
          <button type="button" className={`${btn.ghost} ml-auto opacity-0 group-hover:opacity-100 focus-visible:opacity-100`} title="Rename this speaker in this meeting" onClick={() => setEditing(true)}>
            Rename
          </button>
        </>
      )}
    </div>
  );
}

function AutoNamedSpeakerRow({ meetingId, s, onReload }: { meetingId: string; s: SuggestionLike; onReload: () => void }) {
  const [text, setText] = useState(s.name);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const conf = formatConfidence(s.confidence);
  const voice = s.source === 'voiceprint';
  const support = s.support ?? 0;
  const can = text.trim() !== '' && text.trim() !== s.name;
  const save = async () => {
    if (!can) return;
    const n = text.trim();
    try {
      const r = await api.confirmSpeakerName<{ enrolled?: boolean }>(meetingId, s.speaker, n);
      setResult(`${s.name} is now ${n} in this meeting.${r?.enrolled ? " They'll be auto-labeled next time." : ''}`);
      setError(null);
      onReload();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <div className={rowBox}>
      <div className="relative min-w-0 max-w-sm flex-1">
        <input aria-label={`Name for ${s.speaker}`} className={`${field} pr-28`} value={text} onChange={(e) => setText(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && void save()} />
        {text === s.name && conf && (
          <span
            className="absolute inset-y-1 right-1.5 inline-flex items-center gap-1 rounded-md bg-accent/10 px-1.5 text-11 font-medium text-accent"
            title={
              voice
                ? `Matched by voice. This voice matches the voiceprint saved on this computer for ${s.name}. Nothing leaves your device. Click the name to change it.`
                : `Named from your screen. Tarnquill read this name in the meeting window ${support} time${support === 1 ? '' : 's'}, entirely on this computer. Click the name to change it.`
            }
          >
            {voice ? <Mic size={11} aria-hidden="true" /> : <Monitor size={11} aria-hidden="true" />}
            {voice ? 'Voice' : 'Screen'} · {conf}
          </span>
        )}
      </div>
      <button type="button" className={btn.primary} disabled={!can} onClick={() => void save()}>
        Save
      </button>
      {result && <span className="text-12.5 text-accent">{result}</span>}
      {error && <span className="truncate text-12 text-red-600 dark:text-red-400" title={error}>{error}</span>}
    </div>
  );
}

function DiarizedSpeakerRow({ meetingId, label, held, suggestion, onDismiss, onReload }: { meetingId: string; label: string; held: boolean; suggestion?: SuggestionLike; onDismiss: () => void; onReload: () => void }) {
  const [text, setText] = useState(suggestion?.name ?? '');
  const touched = useRef(false);
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (suggestion && !touched.current && text === '') setText(suggestion.name);
  }, [suggestion]); // eslint-disable-line react-hooks/exhaustive-deps
  const save = async () => {
    const n = text.trim();
    if (!held || n === '' || saving) return;
    setSaving(true);
    try {
      await api.confirmSpeakerName(meetingId, label, n);
      setResult(`${label} is now ${n} in this meeting. They'll be auto-labeled next time.`);
      setError(null);
      onReload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className={rowBox}>
      <span className="w-24 shrink-0 text-13 font-medium">{label}</span>
      <div className="relative min-w-0 max-w-sm flex-1">
        <input
          aria-label={`Name for ${label}`}
          className={`${field} ${suggestion ? 'pr-28' : ''}`}
          value={text}
          disabled={!held}
          placeholder={held ? 'Name this speaker…' : 'Unavailable'}
          onChange={(e) => {
            touched.current = true;
            setText(e.target.value);
          }}
          onKeyDown={(e) => e.key === 'Enter' && void save()}
        />
        {suggestion && (
          <span className="absolute inset-y-1 right-1.5 inline-flex items-center gap-1 rounded-md bg-accent/10 pl-1.5 text-11 font-medium text-accent" title={`Read from the meeting window (${suggestion.support ?? 0} sightings). Confirm to enroll, or dismiss.`}>
            Suggested
            <button
              type="button"
              title="Dismiss this suggestion"
              aria-label="Dismiss this suggestion"
              className="rounded p-0.5 hover:bg-accent/20 focus-visible:bg-accent/20"
              onClick={() => {
                if (text.trim() === '' || text === suggestion.name) setText('');
                onDismiss();
              }}
            >
              <X size={11} aria-hidden="true" />
            </button>
          </span>
        )}
      </div>
      <button type="button" className={btn.primary} disabled={!held || text.trim() === '' || saving} onClick={() => void save()}>
        {suggestion ? 'Confirm' : 'Enroll'}
      </button>
      {result && <span className="text-12.5 text-accent">{result}</span>}
      {error && <span className="truncate text-12 text-red-600 dark:text-red-400" title={error}>{error}</span>}
    </div>
  );
}

export function SpeakersTab(p: {
  meetingId: string;
  diarized: string[];
  voiceprintLabels: Set<string>;
  pending: Record<string, SuggestionLike>;
  autoApplied: SuggestionLike[];
  confirmedNames: string[];
  onDismiss: (label: string) => void;
  onReload: () => void;
}) {
  if (p.diarized.length === 0 && p.autoApplied.length === 0 && p.confirmedNames.length === 0)
    return <p className="text-13 text-neutral-500 dark:text-neutral-400">No speakers were diarized for this meeting.</p>;
  const lost = p.diarized.some((l) => !p.voiceprintLabels.has(l));
  return (
    <div>
      <p className="mb-3 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">
        Name a recurring speaker once and Tarnquill learns their voiceprint, so the same person is auto-labeled in future meetings. Voiceprints are stored on-device and never leave your machine. Names read from your screen or matched by voice are applied automatically with a confidence level. Every name stays editable, even at 100%.
      </p>
      {p.confirmedNames.map((n) => (
        <ConfirmedSpeakerRow key={`c:${n}`} meetingId={p.meetingId} name={n} onReload={p.onReload} />
      ))}
      {p.autoApplied.map((s) => (
        <AutoNamedSpeakerRow key={`a:${s.speaker}`} meetingId={p.meetingId} s={s} onReload={p.onReload} />
      ))}
      {lost && <p className="my-2 text-12.5 text-amber-700 dark:text-amber-300">Some speakers' voiceprints are no longer in memory — enroll right after recording, or re-run transcription on this meeting.</p>}
      {p.diarized.map((l) => (
        <DiarizedSpeakerRow key={`d:${l}`} meetingId={p.meetingId} label={l} held={p.voiceprintLabels.has(l)} suggestion={p.pending[l]} onDismiss={() => p.onDismiss(l)} onReload={p.onReload} />
      ))}
    </div>
  );
}
