// The meeting page in a real browser against a real back end: meetings are saved through
// the store first. Commands the back end does not answer yet fail as unknown, which the
// page treats like any failure.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { envelope, failure, recordIpc, screenshots, shoot, silentWav, startApp, startBrowser, until } from './harness.mjs';

let app;
let browser;
const now = Math.floor(Date.now() / 1000);
const MEETING = {
  id: '5d1c2a9e-0b7f-4c3e-9a61-2f1f0c7b9a01',
  title: 'Design review',
  started_at: now - 7200,
  ended_at: now - 7200 + 1834,
  transcript: '[00:00:04] You: Let us start with the onboarding flow.\n[00:00:19] Speaker 2: The second step is too long, people drop off there.\n[00:01:02] Speaker 3: We could split it in two.\n[00:01:40] You: Agreed, let us try that.',
  raw_notes: 'split step 2',
  enhanced_notes:
    '## Summary\nThe team agreed to split the second onboarding step.\n\n## Decisions\n- Split step 2 into two screens\n- Keep the [design doc](https://docs.example.com/onboarding) current\n\n![funnel chart](https://img.example.com/funnel.png)\n\n## To-dos\n- [ ] Ada: draft the new screens\n- [x] Ben: share the funnel numbers',
  linked_event_id: null,
};
const OTHER = { ...MEETING, id: '5d1c2a9e-0b7f-4c3e-9a61-2f1f0c7b9a02', title: 'Weekly sync', started_at: now - 90000, ended_at: now - 88000, enhanced_notes: '', transcript: 'You: Short one today.' };

before(async () => {
  app = await startApp({ settings: { hasOnboarded: true, educatedSearch: true } });
  await app.invoke('save_meeting', { meeting: OTHER });
  await app.invoke('save_meeting', { meeting: MEETING });
  await app.invoke('save_slides', {
    meetingId: MEETING.id,
    slides: [
      { meeting_id: MEETING.id, t_ms: 65000, text: 'Onboarding funnel\nStep 1: 92%\nStep 2: 61%' },
      { meeting_id: MEETING.id, t_ms: 301000, text: 'Proposal: split step 2' },
    ],
  });
  browser = await startBrowser();
});
after(async () => {
  await browser?.stop();
  await app?.stop();
});

async function openMeeting(title = 'Design review') {
  const page = await browser.context.newPage();
  const strays = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(app.base)) strays.push(r.url());
  });
  const ipc = recordIpc(page);
  // Opening a link hands it to the desktop; the test only sees that it was asked.
  await page.route('**/ipc/open_external', (route) => route.fulfill(envelope(null)));
  await page.goto(app.url);
  await page.locator('[data-state="ready"]').waitFor();
  await page.getByTestId('meeting-list').getByRole('button', { name: new RegExp(title) }).click();
  await page.getByRole('heading', { name: title }).waitFor();
  return { page, ipc, strays };
}

