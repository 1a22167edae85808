// "Save a receipt": one moment of a meeting as a single local file, with a short clip when
// the recording is still here.
import { AlertTriangle, ChevronDown, ChevronUp, Info, Loader2, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { errorText } from '../lib/ipc';
import { recordActivation, reportAppError } from '../lib/reporting';
import type { Meeting } from '../lib/types';
import { clipNote, clipWindow, LONGEST_CLIP_S, offsetClock, parseReceiptError, quoteOf, selectedLines, selectionBounds, speakerOf, timestampLine, type ContextSegment, type TranscriptLine } from './receipt';
import { btn, Dialog, heading } from './ui';

export interface ReceiptContext {
  segments: ContextSegment[];
  audio_available: boolean;
  audio_duration_ms: number | null;
}

interface ClipRender {
  wav_base64: string;
  start_ms: number;
  end_ms: number;
}

type ClipState =
  | { s: 'idle' }
  | { s: 'loading' }
  | { s: 'ready'; clip: ClipRender; window: { start: number; end: number } }
  | { s: 'error'; kind: 'no-audio' | 'decode'; message: string };

export interface ReceiptDialogProps {
  meeting: Meeting;
  lines: TranscriptLine[];
  context: ReceiptContext | null;
  startIdx: number;
  endIdx: number;
  entry: 'selection' | 'search';
  suggestedNames: Set<string>;
  onClose: () => void;
  onSaved: (path: string) => void;
}

const CONTEXT_LINES = 2;

export function ReceiptDialog({ meeting, lines, context, startIdx, endIdx, entry, suggestedNames, onClose, onSaved }: ReceiptDialogProps) {
  const clamp = (i: number) => Math.max(0, Math.min(lines.length - 1, i));
  const [first, setFirst] = useState(clamp(startIdx));
  const [last, setLast] = useState(Math.max(clamp(startIdx), clamp(endIdx)));
  const [lengthS, setLengthS] = useState(20);
  const [noAudio, setNoAudio] = useState(false);
  const [clip, setClip] = useState<ClipState>({ s: 'idle' });
  const [saveError, setSaveError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const request = useRef(0);

  const sel = selectedLines(lines, first, last);
  const { start, end } = selectionBounds(sel);
  const usable = !noAudio && context?.audio_available === true && start !== null && end !== null;
  const win = usable ? clipWindow(start as number, end as number, lengthS) : null;
  const before = lines.slice(Math.max(0, first - CONTEXT_LINES), first).map((l) => l.raw);
  const after = lines.slice(last + 1, last + 1 + CONTEXT_LINES).map((l) => l.raw);
  const doc = {
    meeting_title: meeting.title,
    timestamp_line: timestampLine(meeting.started_at, start, meeting.title),
    speaker: speakerOf(sel, suggestedNames),
    quote: quoteOf(sel),
    context_label: `Context (${CONTEXT_LINES} lines before and after)`,
    context_before: before.join('\n'),
    context_after: after.join('\n'),
  };

  // A new numbered clip request on every change; only the latest answer counts.
  useEffect(() => {
    if (!win) return;
    const n = ++request.current;
    setClip({ s: 'loading' });
    const t = setTimeout(() => {
      api
        .renderReceiptClip<ClipRender>(meeting.id, win.start, win.end)
        .then((c) => n === request.current && setClip({ s: 'ready', clip: c, window: win }))
        .catch((e) => {
          if (n !== request.current) return;
          const err = parseReceiptError(e);
          setClip({ s: 'error', kind: err.code === 'no-audio' ? 'no-audio' : 'decode', message: err.message });
        });
    }, 250);
    return () => clearTimeout(t);
  }, [win?.start, win?.end, meeting.id]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1600);
    return () => clearTimeout(t);
  }, [copied]);

  const save = async (withAudio: boolean) => {
    if (busy) return;
    setBusy(true);
    setSaveError(null);
    const audio = withAudio && win !== null;
    const detail = (outcome: string) => `entry=${entry} audio=${audio ? 'included' : 'text_only'} outcome=${outcome}`;
    try {
      const r = await api.exportReceipt<{ status: string; path?: string | null }>({
        meetingId: meeting.id,
        doc,
        includeAudio: audio,
        clipStartMs: audio ? win!.start : null,
        clipEndMs: audio ? win!.end : null,
        suggestedFilename: `Tarnquill receipt - ${meeting.title} - ${offsetClock(start ?? 0)}`,
      });
      if (r?.status === 'canceled') {
        void recordActivation('receipt_exported', detail('canceled'));
      } else {
        void recordActivation('receipt_exported', detail('ok'));
        onSaved(r?.path ?? '');
      }
    } catch (e) {
      const err = parseReceiptError(e);
      if (err.code === 'no-audio') {
        setNoAudio(true);
        setClip({ s: 'error', kind: 'no-audio', message: err.message });
      } else if (err.code === 'clip-decode') setClip({ s: 'error', kind: 'decode', message: err.message });
      else setSaveError(err.message);
      void recordActivation('receipt_exported', detail('error'));
      reportAppError('receipt-export', err.message);
    } finally {
      setBusy(false);
    }
  };
  const withAudio = usable && !(clip.s === 'error' && clip.kind === 'decode');

  const copy = async () => {
    try {
      const text = await api.receiptText<string>(doc, usable && clip.s === 'ready');
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch (e) {
      reportAppError('receipt-copy', errorText(e));
    }
  };

  const small = `${btn.ghost} h-6 px-1.5 text-11.5`;
  const note = clip.s === 'ready' ? clipNote(clip.window, clip.clip) : null;
  return (
    <Dialog title="Save a receipt" labelId="receipt-title" onCancel={onClose} width="max-w-xl">
      <button type="button" title="Cancel" aria-label="Cancel" className={`${btn.ghost} absolute right-4 top-4`} onClick={onClose}>
        <X size={15} aria-hidden="true" />
      </button>
      <div className="max-h-[calc(100vh-160px)] overflow-y-auto pr-1" data-testid="receipt-dialog">
        <p className="mt-1 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">A single file with this quote, who said it, when, and a short audio clip. Saved only where you choose. Nothing is uploaded.</p>
        <div className="mt-4">
          <span className="inline-flex h-6 items-center rounded-full bg-accent/10 px-2.5 text-12 font-medium text-accent">{doc.speaker}</span>
          <p className="mt-1 text-12 text-neutral-500 dark:text-neutral-400" data-testid="timestamp-line">
            {doc.timestamp_line}
          </p>
        </div>
        <blockquote className="mt-3 whitespace-pre-wrap break-words rounded-xl border border-border bg-surface px-4 py-3 text-13.5 leading-6 dark:border-border-dark dark:bg-surface-dark" data-testid="quote">
          {doc.quote}
        </blockquote>
        <div className="mt-2 flex flex-wrap items-center gap-1 text-11.5 text-neutral-500">
          <span className="mr-1">Selection:</span>
          <button type="button" className={small} title="Include the line above" disabled={first === 0} onClick={() => setFirst(first - 1)}>
            <ChevronUp size={12} aria-hidden="true" /> extend up
          </button>
          <button type="button" className={small} title="Drop the first line" disabled={first === last} onClick={() => setFirst(first + 1)}>
            shrink top
          </button>
          <button type="button" className={small} title="Include the line below" disabled={last === lines.length - 1} onClick={() => setLast(last + 1)}>
            <ChevronDown size={12} aria-hidden="true" /> extend down
          </button>
          <button type="button" className={small} title="Drop the last line" disabled={last === first} onClick={() => setLast(last - 1)}>
            shrink bottom
          </button>
        </div>
        {(before.length > 0 || after.length > 0) && (
          <div className="mt-3 text-12 leading-5 text-neutral-500 dark:text-neutral-400">
            <p className={heading}>{doc.context_label}</p>
            {before.length > 0 && <pre className="mt-1 whitespace-pre-wrap break-words font-sans">{doc.context_before}</pre>}
            {after.length > 0 && <pre className="mt-1 whitespace-pre-wrap break-words font-sans">{doc.context_after}</pre>}
          </div>
        )}
        <div className="mt-4">
          {!usable || (clip.s === 'error' && clip.kind === 'no-audio') ? (
            <p className="flex items-start gap-2 rounded-xl bg-black/[0.04] p-3 text-12.5 text-neutral-600 dark:bg-white/5 dark:text-neutral-300">
              <Info size={14} className="mt-0.5 shrink-0" aria-hidden="true" /> Audio for this meeting is no longer on this computer, so this receipt will include the transcript excerpt only.
            </p>
          ) : clip.s === 'error' ? (
            <div className="rounded-xl border border-amber-500/30 bg-amber-500/10 p-3 text-12.5 text-amber-900 dark:text-amber-100" data-testid="decode-warning">
              <p className="flex items-start gap-2">
                <AlertTriangle size={14} className="mt-0.5 shrink-0" aria-hidden="true" /> The audio for this moment could not be read. You can save the receipt without the clip.
              </p>
              <button type="button" className={`${btn.secondary} mt-2`} disabled={busy} onClick={() => void save(false)}>
                Save without audio
              </button>
            </div>
          ) : (
            <div className="rounded-xl border border-border p-3 dark:border-border-dark">
              {clip.s === 'ready' ? (
                <audio controls className="h-8 w-full" src={`data:audio/wav;base64,${clip.clip.wav_base64}`} />
              ) : (
                <p className="flex h-8 items-center gap-2 text-12.5 text-neutral-500">
                  <Loader2 size={14} className="animate-spin" aria-hidden="true" /> Preparing the clip…
                </p>
              )}
              <label className="mt-2 flex items-center gap-3 text-12 text-neutral-600 dark:text-neutral-300">
                <span>Clip length</span>
                <input type="range" min={10} max={LONGEST_CLIP_S} step={5} value={lengthS} onChange={(e) => setLengthS(Number(e.target.value))} className="flex-1 accent-[#1f8a52]" aria-label="Clip length" />
                <span className="w-8 text-right tabular-nums">{lengthS}s</span>
              </label>
              {note && <p className="mt-1 text-11.5 text-neutral-500">{note}</p>}
              {lengthS === LONGEST_CLIP_S && <p className="mt-1 text-11.5 text-neutral-500">Clips are limited to {LONGEST_CLIP_S}s so the file stays easy to attach.</p>}
            </div>
          )}
        </div>
        {saveError !== null && (
          <div className="mt-3 rounded-xl border border-amber-500/30 bg-amber-500/10 p-3 text-12.5 text-amber-900 dark:text-amber-100" data-testid="save-error">
            <p>The receipt could not be saved there. Nothing was written.</p>
            <div className="mt-2 flex gap-2">
              <button type="button" className={btn.secondary} onClick={() => void save(withAudio)}>
                Try again
              </button>
              <button type="button" className={btn.secondary} onClick={() => void copy()}>
                Copy as text
              </button>
            </div>
          </div>
        )}
      </div>
      <div className="mt-5 flex items-center gap-2">
        <button type="button" className={btn.primary} disabled={busy || sel.length === 0} onClick={() => void save(withAudio)}>
          {busy && <Loader2 size={13} className="animate-spin" aria-hidden="true" />} Save receipt
        </button>
        <button type="button" className={btn.secondary} onClick={() => void copy()}>
          {copied ? 'Copied' : 'Copy as text'}
        </button>
        <button type="button" className={`${btn.secondary} ml-auto`} onClick={onClose}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}
