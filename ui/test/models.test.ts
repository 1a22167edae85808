import { describe, expect, it } from 'vitest';
import {
  findNotesModel,
  findTranscriptionModel,
  formatByteSize,
  formatModelSize,
  formatPrerollMinutes,
  isEnglishOnlyModel,
  languageLabel,
  recommendNotesModel,
  recommendTranscriptionModel,
} from '../src/lib/models';
import { DEFAULT_NOTES_PROMPT } from '../src/lib/prompt';

describe('recommendations', () => {
  it.each([
    [0, 'ggml-small', 'llama-3.2-1b-q4'],
    [4, 'ggml-small', 'llama-3.2-1b-q4'],
    [7, 'ggml-small', 'llama-3.2-1b-q4'],
    [8, 'ggml-medium', 'llama-3.2-3b-q4'],
    [15, 'ggml-medium', 'llama-3.2-3b-q4'],
    [16, 'ggml-medium', 'qwen2.5-7b-q4'],
    [31, 'ggml-medium', 'qwen2.5-7b-q4'],
    [32, 'ggml-medium', 'qwen2.5-14b-q4'],
    [128, 'ggml-medium', 'qwen2.5-14b-q4'],
  ])('%i GB: speech %s, notes %s', (ram, speech, notes) => {
    expect(recommendTranscriptionModel(ram)).toBe(speech);
    expect(recommendNotesModel(ram)).toBe(notes);
    expect(findTranscriptionModel(speech)).toBeDefined();
    expect(findNotesModel(notes)?.min_ram_gb).toBeLessThanOrEqual(Math.max(ram, 8));
  });

  it('looks models and languages up', () => {
    expect(findTranscriptionModel('ggml-large-v3-turbo')?.approx_size_mb).toBe(1620);
    expect(findTranscriptionModel('nope')).toBeUndefined();
    expect(findNotesModel('qwen2.5-14b-q4')?.params_label).toBe('14B');
    expect(isEnglishOnlyModel('ggml-small.en')).toBe(true);
    expect(isEnglishOnlyModel('ggml-small')).toBe(false);
    expect(languageLabel('ja')).toBe('日本語');
    expect(languageLabel('auto')).toBe('Auto-detect');
    expect(languageLabel('xx')).toBe('xx');
  });
});

describe('formatters', () => {
  it.each([
    [1620, '1.6 GB'],
    [999, '999 MB'],
    [1000, '1.0 GB'],
    [1530, '1.5 GB'],
    [1550, '1.6 GB'],
    [800, '800 MB'],
  ])('model size %i MB is %s', (mb, text) => expect(formatModelSize(mb)).toBe(text));

  it.each([
    [1_500_000, '2 MB'],
    [999, '1 KB'],
    [499, '0 KB'],
    [500, '1 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1 MB'],
    [2_450_000_000, '2.5 GB'],
    [1_000_000_000, '1.0 GB'],
  ])('byte size %i is %s', (bytes, text) => expect(formatByteSize(bytes)).toBe(text));

  it.each([
    [90_000, '1.5'],
    [0, '0'],
    [-5, '0'],
    [1_000, '0.1'],
    [6_000, '0.1'],
    [60_000, '1'],
    [599_000, '10'],
    [600_000, '10'],
    [630_000, '11'],
  ])('pre-roll of %i ms is %s minutes', (ms, text) => expect(formatPrerollMinutes(ms)).toBe(text));
});

describe('DEFAULT_NOTES_PROMPT', () => {
  it('keeps its structure and the sections the to-do extraction reads', () => {
    const p = DEFAULT_NOTES_PROMPT;
    expect(p.startsWith('You are a meeting notes assistant.')).toBe(true);
    expect(p.length).toBeGreaterThan(3400);
    expect(p.length).toBeLessThan(3800);
    const job = p.slice(p.indexOf('Your job:'), p.indexOf('Strict rules:'));
    const rules = p.slice(p.indexOf('Strict rules:'));
    expect(job.split('\n- ').length - 1).toBe(5);
    expect(rules.split('\n- ').length - 1).toBe(9);
    for (const s of [
      '"Action Items"',
      '"Key Decisions"',
      'Accuracy matters more than completeness.',
      'Write your own SUMMARY PROSE. Never reproduce the transcript.',
      'NEVER resolve a pronoun to a name.',
      'A vague sentence is correct; a confident wrong name is not.',
      'Output ONLY the finished notes as clean GitHub-flavored markdown.',
      'Start directly with the notes (a title or first heading).',
      '"(echo?)"',
      '"Unverified speaker"',
    ])
      expect(p).toContain(s);
  });
});
