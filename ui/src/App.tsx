// The root view. It opens the settings store at start and marks the page ready; the
// application frame draws into it.
import { useEffect, useState } from 'react';
import { loadSettings } from './lib/settings';

export default function App() {
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>('loading');

  useEffect(() => {
    let live = true;
    loadSettings()
      .then(() => live && setState('ready'))
      .catch(() => live && setState('failed'))
      .finally(() => {
        document.documentElement.dataset.ready = '1';
      });
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="flex h-full items-center justify-center bg-surface dark:bg-surface-dark">
      <div className="animate-fade-in rounded-2xl border border-border bg-surface-raised px-8 py-6 shadow-card dark:border-border-dark dark:bg-surface-dark-raised">
        <h1 className="text-20 font-semibold tracking-tight">Tarnquill</h1>
        <p className="mt-1 text-13 text-neutral-500 dark:text-neutral-400" data-state={state}>
          {state === 'loading' ? 'Starting…' : state === 'ready' ? 'Ready.' : 'Settings could not be read.'}
        </p>
      </div>
    </main>
  );
}
