// The pieces every settings tab and onboarding step is built from, so spacing and type
// stay the same across them.
import { Loader2 } from 'lucide-react';
import { Children, type ReactNode } from 'react';
import { heading } from '../views/ui';

export function Switch({ checked, onChange, disabled, label }: { checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={`relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition-colors duration-150 focus-visible:ring-2 focus-visible:ring-accent/40 disabled:cursor-not-allowed disabled:opacity-50 ${
        checked ? 'bg-accent hover:bg-accent-hover focus-visible:bg-accent-hover' : 'bg-black/15 hover:bg-black/25 focus-visible:bg-black/25 dark:bg-white/20 dark:hover:bg-white/30'
      }`}
    >
      <span className={`inline-block h-4 w-4 rounded-full bg-white shadow transition-transform duration-150 ${checked ? 'translate-x-[18px]' : 'translate-x-0.5'}`} />
    </button>
  );
}

export function Eyebrow({ children }: { children: ReactNode }) {
  return <div className={heading}>{children}</div>;
}

// A titled block with an optional control on the right.
export function Section({ eyebrow, title, text, control, children, id }: { eyebrow?: string; title?: ReactNode; text?: ReactNode; control?: ReactNode; children?: ReactNode; id?: string }) {
  const head = Boolean(eyebrow || title || text || control);
  return (
    <section id={id} className="rounded-xl border border-border bg-surface-raised p-5 shadow-card dark:border-border-dark dark:bg-surface-dark-raised">
      {head && (
        <div className="flex items-start gap-4">
          <div className="min-w-0 flex-1">
            {eyebrow && <Eyebrow>{eyebrow}</Eyebrow>}
            {title && <h3 className={`${eyebrow ? 'mt-1' : ''} text-14 font-semibold tracking-tight`}>{title}</h3>}
            {text && <p className="mt-1 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">{text}</p>}
          </div>
          {control && <div className="pt-1">{control}</div>}
        </div>
      )}
      {Children.toArray(children).length > 0 && <div className={`${head ? 'mt-4' : ''} space-y-3`}>{children}</div>}
    </section>
  );
}

export function Spinner({ size = 13 }: { size?: number }) {
  return <Loader2 size={size} className="animate-spin" aria-hidden="true" />;
}

const tones = {
  info: 'border-border bg-surface-sunken text-neutral-700 dark:border-border-dark dark:bg-surface-dark-sunken dark:text-neutral-200',
  warn: 'border-amber-500/30 bg-amber-500/10 text-amber-900 dark:text-amber-200',
  error: 'border-red-500/30 bg-red-500/10 text-red-800 dark:text-red-200',
  ok: 'border-accent/30 bg-accent/10 text-emerald-900 dark:text-emerald-200',
};

export function Notice({ tone = 'info', children, actions, testId }: { tone?: keyof typeof tones; children: ReactNode; actions?: ReactNode; testId?: string }) {
  return (
    <div data-testid={testId} role={tone === 'error' ? 'alert' : undefined} className={`rounded-lg border px-3.5 py-2.5 text-12.5 leading-5 ${tones[tone]}`}>
      <div>{children}</div>
      {actions && <div className="mt-2 flex flex-wrap items-center gap-2">{actions}</div>}
    </div>
  );
}

export function Muted({ children }: { children: ReactNode }) {
  return <p className="text-12.5 leading-5 text-neutral-500 dark:text-neutral-400">{children}</p>;
}

export const field =
  'h-8 rounded-lg border border-border-strong bg-surface-raised px-2.5 text-13 text-neutral-800 placeholder:text-neutral-400 focus:border-accent focus:outline-none focus:ring-2 focus:ring-accent/30 dark:border-border-dark-strong dark:bg-surface-dark-sunken dark:text-neutral-100';