describe('meeting page', () => {
  it('shows loading, then notes, transcript and slides', async () => {
    const { page, strays } = await openMeeting();
    await page.locator('.notes h2').first().waitFor();
    assert.match(await page.getByText(/ · 30:34 long$/).innerText(), /30:34 long/);
    // The image shows its alt text and is never loaded.
    assert.equal(await page.locator('.notes img').count(), 0);
    await page.locator('.notes').getByText('funnel chart').waitFor();
    await shoot(page, 'meeting-notes');
    await page.getByRole('tab', { name: 'Transcript' }).click();
    await page.getByText('Speaker 2: The second step is too long').waitFor();
    await shoot(page, 'meeting-transcript');
    await page.getByRole('tab', { name: 'Slides 2' }).click();
    await page.getByText('Proposal: split step 2').waitFor();
    assert.ok(await page.getByText('5:01').isVisible());
    await shoot(page, 'meeting-slides');
    // Nothing runs off the smallest window.
    await page.setViewportSize({ width: 1000, height: 640 });
    await page.getByRole('tab', { name: 'Notes' }).click();
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 1000);
    assert.ok(await page.getByRole('button', { name: 'Delete' }).isVisible());
    await page.screenshot({ path: join(screenshots, 'meeting-notes-1000x640.png') });
    await page.setViewportSize({ width: 1100, height: 720 });
    await page.getByRole('tab', { name: 'Slides 2' }).click();
    // The tab stays when moving to a meeting without slides.
    await page.getByTestId('meeting-list').getByRole('button', { name: /Weekly sync/ }).click();
    await page.getByRole('heading', { name: 'Weekly sync' }).waitFor();
    await page.getByText('No slides were captured for this meeting.').waitFor();
    assert.equal(await page.getByRole('tab', { name: /Slides/ }).count(), 0);
    await page.getByRole('tab', { name: 'Notes' }).click();
    await page.locator('.notes em', { hasText: 'No notes.' }).waitFor();

    const held = await browser.context.newPage();
    let release;
    const gate = new Promise((r) => (release = r));
    await held.route('**/ipc/get_meeting', async (route) => {
      if (route.request().postDataJSON().id === MEETING.id) await gate;
      await route.continue();
    });
    await held.goto(app.url);
    await held.locator('[data-state="ready"]').waitFor();
    await held.getByTestId('meeting-list').getByRole('button', { name: /Design review/ }).click();
    await held.getByText('Loading meeting…').waitFor();
    await shoot(held, 'meeting-loading');
    // An answer for the meeting left behind is dropped.
    await held.getByTestId('meeting-list').getByRole('button', { name: /Weekly sync/ }).click();
    await held.getByRole('heading', { name: /Weekly sync/ }).waitFor();
    release();
    await held.waitForTimeout(300);
    assert.match(await held.getByRole('heading', { level: 1 }).innerText(), /Weekly sync/);
    await held.getByTestId('meeting-list').getByRole('button', { name: /Design review/ }).click();
    await held.getByRole('heading', { name: 'Design review' }).waitFor();
    await held.close();
    assert.deepEqual(strays, []);
    await page.close();
  });

  it('opens a notes link outside and stays on the page', async () => {
    const { page, ipc, strays } = await openMeeting();
    const before = page.url();
    await page.locator('.notes a', { hasText: 'design doc' }).click();
    await page.waitForTimeout(200);
    assert.equal(page.url(), before);
    assert.deepEqual(ipc.filter((c) => c.cmd === 'open_external').map((c) => c.args), [{ url: 'https://docs.example.com/onboarding' }]);
    assert.deepEqual(strays, []);
    await page.close();
  });

  it('renames, and sends nothing for a blank or unchanged title', async () => {
    const { page, ipc } = await openMeeting('Weekly sync');
    const heading = page.getByRole('button', { name: 'Weekly sync', exact: true });
    const saves = () => ipc.filter((c) => c.cmd === 'save_meeting').length;
    await heading.click();
    const field = page.getByLabel('Meeting title');
    await field.fill('   ');
    await field.press('Enter');
    await heading.click();
    await page.getByLabel('Meeting title').press('Enter');
    await page.getByRole('button', { name: 'Weekly sync', exact: true }).click();
    await page.getByLabel('Meeting title').fill('Typo');
    await page.getByLabel('Meeting title').press('Escape');
    await page.getByRole('heading', { name: 'Weekly sync' }).waitFor();
    assert.equal(saves(), 0);
    await page.getByRole('button', { name: 'Weekly sync', exact: true }).click();
    await page.getByLabel('Meeting title').fill('Weekly sync (Tuesday)');
    await page.getByLabel('Meeting title').press('Enter');
    await page.getByTestId('meeting-list').getByText('Weekly sync (Tuesday)').waitFor();
    assert.equal(saves(), 1);
    assert.equal((await app.invoke('get_meeting', { id: OTHER.id })).title, 'Weekly sync (Tuesday)');
    await page.close();
  });

  it('keeps the notes when a regeneration fails', async () => {
    const { page } = await openMeeting();
    await page.route('**/ipc/enhance_notes', (route) => route.fulfill(failure('the local model is not installed')));
    await page.getByRole('button', { name: 'Regenerate notes' }).click();
    const banner = page.getByTestId('regen-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), /Could not regenerate these notes\.\s+Your existing notes are unchanged and still below\. \S/);
    await page.route('**/ipc/enhance_notes', (route) => route.fulfill(envelope('  \n ')));
    await banner.getByRole('button', { name: 'Try again' }).click();
    await banner.getByText('Error: the model returned nothing').waitFor();
    await page.locator('.notes').getByText('The team agreed to split the second onboarding step.').waitFor();
    await shoot(page, 'meeting-regen-banner');
    assert.equal((await app.invoke('get_meeting', { id: MEETING.id })).enhanced_notes, MEETING.enhanced_notes);
    await page.close();
  });

  it('shows the network card from the meeting report', async () => {
    const { page, ipc } = await openMeeting();
    await page.route('**/ipc/net_meter_report', (route) =>
      route.fulfill(
        envelope({
          meeting_id: MEETING.id,
          started_ms: Date.now() - 3600000,
          ended_ms: Date.now() - 1800000,
          connections: 1,
          unexplained: 0,
          available: true,
          rows: [{ ts_ms: Date.now() - 3000000, purpose: 'model_download', host: 'models.example.org', sent: 812, recv: 48234496, in_flight: false }],
        }),
      ),
    );
    await page.getByTestId('meeting-list').getByRole('button', { name: /Weekly sync/ }).click();
    await page.getByTestId('meeting-list').getByRole('button', { name: /Design review/ }).click();
    const card = page.getByTestId('network-card');
    await card.getByText('1 connection, all explained').waitFor();
    await card.getByRole('button').click();
    await card.getByText('models.example.org').waitFor();
    assert.match(await card.innerText(), /Model download[\s\S]*812 B[\s\S]*46\.0 MB/);
    await shoot(page, 'meeting-network-card-open');
    await card.getByRole('button', { name: /Network activity/ }).click();
    await card.getByRole('button', { name: /Network activity/ }).click();
    assert.equal(ipc.filter((c) => c.cmd === 'record_activation_event' && c.args.detail === 'surface=note').length, 1);
    await page.close();
  });

  it('names a speaker from the panel, and the transcript reloads named', async () => {
    const page = await browser.context.newPage();
    const ipc = recordIpc(page);
    let confirmed = false;
    const entries = () => [
      {
        speaker: confirmed ? 'Ada Lovelace' : 'Speaker 2',
        resolved: confirmed,
        confirmed,
        negligible: false,
        snippet_wav_b64: null,
        snippet_t_ms: 19000,
        talk_time_ms: 74000,
        first_spoke_ms: 19000,
        quotes: [{ t_ms: 19000, text: 'The second step is too long, people drop off there.' }],
        hints: [
          { name: 'Ada Lovelace', source: 'calendar', support: 1 },
          { name: 'Ada L.', source: 'screen', support: 3 },
        ],
      },
      { speaker: 'Speaker 3', resolved: false, confirmed: false, negligible: true, snippet_wav_b64: null, snippet_t_ms: null, talk_time_ms: 900, first_spoke_ms: 62000, quotes: [], hints: [] },
    ];
    // The earlier tests' visits showed the real naming panel, and with it the card: unseen again.
    const rid = await app.invoke('plugin:store|load', { path: 'settings.json' });
    await app.invoke('plugin:store|delete', { rid, key: 'educatedResolveCard' });
    await app.invoke('plugin:store|save', { rid });
    await page.route('**/ipc/get_speaker_resolve_data', (route) => route.fulfill(envelope(entries())));
    await page.route('**/ipc/match_speaker_profiles', (route) => route.fulfill(envelope([{ speaker: 'Speaker 2' }, { speaker: 'Speaker 3' }])));
    await page.route('**/ipc/dictionary_people_names', (route) => route.fulfill(envelope(['Adam Smith', 'ada lovelace'])));
    await page.route('**/ipc/confirm_speaker_name', async (route) => {
      confirmed = true;
      const m = await app.invoke('get_meeting', { id: MEETING.id });
      await app.invoke('save_meeting', { meeting: { ...m, transcript: m.transcript.replaceAll('Speaker 2:', 'Ada Lovelace:') } });
      await route.fulfill(envelope({ enrolled: true }));
    });
    await page.goto(app.url);
    await page.locator('[data-state="ready"]').waitFor();
    await page.getByTestId('meeting-list').getByRole('button', { name: /Design review/ }).click();
    const panel = page.getByTestId('naming-panel');
    await panel.getByText('Who was in this meeting?').waitFor();
    await page.getByTestId('education-card').waitFor();
    assert.equal(await panel.getByTestId('resolve-row').count(), 1);
    await panel.getByRole('button', { name: '1 more detected speaker (very brief) — show' }).click();
    assert.equal(await panel.getByTestId('resolve-row').count(), 2);
    await panel.getByRole('button', { name: 'Skip' }).nth(1).click();
    const nameField = panel.getByLabel('Name for Speaker 2');
    await nameField.fill('ad');
    const options = panel.getByRole('option');
    assert.deepEqual(await options.allInnerTexts(), ['Ada L.', 'Ada Lovelace', 'Adam Smith']);
    await shoot(page, 'meeting-naming-panel');
    await nameField.press('ArrowUp');
    await nameField.press('Enter');
    assert.equal(await nameField.inputValue(), 'Adam Smith');
    await panel.getByRole('button', { name: 'Ada Lovelace' }).click();
    assert.equal(await nameField.inputValue(), 'Ada Lovelace');
    await panel.getByRole('button', { name: 'Confirm' }).click();
    await panel.getByText('Everyone’s identified.').waitFor();
    assert.equal(await page.getByTestId('education-card').count(), 0);
    assert.deepEqual(ipc.find((c) => c.cmd === 'confirm_speaker_name').args, { meetingId: MEETING.id, speaker: 'Speaker 2', name: 'Ada Lovelace' });
    await page.getByRole('tab', { name: 'Transcript' }).click();
    await page.getByText('Ada Lovelace: The second step is too long').waitFor();
    await page.getByRole('tab', { name: 'Speakers' }).click();
    await page.getByText('Ada Lovelace', { exact: true }).waitFor();
    await shoot(page, 'meeting-speakers-tab');
    assert.equal(JSON.parse(readFileSync(join(app.dataDir, 'settings.json'), 'utf8')).educatedResolveCard, true);
    await page.close();
  });

  it('saves a receipt of selected lines, through every export outcome', async () => {
    const page = await browser.context.newPage();
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
    const ipc = recordIpc(page);
    const wav = silentWav();
    let clipAnswer = () => envelope({ wav_base64: wav.toString('base64'), start_ms: 9000, end_ms: 29000 });
    await page.route('**/ipc/get_receipt_context', (route) => route.fulfill(envelope({ segments: [], audio_available: true, audio_duration_ms: 1834000 })));
    await page.route('**/ipc/render_receipt_clip', (route) => route.fulfill(clipAnswer()));
    await page.route('**/ipc/receipt_text', (route) => route.fulfill(envelope('Receipt: "The second step is too long"')));
    const exports = [];
    let exportAnswer = null;
    await page.route('**/ipc/export_receipt', (route) => {
      exports.push(route.request().postDataJSON());
      route.fulfill(exportAnswer());
    });
    await page.goto(app.url);
    await page.locator('[data-state="ready"]').waitFor();
    await page.getByTestId('meeting-list').getByRole('button', { name: /Design review/ }).click();
    await page.getByRole('tab', { name: 'Transcript' }).click();
    const text = page.getByTestId('transcript-text');
    await text.getByText(/The second step/).waitFor();
    // Select from the middle of the second line to the middle of the third.
    await page.evaluate(() => {
      const pre = document.querySelector('[data-testid="transcript-text"] pre');
      const walker = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
      const nodes = [];
      while (walker.nextNode()) nodes.push(walker.currentNode);
      const a = nodes.find((n) => n.textContent.includes('second step'));
      const b = nodes.find((n) => n.textContent.includes('split it'));
      const r = document.createRange();
      r.setStart(a, a.textContent.indexOf('second'));
      r.setEnd(b, b.textContent.indexOf('split') + 3);
      getSelection().removeAllRanges();
      getSelection().addRange(r);
      pre.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
    });
    await page.getByText('Selection ready').waitFor();
    await shoot(page, 'meeting-transcript-selection');
    await page.getByRole('button', { name: 'Save receipt' }).click();
    const dialog = page.getByTestId('receipt-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.getByTestId('quote').innerText(), 'Ada Lovelace: The second step is too long, people drop off there.\nSpeaker 3: We could split it in two.');
    assert.match(await dialog.getByTestId('timestamp-line').innerText(), /^[A-Z][a-z]{2} \d+, \d{4} at \d+:\d\d [AP]M · 00:19 into "Design review"$/);
    await dialog.locator('audio').waitFor();
    await dialog.getByText('Clip: 20s (limited by the end of the recording)').waitFor();
    await shoot(page, 'meeting-receipt-clip');
    const clips = ipc.filter((c) => c.cmd === 'render_receipt_clip');
    assert.deepEqual(clips[clips.length - 1].args, { meetingId: MEETING.id, startMs: 19000, endMs: 79000 });

    const save = () => page.getByRole('dialog').getByRole('button', { name: 'Save receipt' }).click();
    exportAnswer = () => envelope({ status: 'canceled', path: null });
    await save();
    assert.ok(await until(() => exports.length === 1));
    await dialog.waitFor();
    assert.equal(exports[0].includeAudio, true);
    assert.equal(exports[0].suggestedFilename, 'Tarnquill receipt - Design review - 00:19');

    exportAnswer = () => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'write-failed|the folder is read-only' }) });
    await save();
    await dialog.getByTestId('save-error').waitFor();

    await dialog.getByRole('button', { name: 'Copy as text' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Copied' }).first().waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Receipt: "The second step is too long"');

    exportAnswer = () => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'no-audio|the recording was deleted' }) });
    await save();
    await dialog.getByText(/so this receipt will include the transcript excerpt only/).waitFor();
    await shoot(page, 'meeting-receipt-text-only');

    exportAnswer = () => envelope({ status: 'ok', path: '/tmp/receipt.html' });
    await save();
    await page.getByTestId('receipt-toast').waitFor();
    await shoot(page, 'meeting-receipt-toast');
    assert.equal(exports.length, 4);
    assert.deepEqual([exports[2].includeAudio, exports[3].includeAudio, exports[3].clipStartMs], [true, false, null]);
    const outcomes = ipc.filter((c) => c.cmd === 'record_activation_event' && c.args.event === 'receipt_exported').map((c) => c.args.detail);
    assert.deepEqual(outcomes, [
      'entry=selection audio=included outcome=canceled',
      'entry=selection audio=included outcome=error',
      'entry=selection audio=included outcome=error',
      'entry=selection audio=text_only outcome=ok',
    ]);

    // A clip that cannot be decoded offers saving without it.
    clipAnswer = () => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'clip-decode|bad header' }) });
    await text.getByText(/Let us start/).click({ clickCount: 3 });
    await page.getByRole('button', { name: 'Save receipt' }).click();
    await page.getByTestId('decode-warning').waitFor();
    await shoot(page, 'meeting-receipt-decode-warning');
    await page.keyboard.press('Escape');
    await page.getByTestId('receipt-dialog').waitFor({ state: 'detached' });
    await page.close();
  });

  it('drafts a follow-up from the notes, with chips, copy and a missing email app', async () => {
    const page = await browser.context.newPage();
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
    const ipc = recordIpc(page);
    // No model here: the draft command fails and the page drafts from the notes itself.
    await page.route('**/ipc/follow_up_draft', (route) => route.fulfill(failure('no local model')));
    // The first run is held and cancelled; its late answer must change nothing.
    let releaseFirst;
    const first = new Promise((r) => (releaseFirst = r));
    let runs = 0;
    await page.route('**/ipc/follow_up_recipients', async (route) => {
      runs += 1;
      if (runs === 1) {
        await first;
        return route.fulfill(envelope({ source: 'calendar', recipients: [{ name: 'Late', email: 'late@x.example' }], calendar_error: false, siblings: [] }));
      }
      return route.continue();
    });
    await page.goto(app.url);
    await page.locator('[data-state="ready"]').waitFor();
    await page.getByTestId('meeting-list').getByRole('button', { name: /Design review/ }).click();
    await page.getByRole('button', { name: 'Draft follow-up email' }).click();
    await page.getByTestId('drafting').getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Draft follow-up email' }).click();
    const dialog = page.getByTestId('followup-dialog');
    await dialog.waitFor();
    releaseFirst();
    await page.waitForTimeout(300);
    assert.equal(await dialog.getByTestId('chip').count(), 0);
    await dialog.getByText(/uses your meeting's decisions and to-dos as is/).waitFor();
    await dialog.getByText(/not linked to a calendar invite/).waitFor();
    assert.match(await dialog.getByRole('textbox', { name: 'Body' }).inputValue(), /^## Summary\nThe team agreed/);
    assert.equal(await dialog.getByRole('textbox', { name: 'Subject' }).inputValue(), 'Follow-up: Design review');

    const to = dialog.getByLabel('Add recipients');
    await to.pressSequentially('ada@x.example,');
    await to.pressSequentially('ADA@X.EXAMPLE');
    await to.press('Enter');
    await to.pressSequentially('Ben');
    await dialog.getByRole('textbox', { name: 'Subject' }).click();
    assert.equal(await dialog.getByTestId('chip').count(), 1);
    assert.equal(await to.inputValue(), 'Ben');
    await to.fill('');
    await shoot(page, 'meeting-followup-fallback');

    await page.getByRole('dialog').getByRole('button', { name: 'Copy email' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Copied' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /^To: ada@x\.example\nSubject: Follow-up: Design review\n\n## Summary/);

    await page.getByRole('dialog').getByRole('button', { name: 'Open in email app' }).click();
    await dialog.getByTestId('no-mail-app').waitFor();
    await shoot(page, 'meeting-followup-no-email-app');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    const outcomes = ipc.filter((c) => c.cmd === 'record_activation_event' && c.args.event === 'follow_up_drafted').map((c) => c.args.detail);
    assert.deepEqual(outcomes, ['src=none outcome=canceled gen=fallback', 'src=none outcome=copied gen=fallback']);

    // Reopening shows the edits and asks nothing.
    const asked = ipc.filter((c) => c.cmd === 'follow_up_recipients').length;
    await page.getByRole('button', { name: 'Draft follow-up email' }).click();
    await dialog.waitFor();
    assert.equal(await dialog.getByTestId('chip').count(), 1);
    assert.equal(ipc.filter((c) => c.cmd === 'follow_up_recipients').length, asked);
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel', exact: true }).last().click();
    await page.close();
  });

  it('deletes at once and returns home', async () => {
    const { page } = await openMeeting('Weekly sync');
    await page.getByRole('button', { name: 'Delete' }).click();
    await page.locator('[data-view="home"]').waitFor();
    assert.equal(await page.getByTestId('meeting-list').getByText(/Weekly sync/).count(), 0);
    assert.equal(await app.invoke('get_meeting', { id: OTHER.id }), null);
    await page.close();
  });
});
