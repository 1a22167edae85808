// Name completion for the speaker naming screen: the known names and the matching rule.

export interface ResolveHint {
  name: string;
  source: string;
  support: number;
}

export interface ResolveEntryNames {
  speaker: string;
  resolved: boolean;
  hints: ResolveHint[];
}

// Decomposed, without diacritics, lower-case, split on everything but letters and digits.
export function nameTokens(text: string): string[] {
  return text
    .normalize('NFD')
    .replace(/\p{M}+/gu, '')
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter((t) => t !== '');
}

export function knownNames(entries: ResolveEntryNames[], peopleNames: string[]): string[] {
  const own = new Set<string>();
  for (const e of entries) {
    if (e.resolved) own.add(e.speaker);
    for (const h of e.hints ?? []) own.add(h.name);
  }
  const list = Array.from(own).sort((a, b) => a.localeCompare(b));
  const seen = new Set(list.map((n) => n.toLowerCase()));
  for (const p of peopleNames) {
    const k = p.toLowerCase();
    if (!seen.has(k)) {
      seen.add(k);
      list.push(p);
    }
  }
  return list;
}

// Each typed token, in turn, must begin a token of the name that no earlier one took.
export function matchesName(typed: string, name: string): boolean {
  const want = nameTokens(typed.trim());
  if (want.length === 0) return false;
  const have = nameTokens(name);
  const taken = new Array<boolean>(have.length).fill(false);
  for (const w of want) {
    const i = have.findIndex((h, j) => !taken[j] && h.startsWith(w));
    if (i < 0) return false;
    taken[i] = true;
  }
  return true;
}

export const MAX_COMPLETIONS = 6;

export function completions(typed: string, known: string[]): string[] {
  const t = typed.trim();
  if (t === '') return [];
  const lower = t.toLowerCase();
  return known.filter((n) => n.toLowerCase() !== lower && matchesName(t, n)).slice(0, MAX_COMPLETIONS);
}

// The highlight wraps at both ends.
export function moveHighlight(index: number, count: number, step: 1 | -1): number {
  if (count === 0) return 0;
  return (index + step + count) % count;
}

export function hintTooltip(h: ResolveHint): string {
  switch (h.source) {
    case 'screen':
      return `Read from the meeting window (${h.support} sighting${h.support === 1 ? '' : 's'})`;
    case 'screen-roster':
      return 'This name was on screen in the meeting — tap to use it (spelling as shown)';
    case 'calendar':
      return 'Invited to this meeting on your calendar — tap to use it (spelling as invited)';
    case 'self-introduction':
      return 'They introduced themselves by this name in the conversation';
    case 'direct-address':
      return 'Someone addressed them by this name in the conversation';
    default:
      return 'Name evidence from this meeting';
  }
}
