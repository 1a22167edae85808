// Chooses how much of a Duvez-Ureved pre-roll to keep; nothing is cut before the save.
import { useState } from 'react';
import { formatPrerollMinutes } from '../lib/models';
import { btn, Dialog } from './ui';

export const GAP_SENTENCE = 'The pre-roll has a short gap where capture was interrupted, so it is not fully continuous.';

// The keep the confirm button sets: none when the slider is at the whole pre-roll.
export function keepFromSlider(value: number, prerollMs: number): number | null {
  return value >= prerollMs ? null : value;
}

export function TrimPrerollDialog({ prerollMs, gaps, initialMs, onKeep, onClose }: { prerollMs: number; gaps: boolean; initialMs: number; onKeep: (keep: number | null) => void; onClose: () => void }) {
  const [value, setValue] = useState(Math.min(initialMs, prerollMs));
  const mins = formatPrerollMinutes(value);
  const confirmLabel = value === 0 ? 'Remove pre-roll entirely' : `Keep ${mins} min`;
  return (
    <Dialog title="Trim pre-roll" labelId="trim-title" onCancel={onClose}>
      <p className="mt-2 text-13 leading-5 text-neutral-600 dark:text-neutral-300">
        This recording includes {formatPrerollMinutes(prerollMs)} min captured before you hit record. Choose how much of it to keep. Everything after you pressed the shortcut is never touched, and nothing is cut until you save.
      </p>
      {gaps && <p className="mt-2 text-11.5 text-neutral-500 dark:text-neutral-400">{GAP_SENTENCE}</p>}
      <div className="mt-5">
        <div className="mb-1.5 text-center text-12.5 font-medium" aria-live="polite">
          {value === 0 ? 'No pre-roll kept' : `Keep the last ${mins} min`}
        </div>
        <input
          type="range"
          min={0}
          max={prerollMs}
          step={1000}
          value={value}
          data-autofocus
          aria-label="Pre-roll to keep"
          onChange={(e) => setValue(Number(e.target.value))}
          className="w-full accent-[#1f8a52] focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent/40"
        />
        <div className="mt-1 flex justify-between text-11 text-neutral-500 dark:text-neutral-400">
          <span>Remove all</span>
          <span>Keep all</span>
        </div>
      </div>
      <div className="mt-6 flex flex-wrap items-center justify-between gap-2">
        <button type="button" className={btn.ghost} onClick={() => { onKeep(0); onClose(); }}>
          Remove pre-roll entirely
        </button>
        <div className="flex gap-2">
          <button type="button" className={btn.secondary} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className={btn.primary} onClick={() => { onKeep(keepFromSlider(value, prerollMs)); onClose(); }}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </Dialog>
  );
}
