// The owner's name and the notes polishing prompt, edited as drafts.
import { useEffect, useState } from 'react';
import { DEFAULT_NOTES_PROMPT } from '../lib/prompt';
import { btn } from '../views/ui';
import { field, Section } from './controls';
import { promptState } from './logic';

export function NotesPromptTab({ prompt, onSavePrompt, ownerName, onSaveName }: { prompt: string; onSavePrompt: (v: string) => void; ownerName: string; onSaveName: (v: string) => void }) {
  const [draft, setDraft] = useState(prompt);
  const [name, setName] = useState(ownerName);
  useEffect(() => setDraft(prompt), [prompt]);
  useEffect(() => setName(ownerName), [ownerName]);
  const { dirty, isDefault } = promptState(draft, prompt, DEFAULT_NOTES_PROMPT);
  return (
    <div className="space-y-5" data-tab="prompt">
      <Section
        eyebrow="Your name"
        text={`The notes already call you "You" — that's always recognized in To-Dos. Set your name here too if your notes sometimes spell it out instead (e.g. "RD:"), so those action items still land in your To-Dos list.`}
      >
        <input
          aria-label="Your name"
          className={`${field} w-72`}
          placeholder="Optional — e.g. RD"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onBlur={() => {
            if (name !== ownerName) onSaveName(name.trim());
          }}
        />
      </Section>
      <Section
        eyebrow="Polishing"
        title="Notes polishing prompt"
        text={`This is the system instruction the local LLM reads before turning your rough notes and the transcript into clean meeting notes. Edit it to match how you like meeting notes structured — keep the references to "notes" and "transcript" so the model knows what it's working with.`}
      >
        <textarea
          aria-label="Notes polishing prompt"
          rows={18}
          spellCheck={false}
          className={`${field} h-auto w-full resize-y py-2 font-mono text-12 leading-5`}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
        />
        <div className="flex items-center gap-2">
          <button type="button" className={btn.secondary} title="Replace with the built-in default prompt" disabled={isDefault} onClick={() => setDraft(DEFAULT_NOTES_PROMPT)}>
            Reset to default
          </button>
          <div className="ml-auto flex gap-2">
            {dirty && (
              <button type="button" className={btn.secondary} onClick={() => setDraft(prompt)}>
                Discard
              </button>
            )}
            <button type="button" className={btn.primary} disabled={!dirty} onClick={() => onSavePrompt(draft)}>
              Save
            </button>
          </div>
        </div>
      </Section>
    </div>
  );
}
