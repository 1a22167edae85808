// Drafting a follow-up e-mail from a meeting's notes with the local model; the user edits
// it and opens it as an unsent draft in the email app, or copies it. Nothing is sent.
import { Info, Loader2, Mail, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { writeClipboard } from '../lib/clipboard';
import { errorText } from '../lib/ipc';
import { recordActivation, reportAppError } from '../lib/reporting';
import { loadSettings } from '../lib/settings';
import type { Meeting } from '../lib/types';
import { addRecipient, copiedEmail, drafts, outcomeDetail, type FollowUpDraftState, type RecipientChip, type SiblingMeeting } from './followUp';
import { btn, Dialog } from './ui';

interface Recipients {
  source: string;
  recipients: RecipientChip[];
  calendar_error: boolean;
  siblings: SiblingMeeting[];
}

export function FollowUpDialog({ meeting, draft, onClose }: { meeting: Meeting; draft: FollowUpDraftState; onClose: (reason: 'closed' | 'opened-mail', edited: Pick<FollowUpDraftState, 'chips' | 'subject' | 'body'>) => void }) {
  const [chips, setChips] = useState(draft.chips);
  const [subject, setSubject] = useState(draft.subject);
  const [body, setBody] = useState(draft.body);
  const [typed, setTyped] = useState('');
  const [opening, setOpening] = useState(false);
  const [noMailApp, setNoMailApp] = useState(false);
  const [copied, setCopied] = useState(false);
  const recorded = useRef(false);
  const record = (outcome: string) => {
    if (recorded.current) return;
    recorded.current = true;
    void recordActivation('follow_up_drafted', outcomeDetail(draft.source, outcome, draft.generator));
  };
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(t);
  }, [copied]);
  const edited = () => ({ chips, subject, body });
  const close = () => {
    record('canceled');
    onClose('closed', edited());
  };
  const commitTyped = (text = typed) => {
    const r = addRecipient(chips, text);
    setChips(r.chips);
    setTyped(r.text);
  };
  const open = async () => {
    setOpening(true);
    setNoMailApp(false);
    try {
      await api.followUpOpen(chips, subject, body);
      record('opened_mail');
      onClose('opened-mail', edited());
    } catch (e) {
      reportAppError('followup-open', `open failed: ${errorText(e)}`);
      setNoMailApp(true);
      record('error');
    } finally {
      setOpening(false);
    }
  };
  const copy = async () => {
    try {
      await writeClipboard(copiedEmail(chips, subject, body));
      setCopied(true);
      record('copied');
    } catch {
      // Nothing to show: the text stays in the dialog.
    }
  };
  const info = 'flex items-start gap-2 rounded-xl bg-black/[0.04] p-3 text-12.5 leading-5 text-neutral-600 dark:bg-white/5 dark:text-neutral-300';
  const amber = 'rounded-xl border border-amber-500/30 bg-amber-500/10 p-3 text-12.5 leading-5 text-amber-900 dark:text-amber-100';
  const label = 'mb-1 block text-11.5 font-medium text-neutral-500 dark:text-neutral-400';
  const field = 'w-full rounded-lg border border-border-strong bg-surface-raised px-2.5 text-13 dark:border-border-dark-strong dark:bg-surface-dark';
  return (
    <Dialog title="Follow-up email" labelId="followup-title" onCancel={close} width="max-w-xl">
      <button type="button" title="Cancel" aria-label="Cancel" className={`${btn.ghost} absolute right-4 top-4`} onClick={close}>
        <X size={15} aria-hidden="true" />
      </button>
      <div className="max-h-[calc(100vh-170px)] space-y-3 overflow-y-auto pr-1" data-testid="followup-dialog">
        <p className="mt-1 text-12.5 leading-5 text-neutral-600 dark:text-neutral-300">Drafted on this computer from your notes. Tarnquill opens it in your email app and cannot send it. You review, edit, and send it yourself.</p>
        {draft.source === 'none' && !draft.calendarError && (
          <p className={info}>
            <Info size={14} className="mt-0.5 shrink-0" aria-hidden="true" /> This meeting is not linked to a calendar invite, so there are no recipients yet. Add them here, or in your email app after opening the draft.
          </p>
        )}
        {draft.calendarError && (
          <p className={info}>
            <Info size={14} className="mt-0.5 shrink-0" aria-hidden="true" /> Tarnquill could not load this meeting's invite from your calendar. Add recipients here, or in your email app after opening the draft.
          </p>
        )}
        {draft.siblings.length > 0 && (
          <p className={info}>
            <Info size={14} className="mt-0.5 shrink-0" aria-hidden="true" /> This invite is linked to more than one recorded meeting. This draft covers only "{meeting.title}" from {new Date(meeting.started_at * 1000).toLocaleDateString()}.
          </p>
        )}
        {draft.generator === 'fallback' && <p className={amber}>The notes model is not available right now, so this draft uses your meeting's decisions and to-dos as is. You may want to add a sentence of context.</p>}
        {noMailApp && (
          <div className={amber} data-testid="no-mail-app">
            <p>No email app is set up to handle drafts. Use Copy email and paste it anywhere, or choose a default email app in your desktop's default applications settings.</p>
            <button type="button" className={`${btn.secondary} mt-2`} onClick={() => void copy()}>
              {copied ? 'Copied' : 'Copy email'}
            </button>
          </div>
        )}
        <div>
          <span className={label}>To</span>
          <div className="flex min-h-9 flex-wrap items-center gap-1.5 rounded-lg border border-border-strong bg-surface-raised px-2 py-1.5 focus-within:outline focus-within:outline-2 focus-within:outline-accent/35 dark:border-border-dark-strong dark:bg-surface-dark" data-testid="recipients">
            {chips.map((c, i) => (
              <span key={i} title={c.email ?? undefined} data-testid="chip" className={`inline-flex h-6 items-center gap-1 rounded-full pl-2.5 pr-1 text-12 ${c.email ? 'bg-accent/10 text-accent' : 'bg-black/5 text-neutral-500 dark:bg-white/10'}`}>
                {c.name || c.email}
                {!c.email && <span className="text-10.5 italic">no email</span>}
                <button type="button" title="Remove" aria-label={`Remove ${c.name || c.email}`} className="rounded-full p-0.5 hover:bg-black/10 focus-visible:bg-black/10 dark:hover:bg-white/15" onClick={() => setChips(chips.filter((_, j) => j !== i))}>
                  <X size={11} aria-hidden="true" />
                </button>
              </span>
            ))}
            <input
              aria-label="Add recipients"
              className="h-6 min-w-[140px] flex-1 border-0 bg-transparent text-13 focus-visible:outline-none"
              style={{ outline: 'none' }}
              placeholder={chips.length === 0 ? 'Add recipients…' : ''}
              value={typed}
              onChange={(e) => setTyped(e.target.value)}
              onBlur={() => commitTyped()}
              onKeyDown={(e) => {
                if (e.key === 'Enter' || e.key === ',') {
                  e.preventDefault();
                  commitTyped();
                }
              }}
            />
          </div>
        </div>
        <label className="block">
          <span className={label}>Subject</span>
          <input className={`${field} h-8`} value={subject} onChange={(e) => setSubject(e.target.value)} />
        </label>
        <label className="block">
          <span className={label}>Body</span>
          <textarea rows={12} className={`${field} resize-y py-2 leading-6`} value={body} onChange={(e) => setBody(e.target.value)} />
        </label>
      </div>
      <div className="mt-5 flex items-center gap-2">
        <button type="button" className={btn.primary} disabled={opening} onClick={() => void open()}>
          {opening && <Loader2 size={13} className="animate-spin" aria-hidden="true" />} Open in email app
        </button>
        <button type="button" className={btn.secondary} onClick={() => void copy()}>
          {copied ? 'Copied' : 'Copy email'}
        </button>
        <button type="button" className={`${btn.secondary} ml-auto`} onClick={close}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}

export function FollowUpButton({ meeting }: { meeting: Meeting }) {
  const [phase, setPhase] = useState<'idle' | 'drafting' | 'review'>('idle');
  const [draft, setDraft] = useState<FollowUpDraftState | null>(null);
  const [notice, setNotice] = useState(false);
  const run = useRef(0);
  useEffect(() => {
    run.current += 1;
    setPhase('idle');
    setDraft(null);
  }, [meeting.id]);
  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(false), 6000);
    return () => clearTimeout(t);
  }, [notice]);
  const usable = [meeting.enhanced_notes, meeting.raw_notes, meeting.transcript].some((t) => t.trim() !== '');

  const start = async () => {
    const kept = drafts.get(meeting.id);
    if (kept) {
      setDraft(kept);
      setPhase('review');
      return;
    }
    const mine = ++run.current;
    const live = () => run.current === mine;
    setPhase('drafting');
    let rec: Recipients;
    try {
      rec = await api.followUpRecipients<Recipients>(meeting.id);
    } catch (e) {
      reportAppError('followup', `recipients failed: ${errorText(e)}`);
      rec = { source: 'none', recipients: [], calendar_error: meeting.linked_event_id !== null && meeting.linked_event_id !== undefined, siblings: [] };
    }
    if (!live()) return;
    let subject = `Follow-up: ${meeting.title}`;
    let body = '';
    let generator = 'fallback';
    try {
      const s = await loadSettings();
      if (!live()) return;
      const d = await api.followUpDraft<{ subject: string; body: string; generator: string }>(meeting.id, rec.recipients ?? [], s.llmId || null, s.customLlmPath, s.customLlmTemplate);
      subject = d.subject;
      body = d.body;
      generator = d.generator;
    } catch (e) {
      reportAppError('followup', `draft failed: ${errorText(e)}`);
      body = meeting.enhanced_notes.trim() || meeting.raw_notes.trim();
    }
    if (!live()) return;
    const state: FollowUpDraftState = { chips: rec.recipients ?? [], subject, body, generator, source: rec.source ?? 'none', calendarError: rec.calendar_error === true, siblings: rec.siblings ?? [] };
    drafts.set(meeting.id, state);
    setDraft(state);
    setPhase('review');
  };
  const cancel = () => {
    run.current += 1;
    setPhase('idle');
    void recordActivation('follow_up_drafted', outcomeDetail('none', 'canceled', 'fallback'));
  };

  return (
    <>
      {phase === 'drafting' ? (
        <span className="inline-flex h-8 items-center gap-2 px-2 text-12.5 text-neutral-500" data-testid="drafting">
          <Loader2 size={14} className="animate-spin" aria-hidden="true" /> Drafting…
          <button type="button" className={btn.link} onClick={cancel}>
            Cancel
          </button>
        </span>
      ) : (
        <button type="button" className={btn.secondary} disabled={!usable} title={usable ? undefined : 'This meeting has no notes to draft from yet.'} onClick={() => void start()}>
          <Mail size={14} aria-hidden="true" /> Draft follow-up email
        </button>
      )}
      {phase === 'review' && draft && (
        <FollowUpDialog
          meeting={meeting}
          draft={draft}
          onClose={(reason, edited) => {
            drafts.set(meeting.id, { ...draft, ...edited });
            setPhase('idle');
            if (reason === 'opened-mail') setNotice(true);
          }}
        />
      )}
      {notice && (
        <div role="status" className="animate-fade-in fixed bottom-6 left-[calc(50%+120px)] z-40 -translate-x-1/2 rounded-xl bg-neutral-900 px-4 py-2.5 text-13 text-white shadow-modal dark:border dark:border-white/15 dark:bg-surface-dark-sunken">
          Draft opened in your email app. Nothing has been sent.
        </div>
      )}
    </>
  );
}
