// Pieces shared by the Recording tab's sections.
export const eyebrow = 'text-10.5 font-semibold uppercase tracking-[0.08em] text-accent';
export const sectionTitle = 'mt-1 text-14.5 font-semibold tracking-tight';
export const sectionText = 'mt-1 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300';
export const select =
  'h-8 rounded-lg border border-border-strong bg-surface-raised px-2 text-13 dark:border-border-dark-strong dark:bg-surface-dark-raised focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent/40';

export function Switch({ checked, label, onChange }: { checked: boolean; label: string; onChange: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      onClick={onChange}
      className={`relative mt-1 inline-flex h-5 w-9 shrink-0 items-center rounded-full transition-colors focus-visible:ring-2 focus-visible:ring-accent/40 ${checked ? 'bg-accent hover:bg-accent-hover focus-visible:bg-accent-hover' : 'bg-black/20 hover:bg-black/30 focus-visible:bg-black/30 dark:bg-white/20 dark:hover:bg-white/30'}`}
    >
      <span className={`inline-block h-4 w-4 rounded-full bg-white shadow transition-transform ${checked ? 'translate-x-[18px]' : 'translate-x-0.5'}`} />
    </button>
  );
}
