// The Recording tab's storage sections: the automatic deletion period and every recording
// file still on disk, deleted by hand.
import { Loader2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { formatByteSize } from '../lib/models';
import { loadSettings, saveSettings } from '../lib/settings';
import type { RecordingFile } from '../lib/types';
import { formatRelativeTime } from '../views/format';
import { btn } from '../views/ui';
import { eyebrow, select, sectionText, sectionTitle } from './parts';
import { deleteResultText } from './retroRules';

type ListState = 'loading' | 'ready' | 'error';
const s = (n: number) => (n === 1 ? '' : 's');

export function RecordingRetentionSettings() {
  const [days, setDays] = useState(0);
  const [loaded, setLoaded] = useState(false);
  const [listState, setListState] = useState<ListState>('loading');
  const [files, setFiles] = useState<RecordingFile[]>([]);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const stateRef = useRef<ListState>('loading');

  const loadList = useCallback(async () => {
    if (stateRef.current !== 'ready') {
      stateRef.current = 'loading';
      setListState('loading');
    }
    try {
      const list = await api.listRecordings<RecordingFile[]>();
      const arr = Array.isArray(list) ? list : [];
      setFiles(arr);
      const ids = new Set(arr.map((f) => f.id));
      setSelected((sel) => new Set([...sel].filter((id) => ids.has(id))));
      stateRef.current = 'ready';
      setListState('ready');
    } catch {
      stateRef.current = 'error';
      setListState('error');
    }
  }, []);

  useEffect(() => {
    void loadSettings()
      .then((st) => setDays(st.recordingRetentionDays))
      .catch(() => {})
      .finally(() => setLoaded(true));
    void loadList();
  }, [loadList]);

  const toggle = (id: string) =>
    setSelected((sel) => {
      const next = new Set(sel);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const selectedFiles = files.filter((f) => selected.has(f.id));
  const selectedBytes = selectedFiles.reduce((n, f) => n + (f.size_bytes || 0), 0);
  const totalBytes = files.reduce((n, f) => n + (f.size_bytes || 0), 0);
  const allSelected = files.length > 0 && files.every((f) => selected.has(f.id));

  const remove = async () => {
    setConfirming(false);
    setDeleting(true);
    setMessage(null);
    const ids = selectedFiles.map((f) => f.id);
    try {
      const failures = await api.deleteRecordings<{ id: string; error: string }[]>(ids);
      setMessage(deleteResultText(ids.length, selectedBytes, Array.isArray(failures) ? failures : []));
    } catch (e) {
      setMessage(`Nothing was deleted. ${errorText(e)}`);
    }
    setDeleting(false);
    setSelected(new Set());
    await loadList();
  };

  if (!loaded) return <div className="text-13 text-neutral-500 dark:text-neutral-400">Loading…</div>;

  return (
    <section data-section="retention" data-list={listState}>
      <div className={eyebrow}>Storage</div>
      <h3 className={sectionTitle}>Delete old recordings automatically</h3>
      <p className={sectionText}>
        Recording audio can add up over hundreds of meetings. Set a retention period and Tarnquill deletes a recording&rsquo;s audio file once it passes that age. The meeting&rsquo;s transcript, notes, and speaker names are never touched, so it stays fully searchable.
      </p>
      <label className="mt-3 flex items-center justify-between gap-4 text-13">
        <span>Delete recordings older than</span>
        <select
          className={select}
          value={days}
          onChange={(e) => {
            const d = Number(e.target.value);
            setDays(d);
            void saveSettings({ recordingRetentionDays: d }).catch(() => {});
          }}
        >
          <option value={0}>Off (never delete automatically)</option>
          <option value={7}>7 days</option>
          <option value={30}>30 days</option>
          <option value={90}>90 days</option>
        </select>
      </label>

      <div className={`${eyebrow} mt-7`}>On this computer</div>
      <h3 className={sectionTitle}>Past recordings</h3>
      <p className={sectionText}>Every recording audio file still on disk, newest first. Select the ones you don&rsquo;t need anymore, or select all.</p>
      <div className="mt-3">
        {listState === 'loading' && <p className="text-13 text-neutral-500 dark:text-neutral-400">Scanning recordings…</p>}
        {listState === 'error' && (
          <p role="alert" className="flex items-center gap-3 text-13 text-neutral-600 dark:text-neutral-300">
            Could not load your recordings just now. Nothing was changed.
            <button type="button" className={btn.link} onClick={() => void loadList()}>
              Try again
            </button>
          </p>
        )}
        {listState === 'ready' && files.length === 0 && <p className="text-13 text-neutral-500 dark:text-neutral-400">No recordings on disk right now. Nothing to clean up.</p>}
        {listState === 'ready' && files.length > 0 && (
          <>
            <label className="flex items-center gap-2 text-12.5 font-medium">
              <input type="checkbox" className="accent-[#1f8a52]" checked={allSelected} onChange={() => setSelected(allSelected ? new Set() : new Set(files.map((f) => f.id)))} />
              Select all ({files.length}, {formatByteSize(totalBytes)} total)
            </label>
            <ul className="mt-2 max-h-[220px] divide-y divide-border overflow-y-auto rounded-xl border border-border bg-surface-raised dark:divide-border-dark dark:border-border-dark dark:bg-surface-dark-raised">
              {files.map((f) => (
                <li key={f.id}>
                  <label className="flex cursor-pointer items-center gap-3 px-3 py-2 text-12.5 hover:bg-black/[0.03] dark:hover:bg-white/5" data-testid="recording-row">
                    <input type="checkbox" className="accent-[#1f8a52]" checked={selected.has(f.id)} onChange={() => toggle(f.id)} />
                    <span className="min-w-0 flex-1">
                      <span className="block truncate font-medium">{f.meeting_title || 'Unmatched recording'}</span>
                      <span className="block text-11.5 text-neutral-500 dark:text-neutral-400">
                        {f.kind === 'sys' ? 'System audio' : 'Microphone'} · {formatRelativeTime(Math.floor(f.modified_ms / 1000))}
                      </span>
                    </span>
                    <span className="shrink-0 tabular-nums text-neutral-500 dark:text-neutral-400">{formatByteSize(f.size_bytes)}</span>
                  </label>
                </li>
              ))}
            </ul>
          </>
        )}
        {message && (
          <p role="status" className="mt-2 text-12.5 text-neutral-600 dark:text-neutral-300" data-testid="delete-result">
            {message}
          </p>
        )}
        {listState === 'ready' && files.length > 0 && (
          <div className="mt-3">
            {confirming ? (
              <div className="rounded-lg border border-red-500/30 bg-red-500/10 px-3 py-2.5 text-12.5 leading-5" data-testid="delete-confirm">
                Delete {selectedFiles.length} recording{s(selectedFiles.length)} and free {formatByteSize(selectedBytes)}? This can&rsquo;t be undone. Transcripts and notes are kept.
                <div className="mt-2 flex justify-end gap-2">
                  <button type="button" className={btn.secondary} onClick={() => setConfirming(false)}>
                    Cancel
                  </button>
                  <button type="button" className={btn.danger} disabled={deleting} onClick={() => void remove()}>
                    {deleting && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
                    Delete
                  </button>
                </div>
              </div>
            ) : (
              <button type="button" className={btn.secondary} disabled={selectedFiles.length === 0 || deleting} onClick={() => setConfirming(true)}>
                {deleting && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
                Delete selected ({selectedFiles.length})
              </button>
            )}
          </div>
        )}
      </div>
    </section>
  );
}
