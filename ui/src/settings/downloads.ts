// Download tracking for the model cards and the onboarding finish step: progress per
// "{kind}:{model_id}" key, a stored error per key, and an ETA from recent samples.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { subscribe } from '../views/useBackendEvent';

export interface DownloadProgress {
  kind: string;
  model_id: string;
  bytes: number;
  total: number | null;
  done: boolean;
  error: string | null;
}

export interface Progress {
  bytes: number;
  total: number | null;
  etaSeconds: number | null;
}

export interface Sample {
  t: number;
  bytes: number;
}

export interface DownloadState {
  progressById: Record<string, Progress>;
  errorById: Record<string, string>;
  samples: Record<string, Sample[]>;
}

export const EMPTY_DOWNLOADS: DownloadState = { progressById: {}, errorById: {}, samples: {} };
const WINDOW_MS = 5000;

export const downloadKey = (kind: string, id: string): string => `${kind}:${id}`;

// The samples after adding one, and the ETA they give.
export function nextEta(prev: Sample[], now: number, bytes: number, total: number | null | undefined): { samples: Sample[]; eta: number | null } {
  if (!total || !(total > 0) || bytes >= total) return { samples: prev, eta: null };
  const samples = [...prev, { t: now, bytes }];
  while (samples.length > 1 && now - samples[0].t > WINDOW_MS) samples.shift();
  if (samples.length < 2) return { samples, eta: null };
  const elapsed = (now - samples[0].t) / 1000;
  const gain = bytes - samples[0].bytes;
  if (!(elapsed > 0) || !(gain > 0)) return { samples, eta: null };
  return { samples, eta: Math.max(1, Math.round((total - bytes) / (gain / elapsed))) };
}

export function applyDownloadEvent(s: DownloadState, ev: DownloadProgress, now: number): DownloadState {
  const key = downloadKey(ev.kind, ev.model_id);
  const progressById = { ...s.progressById };
  const errorById = { ...s.errorById };
  const samples = { ...s.samples };
  if (ev.done) {
    delete samples[key];
    delete progressById[key];
    if (ev.error) errorById[key] = ev.error;
    else delete errorById[key];
    return { progressById, errorById, samples };
  }
  const r = nextEta(samples[key] ?? [], now, ev.bytes, ev.total);
  samples[key] = r.samples;
  progressById[key] = { bytes: ev.bytes, total: ev.total ?? null, etaSeconds: r.eta };
  delete errorById[key];
  return { progressById, errorById, samples };
}

// Running downloads found at mount; entries events already made are kept.
export function addActive(s: DownloadState, active: { kind: string; model_id: string; bytes: number; total: number | null }[]): DownloadState {
  const progressById = { ...s.progressById };
  for (const a of active) {
    const key = downloadKey(a.kind, a.model_id);
    if (!(key in progressById)) progressById[key] = { bytes: a.bytes, total: a.total ?? null, etaSeconds: null };
  }
  return { ...s, progressById };
}

export function formatEta(s: number): string {
  if (s < 60) return `${s}s`;
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

export function useModelDownloads(): {
  progressById: Record<string, Progress>;
  errorById: Record<string, string>;
  clearError: (key: string) => void;
} {
  const [state, setState] = useState<DownloadState>(EMPTY_DOWNLOADS);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    api
      .listActiveDownloads<{ kind: string; model_id: string; bytes: number; total: number | null }[]>()
      .then((list) => {
        if (live.current && Array.isArray(list)) setState((s) => addActive(s, list));
      })
      .catch(() => {});
    const off = subscribe<DownloadProgress>('whisper://download', (ev) => {
      if (ev && typeof ev.kind === 'string') setState((s) => applyDownloadEvent(s, ev, Date.now()));
    });
    return () => {
      live.current = false;
      off();
    };
  }, []);
  const clearError = useCallback((key: string) => {
    setState((s) => {
      if (!(key in s.errorById)) return s;
      const errorById = { ...s.errorById };
      delete errorById[key];
      return { ...s, errorById };
    });
  }, []);
  return { progressById: state.progressById, errorById: state.errorById, clearError };
}
