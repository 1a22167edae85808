// A speaker-labelled transcript: suggested names, hidden echo lines, confidence marks.
import { useState } from 'react';
import { applySuggestions, cutRuns, echoToggleText, markLine } from './transcript';

export interface TranscriptTextProps {
  transcript: string;
  suggestions?: Record<string, string>;
  confidence?: Record<string, number>;
}

const block = 'whitespace-pre-wrap break-words font-sans text-13 leading-6 text-neutral-800 dark:text-neutral-200';

function Marked({ lines, confidence }: { lines: string[]; confidence?: Record<string, number> }) {
  return (
    <pre className={block}>
      {lines.map((line, i) => {
        const m = markLine(line, confidence);
        return (
          <span key={i}>
            {m.head}
            {m.mark && <span className="text-11 tabular-nums text-neutral-400">{m.mark}</span>}
            {m.tail}
            {i < lines.length - 1 ? '\n' : ''}
          </span>
        );
      })}
    </pre>
  );
}

export function TranscriptText({ transcript, suggestions, confidence }: TranscriptTextProps) {
  const [shown, setShown] = useState(false);
  const lines = transcript.split('\n').map((l) => applySuggestions(l, suggestions));
  const runs = cutRuns(lines);
  const echoCount = runs.filter((r) => r.echo).reduce((n, r) => n + r.lines.length, 0);
  if (echoCount === 0) return <Marked lines={lines} confidence={confidence} />;
  let toggled = false;
  return (
    <div className="space-y-1">
      {runs.map((run, i) => {
        if (!run.echo) return <Marked key={i} lines={run.lines} confidence={confidence} />;
        const toggle = !toggled;
        toggled = true;
        return (
          <div key={i}>
            {toggle && (
              <button type="button" className="rounded text-11.5 text-neutral-500 hover:text-neutral-700 hover:underline focus-visible:underline dark:hover:text-neutral-200" onClick={() => setShown((v) => !v)}>
                {echoToggleText(echoCount, shown)}
              </button>
            )}
            {shown && <pre className={`${block} opacity-50`}>{run.lines.join('\n')}</pre>}
          </div>
        );
      })}
    </div>
  );
}
