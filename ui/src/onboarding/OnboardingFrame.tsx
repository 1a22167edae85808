// The frame of every onboarding step: progress, title, scrolling body and the footer's
// buttons. Enter runs the primary button of the step on screen.
import { useEffect, useRef, type ReactNode } from 'react';
import { Spinner } from '../settings/controls';
import { LogoMark } from '../views/LogoMark';
import { btn } from '../views/ui';

export interface StepButton {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  busy?: boolean;
  neutral?: boolean;
}

export function OnboardingFrame({
  step,
  title,
  tag,
  subtitle,
  children,
  note,
  onBack,
  secondary,
  primary,
}: {
  step: number;
  title: string;
  tag?: string;
  subtitle?: ReactNode;
  children?: ReactNode;
  note?: ReactNode;
  onBack?: () => void;
  secondary?: StepButton | null;
  primary: StepButton;
}) {
  const current = useRef(primary);
  current.current = primary;
  const heading = useRef<HTMLHeadingElement>(null);
  const shown = useRef<number | null>(null);
  // A new step starts keyboard focus at its title; the first one leaves focus where it is.
  useEffect(() => {
    if (shown.current !== null && shown.current !== step) heading.current?.focus({ preventScroll: true });
    shown.current = step;
  }, [step]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Enter' || e.defaultPrevented || e.isComposing) return;
      // A focused control keeps its own Enter (a button clicks itself).
      const t = e.target as HTMLElement | null;
      if (t && t.closest('button, a, textarea, select, input, [role="dialog"] [role="dialog"]')) return;
      const p = current.current;
      if (p.disabled || p.busy) return;
      e.preventDefault();
      p.onClick();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div className="backdrop-dialog fixed inset-0 z-50 flex items-center justify-center p-5" data-view="onboarding" data-step={step}>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="onboarding-title"
        className="animate-fade-in flex max-h-[calc(100vh-40px)] w-[780px] max-w-[calc(100vw-40px)] flex-col overflow-hidden rounded-2xl border border-border bg-surface-raised shadow-modal dark:border-border-dark dark:bg-surface-dark-raised"
      >
        <div className="px-8 pt-7">
          {step === 0 ? (
            <LogoMark size={40} />
          ) : (
            <div className="flex items-center gap-3">
              <div className="flex gap-1.5" aria-hidden="true">
                {[1, 2, 3, 4, 5, 6].map((i) => (
                  <span key={i} className={`h-1.5 rounded-full transition-all duration-200 ${i === step ? 'w-5 bg-accent' : i < step ? 'w-1.5 bg-accent/50' : 'w-1.5 bg-black/15 dark:bg-white/20'}`} />
                ))}
              </div>
              <span className="text-12 font-medium text-neutral-500 dark:text-neutral-400">Step {step} of 6</span>
            </div>
          )}
          <h1 ref={heading} tabIndex={-1} id="onboarding-title" className="mt-4 flex items-center gap-2 text-22 font-semibold tracking-tight outline-none">
            {title}
            {tag && <span className="rounded-full bg-amber-500/15 px-2 py-0.5 text-11 font-semibold text-amber-800 dark:text-amber-300">{tag}</span>}
          </h1>
          {subtitle && <p className="mt-1.5 text-13.5 leading-6 text-neutral-600 dark:text-neutral-300">{subtitle}</p>}
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-8 py-5">{children}</div>
        <div className="flex items-center gap-2 border-t border-border px-8 py-4 dark:border-border-dark">
          {onBack && (
            <button type="button" className={btn.ghost} onClick={onBack}>
              Back
            </button>
          )}
          {note && <div className="min-w-0 flex-1 text-12 text-neutral-500 dark:text-neutral-400">{note}</div>}
          <div className="ml-auto flex items-center gap-2">
            {secondary && (
              <button type="button" className={btn.secondary} onClick={secondary.onClick} disabled={secondary.disabled}>
                {secondary.label}
              </button>
            )}
            <button type="button" className={primary.neutral ? btn.secondary : btn.primary} onClick={primary.onClick} disabled={primary.disabled || primary.busy} data-primary>
              {primary.busy && <Spinner />}
              {primary.label}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
