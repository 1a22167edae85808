// The downloadable models as the front end shows them, the rules that recommend one for
// the machine, and the size and length formatters. The ids are the back end's catalogue's.

export interface TranscriptionModel {
  id: string;
  display_name: string;
  approx_size_mb: number;
  blurb: string;
}

export interface NotesModel {
  id: string;
  display_name: string;
  params_label: string;
  approx_size_mb: number;
  min_ram_gb: number;
  blurb: string;
}

export const TRANSCRIPTION_MODELS: readonly TranscriptionModel[] = [
  { id: 'ggml-small', display_name: 'Whisper Small (multilingual)', approx_size_mb: 488, blurb: 'Fast, auto-detects the language. Recommended default.' },
  { id: 'ggml-medium', display_name: 'Whisper Medium (multilingual)', approx_size_mb: 1530, blurb: 'More accurate, auto-detects the language.' },
  { id: 'ggml-large-v3', display_name: 'Whisper Large v3 (multilingual)', approx_size_mb: 3094, blurb: 'Most accurate, especially for accents and noisy audio. Multilingual.' },
  { id: 'ggml-large-v3-turbo', display_name: 'Whisper Large v3 Turbo (multilingual)', approx_size_mb: 1620, blurb: 'Faster, most accurate for its size. Multilingual.' },
  { id: 'ggml-small.en', display_name: 'Whisper Small (English only, faster)', approx_size_mb: 488, blurb: 'Fastest. English only.' },
  { id: 'ggml-medium.en', display_name: 'Whisper Medium (English only, faster)', approx_size_mb: 1530, blurb: 'Good speed/accuracy balance. English only.' },
];

export const NOTES_MODELS: readonly NotesModel[] = [
  { id: 'llama-3.2-1b-q4', display_name: 'Llama 3.2 1B', params_label: '1B', approx_size_mb: 800, min_ram_gb: 8, blurb: 'Tiny and fast. Best for very short summaries.' },
  { id: 'llama-3.2-3b-q4', display_name: 'Llama 3.2 3B', params_label: '3B', approx_size_mb: 1900, min_ram_gb: 8, blurb: 'Solid summarization quality. Recommended for 8 GB machines.' },
  { id: 'qwen2.5-7b-q4', display_name: 'Qwen 2.5 7B', params_label: '7B', approx_size_mb: 4400, min_ram_gb: 16, blurb: 'Noticeably better. Recommended for 16 GB+ machines.' },
  { id: 'qwen2.5-14b-q4', display_name: 'Qwen 2.5 14B', params_label: '14B', approx_size_mb: 8200, min_ram_gb: 32, blurb: 'Highest quality. For 32 GB+ machines.' },
];

export const TRANSCRIPTION_LANGUAGES: readonly { code: string; label: string }[] = [
  { code: 'auto', label: 'Auto-detect' },
  { code: 'en', label: 'English' },
  { code: 'fr', label: 'Français' },
  { code: 'es', label: 'Español' },
  { code: 'de', label: 'Deutsch' },
  { code: 'it', label: 'Italiano' },
  { code: 'pt', label: 'Português' },
  { code: 'nl', label: 'Nederlands' },
  { code: 'zh', label: '中文' },
  { code: 'ja', label: '日本語' },
  { code: 'ko', label: '한국어' },
];

export function findTranscriptionModel(id: string): TranscriptionModel | undefined {
  return TRANSCRIPTION_MODELS.find((m) => m.id === id);
}

export function findNotesModel(id: string): NotesModel | undefined {
  return NOTES_MODELS.find((m) => m.id === id);
}

export function recommendTranscriptionModel(ramGb: number): string {
  return ramGb >= 8 ? 'ggml-medium' : 'ggml-small';
}

export function recommendNotesModel(ramGb: number): string {
  if (ramGb >= 32) return 'qwen2.5-14b-q4';
  if (ramGb >= 16) return 'qwen2.5-7b-q4';
  if (ramGb >= 8) return 'llama-3.2-3b-q4';
  return 'llama-3.2-1b-q4';
}

export function isEnglishOnlyModel(id: string): boolean {
  return id.endsWith('.en');
}

export function languageLabel(code: string): string {
  return TRANSCRIPTION_LANGUAGES.find((l) => l.code === code)?.label ?? code;
}

// Rounds half up to `digits` decimals, free of binary artefacts such as 1.05 -> 1.0.
function roundHalfUp(x: number, digits: number): number {
  const f = 10 ** digits;
  return Math.floor(Number((x * f).toPrecision(12)) + 0.5) / f;
}

export function formatModelSize(mb: number): string {
  if (mb >= 1000) return `${roundHalfUp(mb / 1000, 1).toFixed(1)} GB`;
  return `${mb} MB`;
}

// Decimal units throughout.
export function formatByteSize(bytes: number): string {
  if (bytes >= 1e9) return `${roundHalfUp(bytes / 1e9, 1).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${roundHalfUp(bytes / 1e6, 0)} MB`;
  return `${roundHalfUp(bytes / 1e3, 0)} KB`;
}

export function formatPrerollMinutes(ms: number): string {
  const minutes = ms / 60000;
  if (!(minutes > 0)) return '0';
  if (minutes < 0.1) return '0.1';
  if (minutes >= 10) return String(Math.round(minutes));
  return String(roundHalfUp(minutes, 1));
}
