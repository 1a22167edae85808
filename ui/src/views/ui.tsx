// The shared look of controls: buttons show their hover look under keyboard focus, since
// buttons and links carry no outline.
import { useEffect, useRef, type ReactNode } from 'react';

const base =
  'inline-flex items-center justify-center gap-1.5 rounded-lg font-medium transition-colors duration-150 disabled:cursor-not-allowed disabled:opacity-50 select-none whitespace-nowrap';

export const btn = {
  primary: `${base} h-8 px-3.5 text-13 bg-accent text-white hover:bg-accent-hover focus-visible:bg-accent-hover focus-visible:ring-2 focus-visible:ring-accent/40 disabled:hover:bg-accent`,
  secondary: `${base} h-8 px-3.5 text-13 border border-border-strong bg-surface-raised text-neutral-700 hover:bg-surface-sunken focus-visible:bg-surface-sunken focus-visible:ring-2 focus-visible:ring-accent/40 dark:border-border-dark-strong dark:bg-surface-dark-raised dark:text-neutral-200 dark:hover:bg-white/5 dark:focus-visible:bg-white/5`,
  danger: `${base} h-8 px-3.5 text-13 bg-red-600 text-white hover:bg-red-700 focus-visible:bg-red-700 focus-visible:ring-2 focus-visible:ring-red-500/40`,
  ghost: `${base} h-7 px-2 text-12.5 text-neutral-600 hover:bg-black/5 focus-visible:bg-black/5 dark:text-neutral-300 dark:hover:bg-white/10 dark:focus-visible:bg-white/10`,
  link: 'rounded text-12.5 font-medium text-accent hover:underline focus-visible:underline focus-visible:ring-2 focus-visible:ring-accent/40',
};

export const heading = 'text-10.5 font-semibold uppercase tracking-[0.08em] text-neutral-500 dark:text-neutral-400';

export function Chip({ children, title, tone = 'neutral' }: { children: ReactNode; title?: string; tone?: 'neutral' | 'accent' | 'amber' }) {
  const tones = {
    neutral: 'bg-black/5 text-neutral-600 dark:bg-white/10 dark:text-neutral-300',
    accent: 'bg-accent/10 text-accent dark:text-emerald-300',
    amber: 'bg-amber-500/15 text-amber-800 dark:text-amber-300',
  };
  return (
    <span title={title} className={`inline-flex h-6 items-center gap-1.5 whitespace-nowrap rounded-full px-2.5 text-11.5 font-medium ${tones[tone]}`}>
      {children}
    </span>
  );
}

export const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

// A modal: takes focus on open, keeps Tab inside, gives focus back on close; Escape cancels.
// Tab from the last of `items` goes to the first, Shift+Tab from the first to the last.
export function keepTabInside(e: React.KeyboardEvent, items: HTMLElement[]) {
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  if (e.shiftKey && document.activeElement === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && document.activeElement === last) {
    e.preventDefault();
    first.focus();
  }
}

export function Dialog({ title, children, onCancel, labelId, width = 'max-w-md' }: { title: string; children: ReactNode; onCancel: () => void; labelId: string; width?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>('[data-autofocus]') ?? box.current?.querySelector<HTMLElement>(FOCUSABLE);
    first?.focus();
    // On the window, so Escape works even when focus fell out of the dialog (a control
    // that became disabled drops it).
    const onEscape = (e: KeyboardEvent) => {
      if (e.key === 'Escape') cancel.current();
    };
    window.addEventListener('keydown', onEscape);
    return () => {
      window.removeEventListener('keydown', onEscape);
      if (before && document.contains(before)) before.focus();
    };
  }, []);
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key !== 'Tab' || !box.current) return;
    keepTabInside(e, Array.from(box.current.querySelectorAll<HTMLElement>(FOCUSABLE)));
  };
  return (
    <div className="backdrop-dialog fixed inset-0 z-50 flex items-center justify-center p-6" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelId}
        onKeyDown={onKey}
        className={`animate-fade-in relative w-full ${width} rounded-2xl border border-border bg-surface-raised p-6 shadow-modal dark:border-border-dark dark:bg-surface-dark-raised`}
      >
        <h2 id={labelId} className="text-17 font-semibold tracking-tight">
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}
