// Privacy: the meter, the two opt-in switches and the local diagnostics, copied on request.
import { Check } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { writeClipboard } from '../lib/clipboard';
import { loadSettings, saveSettings } from '../lib/settings';
import { PrivacyMeterPanel } from '../views/PrivacyMeter';
import { btn, heading } from '../views/ui';
import { Muted, Section, Switch } from './controls';
import { diagnosticsText, firstLine, type Summary } from './logic';

// The text goes to the clipboard only; nothing here sends it anywhere.
export async function buildDiagnostics(summary: Summary | null): Promise<{ text: string; summary: Summary }> {
  const tail = await api.diagnosticsLogTail<string>(200);
  const s = summary ?? (await api.diagnosticsSummary<Summary>());
  return { text: diagnosticsText(s, typeof tail === 'string' ? tail : String(tail ?? '')), summary: s };
}

export async function copyDiagnostics(summary: Summary | null, write: (text: string) => Promise<void>): Promise<Summary> {
  const r = await buildDiagnostics(summary);
  await write(r.text);
  return r.summary;
}

// The text is still being gathered when the click's permission to write is checked: a
// clipboard item that waits for it keeps the click's permission (the web view refuses a
// plain write after the awaits).
async function writeWhenReady(text: Promise<string>): Promise<void> {
  const Item = (globalThis as { ClipboardItem?: typeof ClipboardItem }).ClipboardItem;
  if (Item && navigator.clipboard?.write) {
    try {
      await navigator.clipboard.write([new Item({ 'text/plain': text.then((t) => new Blob([t], { type: 'text/plain' })) })]);
      return;
    } catch {
      // Tried again below with the finished text.
    }
  }
  await writeClipboard(await text);
}

export function PrivacyTab() {
  const [autoSend, setAutoSend] = useState(false);
  const [ping, setPing] = useState(false);
  const [summary, setSummary] = useState<Summary | null>(null);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    let live = true;
    loadSettings()
      .then((s) => {
        if (!live) return;
        setAutoSend(s.diagnosticsAutoSend);
        setPing(s.usagePingOptIn);
      })
      .catch(() => {});
    api
      .diagnosticsSummary<Summary>()
      .then((s) => live && s && setSummary(s))
      .catch(() => {});
    return () => {
      live = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);
  const copy = async () => {
    try {
      const job = buildDiagnostics(summary);
      await writeWhenReady(job.then((r) => r.text));
      const { summary: s } = await job;
      setSummary((old) => old ?? s);
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    } catch {
      // The button stays as it was.
    }
  };
  const recent = summary ? [...(summary.recent_errors ?? [])].slice(-5).reverse() : [];
  return (
    <div className="space-y-5" data-tab="privacy">
      <Section
        eyebrow="Privacy"
        title="Diagnostics & sharing"
        text="Everything Tarnquill records and writes stays on this computer. Crash details and app errors are also kept in a local log so problems are diagnosable. Nothing below is ever sent anywhere unless you turn it on, and no report ever contains meeting content, transcripts, notes, audio, or your identity."
      />
      <div className="rounded-xl border border-border bg-surface-raised p-5 shadow-card dark:border-border-dark dark:bg-surface-dark-raised">
        <PrivacyMeterPanel />
      </div>
      <Section
        title="Send crash reports automatically"
        text="When off (the default), a crash only produces a local file and Tarnquill asks you on the next launch whether to send it, showing the exact report first. When on, crash reports are sent without asking. Reports contain the app version and the technical error only."
        control={
          <Switch
            label="Send crash reports automatically"
            checked={autoSend}
            onChange={(v) => {
              setAutoSend(v);
              void saveSettings({ diagnosticsAutoSend: v });
            }}
          />
        }
      />
      <Section
        title="Share anonymous usage ping"
        text={`Off by default. When on, Tarnquill sends a handful of anonymous setup milestones (for example "onboarding finished" or "first note completed") so we can see where new users get stuck. The full list is short and fixed, events carry no content and no identifiers of any kind, and the same events are always kept in a local file you can inspect either way.`}
        control={
          <Switch
            label="Share anonymous usage ping"
            checked={ping}
            onChange={(v) => {
              setPing(v);
              void saveSettings({ usagePingOptIn: v });
            }}
          />
        }
      />
      <Section
        title="Local diagnostics"
        text={
          <>
            The session log lives at <span className="break-all font-mono text-12">{summary?.log_path ?? '…'}</span>. Use Copy diagnostics when reporting a problem; it copies the log tail and recent errors to your clipboard so you decide where they go.
          </>
        }
      >
        <button type="button" className={btn.secondary} onClick={() => void copy()} data-testid="copy-diagnostics">
          {copied ? (
            <>
              <Check size={13} aria-hidden="true" /> Copied
            </>
          ) : (
            'Copy diagnostics'
          )}
        </button>
        {summary &&
          (recent.length === 0 ? (
            <Muted>No errors recorded. Good sign.</Muted>
          ) : (
            <div>
              <div className={`${heading} mb-2`}>Recent errors</div>
              <ul className="divide-y divide-border rounded-lg border border-border dark:divide-border-dark dark:border-border-dark">
                {recent.map((e, i) => (
                  <li key={i} className="flex items-baseline gap-3 px-3 py-2 text-12">
                    <span className="shrink-0 tabular-nums text-neutral-500 dark:text-neutral-400">{new Date(e.ts_ms).toLocaleString()}</span>
                    <span className="shrink-0 font-semibold uppercase tracking-wide text-neutral-600 dark:text-neutral-300">{e.source}</span>
                    <span className="min-w-0 truncate">{firstLine(e.message)}</span>
                  </li>
                ))}
              </ul>
            </div>
          ))}
      </Section>
    </div>
  );
}
