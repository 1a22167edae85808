// The Models tab: speaker identification, the transcription and notes models with their
// downloads, the spoken language and a notes model file of the user's own.
import { Check, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { formatByteSize, formatModelSize, isEnglishOnlyModel, languageLabel, NOTES_MODELS, TRANSCRIPTION_LANGUAGES, TRANSCRIPTION_MODELS } from '../lib/models';
import { btn, Chip, Dialog } from '../views/ui';
import { field, Muted, Notice, Section, Spinner, Switch } from './controls';
import { downloadKey, formatEta, useModelDownloads, type Progress } from './downloads';
import { customFileName, ggufPathProblem, templateLabel } from './logic';

interface Installed {
  model_id: string;
  size_bytes: number;
}
interface InstalledLists {
  whisper: Installed[];
  llm: Installed[];
}
type Kind = 'whisper' | 'llm';
interface Item {
  id: string;
  title: string;
  sizeMb: number;
  text: string;
  recommended?: boolean;
}

const WHISPER_ITEMS: Item[] = TRANSCRIPTION_MODELS.map((m) => ({ id: m.id, title: m.display_name, sizeMb: m.approx_size_mb, text: m.blurb }));
const LLM_ITEMS: Item[] = NOTES_MODELS.map((m, i) => ({
  id: m.id,
  title: `${m.display_name} · ${m.params_label}`,
  sizeMb: m.approx_size_mb,
  text: `${m.blurb} Needs ~${m.min_ram_gb} GB RAM.`,
  recommended: i === 1,
}));

export interface ModelsTabProps {
  whisperId: string;
  llmId: string;
  customLlmPath: string | null;
  customLlmTemplate: string | null;
  transcriptionLanguage: string;
  diarizationEnabled: boolean;
  onWhisper: (id: string) => void;
  onLlm: (id: string) => void;
  onCustom: (path: string | null, template: string | null) => void;
  onLanguage: (code: string) => void;
  onDiarization: (on: boolean) => void;
}

export function ModelsTab(p: ModelsTabProps) {
  const { progressById, errorById, clearError } = useModelDownloads();
  const [installed, setInstalled] = useState<InstalledLists>({ whisper: [], llm: [] });
  const [online, setOnline] = useState(() => (typeof navigator === 'undefined' ? true : navigator.onLine));
  const queue = useRef(new Map<string, Kind>());
  const [queued, setQueued] = useState<Record<string, Kind>>({});
  const [uninstall, setUninstall] = useState<{ kind: Kind; id: string; title: string; bytes: number } | null>(null);

  const reload = useCallback(() => {
    api
      .listInstalledModels<InstalledLists>()
      .then((l) => {
        if (l && Array.isArray(l.whisper) && Array.isArray(l.llm)) setInstalled({ whisper: l.whisper, llm: l.llm });
      })
      .catch(() => {});
  }, []);
  const keySet = Object.keys(progressById).sort().join('|');
  useEffect(reload, [reload, keySet]);

  const prepare = useCallback(
    (kind: Kind, id: string) => {
      clearError(downloadKey(kind, id));
      const call = kind === 'whisper' ? api.transcriberPrepare(id) : api.llmPrepare(id);
      call.catch(() => {});
    },
    [clearError],
  );

  useEffect(() => {
    const on = () => {
      setOnline(true);
      for (const [id, kind] of queue.current) prepare(kind, id);
      queue.current.clear();
      setQueued({});
    };
    const off = () => setOnline(false);
    window.addEventListener('online', on);
    window.addEventListener('offline', off);
    return () => {
      window.removeEventListener('online', on);
      window.removeEventListener('offline', off);
    };
  }, [prepare]);

  const select = (kind: Kind, id: string) => {
    if (kind === 'whisper') p.onWhisper(id);
    else p.onLlm(id);
    if (progressById[downloadKey(kind, id)]) return;
    const isInstalled = installed[kind].some((m) => m.model_id === id);
    if (!isInstalled && !navigator.onLine) {
      queue.current.set(id, kind);
      setQueued(Object.fromEntries(queue.current));
      return;
    }
    prepare(kind, id);
  };

  const section = (kind: Kind, items: Item[], selected: string | null) => {
    const list = installed[kind];
    const bytes = list.reduce((a, m) => a + (m.size_bytes || 0), 0);
    const sel = items.find((i) => i.id === selected && list.some((m) => m.model_id === i.id));
    return (
      <>
        {list.length > 0 && (
          <Muted>
            {list.length} installed · {formatByteSize(bytes)} on disk{sel ? ` · selected: ${sel.title}` : ''}
          </Muted>
        )}
        <div className="space-y-2" role="radiogroup">
          {items.map((it) => {
            const inst = list.find((m) => m.model_id === it.id);
            const key = downloadKey(kind, it.id);
            return (
              <ModelCard
                key={it.id}
                item={it}
                selected={it.id === selected}
                installedBytes={inst ? inst.size_bytes || it.sizeMb * 1e6 : null}
                progress={progressById[key] ?? null}
                error={errorById[key] ?? null}
                queued={queued[it.id] === kind}
                onSelect={() => select(kind, it.id)}
                onRetry={() => prepare(kind, it.id)}
                onCancel={() => void api.downloadCancel(kind, it.id).catch(() => {})}
                onUninstall={() => setUninstall({ kind, id: it.id, title: it.title, bytes: inst?.size_bytes ?? 0 })}
              />
            );
          })}
        </div>
      </>
    );
  };

  const total = [...installed.whisper, ...installed.llm].reduce((a, m) => a + (m.size_bytes || 0), 0);
  const anyInstalled = installed.whisper.length + installed.llm.length > 0;
  const lang = p.transcriptionLanguage;
  return (
    <div className="space-y-5" data-tab="models">
      <Section
        eyebrow="Speaker identification"
        title="Identify speakers automatically"
        text={
          <>
            Splits the system audio into <em>Speaker A</em>, <em>Speaker B</em>, etc. using pyannote ONNX models running locally. Adds a few seconds at the end of each meeting and downloads ~45 MB the first time it's used.
          </>
        }
        control={<Switch label="Identify speakers automatically" checked={p.diarizationEnabled} onChange={p.onDiarization} />}
      />
      {!online && <Notice tone="warn" testId="offline-note">You're offline. Selected models will download automatically when you're back online.</Notice>}
      <Section eyebrow="Transcription" title="Transcription model" text="Turns microphone + system audio into text.">
        {section('whisper', WHISPER_ITEMS, p.whisperId)}
      </Section>
      <Section eyebrow="Language" title="Spoken language" text="Auto-detect works for most meetings. Set a specific language if a meeting is entirely in one non-English language.">
        <select aria-label="Spoken language" className={`${field} w-64`} value={lang} onChange={(e) => p.onLanguage(e.target.value)}>
          {TRANSCRIPTION_LANGUAGES.map((l) => (
            <option key={l.code} value={l.code}>
              {l.code === 'auto' ? 'Auto-detect (recommended)' : l.label}
            </option>
          ))}
        </select>
        {isEnglishOnlyModel(p.whisperId) && (
          <Notice tone="warn">
            {lang !== 'auto' && lang !== 'en'
              ? `You selected ${languageLabel(lang)} but the current transcription model is English-only and cannot transcribe other languages. To record in ${languageLabel(lang)}, switch to a multilingual model (Small, Medium, or Large v3) above.`
              : 'This model is English-only and cannot transcribe other languages. To record in another language, switch to a multilingual model (Small, Medium, or Large v3) above.'}
          </Notice>
        )}
      </Section>
      <Section eyebrow="Notes polishing" title="Notes model" text="Polishes your rough notes into clean meeting notes.">
        {section('llm', LLM_ITEMS, p.customLlmPath ? null : p.llmId)}
        <CustomNotesModelCard path={p.customLlmPath} template={p.customLlmTemplate} onSet={p.onCustom} />
      </Section>
      <Muted>
        Everything runs locally on this machine. Nothing in your notes or transcripts is sent to the cloud.
        {anyInstalled && ` Total models on disk: ${formatByteSize(total)}.`}
      </Muted>
      {uninstall && (
        <UninstallModelDialog
          title={uninstall.title}
          bytes={uninstall.bytes}
          onCancel={() => setUninstall(null)}
          onConfirm={() => {
            const u = uninstall;
            void api
              .uninstallModel(u.kind, u.id)
              .catch(() => {})
              .then(() => {
                setUninstall(null);
                reload();
              });
          }}
        />
      )}
    </div>
  );
}

export function ModelCard({
  item,
  selected,
  installedBytes,
  progress,
  error,
  queued,
  onSelect,
  onRetry,
  onCancel,
  onUninstall,
}: {
  item: Item;
  selected: boolean;
  installedBytes: number | null;
  progress: Progress | null;
  error: string | null;
  queued: boolean;
  onSelect: () => void;
  onRetry: () => void;
  onCancel: () => void;
  onUninstall: () => void;
}) {
  const installed = installedBytes !== null;
  const size = installed ? formatByteSize(installedBytes) : formatModelSize(item.sizeMb);
  return (
    <div
      data-model={item.id}
      data-selected={selected ? '1' : undefined}
      className={`group relative rounded-lg border transition-colors duration-150 ${
        selected ? 'border-accent/60 bg-accent/[0.06]' : 'border-border hover:bg-black/[0.02] dark:border-border-dark dark:hover:bg-white/[0.03]'
      }`}
    >
      <button type="button" role="radio" aria-checked={selected} onClick={onSelect} className="flex w-full items-start gap-3 rounded-lg px-3.5 py-3 text-left focus-visible:bg-black/[0.03] focus-visible:ring-2 focus-visible:ring-accent/40 dark:focus-visible:bg-white/[0.04]">
        <span className={`mt-0.5 flex h-4 w-4 shrink-0 items-center justify-center rounded-full border ${selected ? 'border-accent bg-accent text-white' : 'border-border-strong dark:border-border-dark-strong'}`}>
          {selected && <Check size={10} strokeWidth={3} aria-hidden="true" />}
        </span>
        <span className="min-w-0 flex-1">
          <span className="flex flex-wrap items-center gap-2 pr-8">
            <span className="text-13 font-medium">{item.title}</span>
            <span className="text-12 text-neutral-500 dark:text-neutral-400">{size}</span>
            {selected && <Chip tone="accent">Selected</Chip>}
            {installed && !selected && <Chip>Installed</Chip>}
            {item.recommended && <Chip tone="amber">Recommended</Chip>}
          </span>
          <span className="mt-0.5 block text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">{item.text}</span>
        </span>
      </button>
      {installed && !selected && (
        <button
          type="button"
          title={`Uninstall — reclaim ${size}`}
          aria-label={`Uninstall ${item.title}`}
          onClick={onUninstall}
          className="absolute right-2.5 top-2.5 rounded-md p-1.5 text-neutral-500 opacity-0 transition-opacity hover:bg-black/5 hover:text-red-600 focus-visible:bg-black/5 focus-visible:text-red-600 focus-visible:opacity-100 group-hover:opacity-100 dark:hover:bg-white/10 dark:focus-visible:bg-white/10"
        >
          <Trash2 size={14} aria-hidden="true" />
        </button>
      )}
      {progress ? (
        <div className="px-3.5 pb-3 pl-10" data-state="downloading">
          <div className="h-1.5 overflow-hidden rounded-full bg-black/10 dark:bg-white/10">
            <div className="h-full rounded-full bg-accent transition-[width] duration-300" style={{ width: `${progress.total ? Math.min(100, (progress.bytes / progress.total) * 100) : 40}%` }} />
          </div>
          <div className="mt-1.5 flex items-center gap-3 text-12 text-neutral-600 dark:text-neutral-300">
            <span>
              Downloading… {formatByteSize(progress.bytes)}
              {progress.total ? ` / ${formatByteSize(progress.total)}` : ''}
            </span>
            {progress.etaSeconds !== null && <span>~{formatEta(progress.etaSeconds)} left</span>}
            <button type="button" className={`${btn.link} ml-auto`} onClick={onCancel}>
              Cancel
            </button>
          </div>
        </div>
      ) : queued && !installed ? (
        <div className="px-3.5 pb-3 pl-10 text-12 text-neutral-600 dark:text-neutral-300" data-state="queued">
          Will download when you're back online.
        </div>
      ) : error ? (
        <div className="flex items-center gap-3 px-3.5 pb-3 pl-10 text-12 text-red-700 dark:text-red-300" data-state="failed">
          <span className="min-w-0 flex-1 break-words">{error === 'canceled' ? 'Download canceled.' : `Download failed: ${error}`}</span>
          <button type="button" className={btn.link} onClick={onRetry}>
            Retry
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function CustomNotesModelCard({ path, template, onSet }: { path: string | null; template: string | null; onSet: (path: string | null, template: string | null) => void }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [tpl, setTpl] = useState(template || 'llama3');
  const [msg, setMsg] = useState<{ text: string; tone: 'info' | 'error' } | null>(null);
  const [busy, setBusy] = useState(false);

  if (path) {
    return (
      <div className="rounded-lg border border-accent/60 bg-accent/[0.06] px-3.5 py-3" data-testid="custom-model">
        <div className="flex flex-wrap items-center gap-2">
          <span className="text-13 font-medium">{customFileName(path)}</span>
          <Chip tone="accent">Custom · {templateLabel(template)}</Chip>
          <button type="button" className={`${btn.ghost} ml-auto`} title="Use a catalog model instead" onClick={() => onSet(null, null)}>
            Remove
          </button>
        </div>
        <div className="mt-1 truncate font-mono text-12 text-neutral-600 dark:text-neutral-300" title={path}>
          {path}
        </div>
        <Muted>Notes polishing uses this local model. Select a model above to switch back to a catalog model.</Muted>
      </div>
    );
  }
  if (!open) {
    return (
      <button type="button" onClick={() => setOpen(true)} className="w-full rounded-lg border border-dashed border-border-strong px-3.5 py-3 text-left hover:bg-black/[0.02] focus-visible:bg-black/[0.03] focus-visible:ring-2 focus-visible:ring-accent/40 dark:border-border-dark-strong dark:hover:bg-white/[0.03]">
        <span className="block text-13 font-medium">Use a local model file (.gguf)</span>
        <span className="block text-12.5 text-neutral-600 dark:text-neutral-300">Bring your own GGUF model from disk instead of a catalog model.</span>
      </button>
    );
  }
  const submit = async () => {
    const trimmed = text.trim();
    const problem = ggufPathProblem(trimmed);
    if (problem) {
      setMsg({ text: problem, tone: 'error' });
      return;
    }
    setMsg({ text: 'Loading model…', tone: 'info' });
    setBusy(true);
    try {
      await api.llmPrepareCustom(trimmed, tpl);
      onSet(trimmed, tpl);
      setOpen(false);
      setText('');
      setMsg(null);
    } catch (e) {
      setMsg({ text: errorText(e), tone: 'error' });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="rounded-lg border border-border-strong px-3.5 py-3 dark:border-border-dark-strong" data-testid="custom-form">
      <div className="flex items-center">
        <span className="text-13 font-medium">Use a local model file (.gguf)</span>
        <button
          type="button"
          title="Cancel"
          aria-label="Cancel"
          className={`${btn.ghost} ml-auto`}
          onClick={() => {
            setOpen(false);
            setMsg(null);
          }}
        >
          <X size={14} aria-hidden="true" />
        </button>
      </div>
      <label className="mt-3 block text-12.5 font-medium" htmlFor="custom-gguf-path">
        Full path to the .gguf file
      </label>
      <input
        id="custom-gguf-path"
        autoFocus
        spellCheck={false}
        className={`${field} mt-1 w-full font-mono`}
        placeholder="/home/you/models/my-model.gguf"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !busy) void submit();
        }}
      />
      <label className="mt-3 block text-12.5 font-medium" htmlFor="custom-gguf-template">
        Chat template
      </label>
      <select id="custom-gguf-template" className={`${field} mt-1 w-64`} value={tpl} onChange={(e) => setTpl(e.target.value)}>
        <option value="llama3">Llama 3 / Llama 3.x</option>
        <option value="chatml">ChatML (Qwen, etc.)</option>
      </select>
      <p className="mt-1 text-12 text-neutral-500 dark:text-neutral-400">Pick the format your model was trained with so prompts are wrapped correctly.</p>
      {msg && (
        <div className="mt-3">
          <Notice tone={msg.tone} testId="custom-message">
            <span className="inline-flex items-center gap-1.5">
              {busy && <Spinner />}
              {msg.text}
            </span>
          </Notice>
        </div>
      )}
      <div className="mt-3 flex justify-end">
        <button type="button" className={btn.primary} disabled={busy} onClick={() => void submit()}>
          Use this model
        </button>
      </div>
    </div>
  );
}

export function UninstallModelDialog({ title, bytes, onCancel, onConfirm }: { title: string; bytes: number; onCancel: () => void; onConfirm: () => void }) {
  const size = formatByteSize(bytes);
  return (
    <Dialog title={`Remove ${title}?`} labelId="uninstall-title" onCancel={onCancel}>
      <p className="mt-2 text-13 leading-5 text-neutral-600 dark:text-neutral-300">
        This deletes the model file and reclaims {size}. You can re-download it anytime — it'll just download again the next time you select it.
      </p>
      <div className="mt-6 flex justify-end gap-2">
        <button type="button" className={btn.secondary} onClick={onCancel} data-autofocus>
          Cancel
        </button>
        <button type="button" className={btn.danger} onClick={onConfirm}>
          Remove · free {size}
        </button>
      </div>
    </Dialog>
  );
}
