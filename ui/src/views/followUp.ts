// The follow-up draft's plain rules: recipients typed in, the copied text, the drafts kept
// per meeting for the session.

export interface RecipientChip {
  name: string | null;
  email: string | null;
}

export interface SiblingMeeting {
  id: string;
  title: string;
  started_at: number;
}

export interface FollowUpDraftState {
  chips: RecipientChip[];
  subject: string;
  body: string;
  generator: string;
  source: string;
  calendarError: boolean;
  siblings: SiblingMeeting[];
}

// The text typed into the recipient field becomes a chip when it looks like an address.
export function addRecipient(chips: RecipientChip[], typed: string): { chips: RecipientChip[]; text: string } {
  let t = typed.trim();
  if (t.endsWith(',')) t = t.slice(0, -1);
  if (t === '' || !t.includes('@')) return { chips, text: typed };
  const lower = t.toLowerCase();
  if (chips.some((c) => c.email !== null && c.email.toLowerCase() === lower)) return { chips, text: '' };
  return { chips: [...chips, { name: null, email: t }], text: '' };
}

export function copiedEmail(chips: RecipientChip[], subject: string, body: string): string {
  const to = chips
    .filter((c) => c.email)
    .map((c) => (c.name ? `${c.name} <${c.email}>` : (c.email as string)))
    .join(', ');
  return `To: ${to}\nSubject: ${subject}\n\n${body}`;
}

export const outcomeDetail = (source: string, outcome: string, generator: string): string => `src=${source} outcome=${outcome} gen=${generator}`;

// The last draft of each meeting, for as long as the page runs.
export const drafts = new Map<string, FollowUpDraftState>();
