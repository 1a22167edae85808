// Whether a regeneration's answer may replace the stored notes. Without a usable model the
// notes command still answers (the rough notes, or a notice in place of notes) so the end of
// a recording always has something to save; here that answer would overwrite notes a model
// once wrote, so it counts as a failure.
const NO_MODEL_NOTICE = /^_(Notes polishing is unavailable — [^_]+)_$/;

// The error text for an answer that must not be saved, or null when it may be.
export function regenerationFailure(answer: string, roughNotes: string): string | null {
  const text = answer.trim();
  if (text === '') return 'Error: the model returned nothing';
  const notice = NO_MODEL_NOTICE.exec(text);
  if (notice) return notice[1];
  if (text === roughNotes.trim()) return 'Error: the model returned nothing';
  return null;
}
