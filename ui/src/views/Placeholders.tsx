// Stand-ins for the views and prompts other work builds; each keeps the frame's wiring.
import { Mic } from 'lucide-react';
import type { Meeting, OrphanSession, PendingCrash } from '../lib/types';
import { plural } from './format';
import { btn, Dialog } from './ui';

function Page({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <div className="mx-auto max-w-[760px] px-8 py-8">
      <h1 className="text-22 font-semibold tracking-tight">{title}</h1>
      <div className="mt-6">{children}</div>
    </div>
  );
}

function Empty({ children }: { children: React.ReactNode }) {
  return <div className="rounded-xl border border-dashed border-border-strong px-6 py-10 text-center text-13 text-neutral-500 dark:border-border-dark-strong dark:text-neutral-400">{children}</div>;
}

export function HomeView({ meetings, onNewMeeting }: { meetings: Meeting[]; onNewMeeting: () => void }) {
  return (
    <div className="flex h-full items-center justify-center p-8" data-view="home">
      <div className="animate-fade-in max-w-sm text-center">
        <div className="mx-auto mb-4 flex h-12 w-12 items-center justify-center rounded-2xl bg-accent/10 text-accent">
          <Mic size={22} aria-hidden="true" />
        </div>
        <h1 className="text-20 font-semibold tracking-tight">{meetings.length === 0 ? 'Record your first meeting' : 'Ready when you are'}</h1>
        <p className="mt-2 text-13 leading-5 text-neutral-500 dark:text-neutral-400">Tarnquill records your microphone and the sound this computer plays, and writes the notes here, on this computer.</p>
        <button type="button" className={`${btn.primary} mt-5`} onClick={onNewMeeting}>
          New meeting
        </button>
      </div>
    </div>
  );
}

export function SearchView() {
  return (
    <div data-view="search">
      <Page title="Search">
        <Empty>Searching your meetings is not available in this version yet.</Empty>
      </Page>
    </div>
  );
}

export function TodosView() {
  return (
    <div data-view="todos">
      <Page title="To-Dos">
        <Empty>To-dos from your meetings will be listed here.</Empty>
      </Page>
    </div>
  );
}

export function OrphanRecoveryDialog({ orphans, onDone }: { orphans: OrphanSession[]; onDone: () => void }) {
  return (
    <Dialog title="Unsaved recordings found" labelId="orphan-title" onCancel={onDone}>
      <p className="mt-2 text-13 leading-5 text-neutral-600 dark:text-neutral-300">
        Tarnquill found {plural(orphans.length, 'recording')} that did not finish saving. They stay on disk.
      </p>
      <div className="mt-6 flex justify-end">
        <button type="button" className={btn.primary} onClick={onDone}>
          Not now
        </button>
      </div>
    </Dialog>
  );
}

export function CrashReportPrompt({ crash, onDone }: { crash: PendingCrash; onDone: () => void }) {
  return (
    <Dialog title="Tarnquill closed unexpectedly" labelId="crash-title" onCancel={onDone}>
      <p className="mt-2 text-13 leading-5 text-neutral-600 dark:text-neutral-300">A crash report ({crash.file}) is kept in the diagnostics log on this computer. Nothing was sent.</p>
      <div className="mt-6 flex justify-end">
        <button type="button" className={btn.primary} onClick={onDone}>
          OK
        </button>
      </div>
    </Dialog>
  );
}

export function FirstCloseNotice({ onDone }: { onDone: () => void }) {
  return (
    <Dialog title="Tarnquill is still running" labelId="first-close-title" onCancel={onDone}>
      <p className="mt-2 text-13 leading-5 text-neutral-600 dark:text-neutral-300">Closing the window keeps Tarnquill in the tray, ready to record.</p>
      <div className="mt-6 flex justify-end">
        <button type="button" className={btn.primary} onClick={onDone}>
          OK
        </button>
      </div>
    </Dialog>
  );
}
