// Catches any error while views are drawn and shows a way back.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { reportRenderError } from '../lib/reporting';
import { btn } from './ui';

export class ErrorScreen extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    reportRenderError(error, info.componentStack ?? '');
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="flex h-full items-center justify-center bg-surface p-8 dark:bg-surface-dark" data-screen="error">
        <div className="animate-fade-in max-w-md text-center">
          <h1 className="text-20 font-semibold tracking-tight">Something went wrong</h1>
          <p className="mt-3 text-13.5 leading-relaxed text-neutral-600 dark:text-neutral-300">
            Tarnquill hit an unexpected error in this screen. Your meetings and recordings are safe on this computer. The error was saved to the local diagnostics log (Settings, Privacy), and nothing was sent anywhere.
          </p>
          <button type="button" className={`${btn.primary} mt-6`} onClick={() => window.location.reload()}>
            Reload Tarnquill
          </button>
        </div>
      </main>
    );
  }
}
