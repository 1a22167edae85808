// Saved meetings against the real back end, with no model installed: regeneration, the
// receipt dialog, the follow-up draft, search, Ask and the to-dos all answer from the store
// and the back end's own no-model paths. Only the calendar and the updater, which would
// reach the network, answer from the test.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { openOnRealBackEnd, shoot, startApp, startBrowser, until } from './harness.mjs';

let app;
let browser;
const now = Math.floor(Date.now() / 1000);
const LAUNCH = {
  id: '3e9b0c1d-5a2f-4e7b-8c60-0a1b2c3d4e01',
  title: 'Launch plan',
  started_at: now - 3 * 86400,
  ended_at: now - 3 * 86400 + 1800,
  transcript: '[00:00:04] You: The launch is on Friday, if a < b holds.\n[00:00:20] Speaker 2: I pasted <script>alert(1)</script> and <img src=x onerror=alert(2)> into the launch doc by mistake.\n[00:00:41] You: Fine, we fix it before the launch.',
  raw_notes: '',
  enhanced_notes: '## Summary\nLaunch on Friday.\n\n## Action Items\n- Ana Ruiz: send the launch checklist\n- Bo Li: book the room',
  linked_event_id: null,
};
const BUDGET = {
  id: '3e9b0c1d-5a2f-4e7b-8c60-0a1b2c3d4e02',
  title: 'Budget check',
  started_at: now - 7200,
  ended_at: now - 6000,
  transcript: '[00:00:02] You: Quick check on the budget.',
  raw_notes: '',
  enhanced_notes: '## Action Items\n- Ana Ruiz: confirm the budget',
  linked_event_id: null,
};

before(async () => {
  app = await startApp({ settings: { hasOnboarded: true, educatedSearch: true, ownerName: 'Ana Ruiz', firstRecordingTracked: true, firstNoteTracked: true } });
  for (const m of [LAUNCH, BUDGET]) await app.invoke('save_meeting', { meeting: m });
  browser = await startBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
});
after(async () => {
  await browser?.stop();
  await app?.stop();
});

async function open() {
  const opened = await openOnRealBackEnd(browser, app);
  await opened.page.locator('[data-state="ready"]').waitFor();
  return opened;
}

async function openMeeting(page, title) {
  await page.getByTestId('meeting-list').getByRole('button', { name: new RegExp(title) }).click();
  await page.getByRole('heading', { name: title }).waitFor();
}

describe('a saved meeting without a model', () => {
  it('keeps the notes when regeneration has no model', async () => {
    const { page, ipc, strays } = await open();
    await openMeeting(page, 'Launch plan');
    await page.getByRole('button', { name: 'Regenerate notes' }).click();
    const banner = page.getByTestId('regen-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), /Could not regenerate these notes\.\s+Your existing notes are unchanged and still below\./);
    await page.locator('.notes').getByText('Launch on Friday.').waitFor();
    assert.equal(ipc.filter((c) => c.cmd === 'enhance_notes').length, 1);
    assert.equal((await app.invoke('get_meeting', { id: LAUNCH.id })).enhanced_notes, LAUNCH.enhanced_notes);
    await shoot(page, 'real-regen-no-model');
    assert.deepEqual(strays, []);
    await page.close();
  });

  it('offers a text-only receipt, copies the back end’s text and reports that no save dialog exists', async () => {
    const { page, problems } = await open();
    await openMeeting(page, 'Launch plan');
    await page.getByRole('tab', { name: 'Transcript' }).click();
    await page.getByTestId('transcript-text').getByText(/we fix it/).waitFor();
    await page.evaluate(() => {
      const pre = document.querySelector('[data-testid="transcript-text"] pre');
      const walker = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
      let node = null;
      while (walker.nextNode()) if (walker.currentNode.textContent.includes('we fix it')) node = walker.currentNode;
      const r = document.createRange();
      r.setStart(node, node.textContent.indexOf('Fine'));
      r.setEnd(node, node.textContent.indexOf('launch.') + 6);
      getSelection().removeAllRanges();
      getSelection().addRange(r);
      pre.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
    });
    await page.getByText('Selection ready').waitFor();
    await page.getByRole('button', { name: 'Save receipt' }).click();
    const dialog = page.getByTestId('receipt-dialog');
    await dialog.waitFor();
    // A meeting saved without its tracks: no clip to offer.
    assert.equal(await dialog.locator('audio').count(), 0);
    const box = page.getByRole('dialog');
    await box.getByRole('button', { name: 'Copy as text' }).click();
    await box.getByRole('button', { name: 'Copied' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /Fine, we fix it before the launch\./);
    assert.match(copied, /Launch plan/);
    await box.getByRole('button', { name: 'Save receipt' }).click();
    await dialog.getByTestId('save-error').waitFor();
    await shoot(page, 'real-receipt-text-only');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('drafts the follow-up from the back end’s template and copies it', async () => {
    const { page, ipc } = await open();
    await openMeeting(page, 'Launch plan');
    await page.getByRole('button', { name: 'Draft follow-up email' }).click();
    const dialog = page.getByTestId('followup-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('textbox', { name: 'Subject' }).inputValue(), 'Follow-up: Launch plan');
    const body = await dialog.getByRole('textbox', { name: 'Body' }).inputValue();
    assert.match(body, /^Hi everyone,/);
    assert.match(body, /send the launch checklist/);
    await page.getByRole('dialog').getByRole('button', { name: 'Copy email' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Copied' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, `To: \nSubject: Follow-up: Launch plan\n\n${body}`);
    await shoot(page, 'real-followup-template');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    const drafted = ipc.filter((c) => c.cmd === 'record_activation_event' && c.args.event === 'follow_up_drafted').map((c) => c.args.detail);
    assert.deepEqual(drafted, ['src=none outcome=copied gen=fallback']);
    await page.close();
  });
});

describe('search, ask and to-dos from the store', () => {
  it('finds the transcript once after fast typing, shows its markup as text and seeds a receipt from a hit', async () => {
    const { page, ipc, problems, strays } = await open();
    await page.getByRole('button', { name: 'Search' }).first().click();
    const field = page.getByRole('textbox', { name: 'Search meetings' });
    await field.pressSequentially('pasted', { delay: 30 });
    const hit = page.getByTestId('search-hit').first();
    await hit.waitFor();
    assert.deepEqual(ipc.filter((c) => c.cmd === 'search_meetings').map((c) => c.args), [{ query: 'pasted' }]);
    assert.equal(await page.getByTestId('search-hit').count(), 1);
    assert.equal(await hit.locator('script, img').count(), 0);
    assert.equal((await hit.locator('mark').first().innerText()).toLowerCase(), 'pasted');
    assert.match(await hit.innerText(), /<script>alert\(1\)<\/script>/);
    await hit.hover();
    await shoot(page, 'real-search-hit');

    await hit.getByRole('button', { name: 'Save receipt' }).click();
    await page.getByRole('heading', { name: 'Launch plan' }).waitFor();
    const dialog = page.getByTestId('receipt-dialog');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /I pasted <script>alert\(1\)<\/script>/);
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: 'Search' }).first().click();
    await page.getByRole('button', { name: 'Ask', exact: true }).first().click();
    const q = page.getByRole('textbox', { name: 'Question' });
    await q.fill('When is the launch?');
    await q.press('Enter');
    const answer = page.getByTestId('ask-answer');
    await answer.waitFor();
    assert.match(await answer.innerText(), /The local AI model hasn't finished downloading yet/);
    await answer.getByText('Launch plan').first().waitFor();
    await shoot(page, 'real-ask-no-model');
    assert.deepEqual(problems, []);
    assert.deepEqual(strays, []);
    await page.close();
  });

  it('lists the owner’s to-dos from the Action Items and keeps a tick', async () => {
    const { page } = await open();
    await page.getByRole('button', { name: /To-Dos/ }).first().click();
    await page.locator('[data-view="todos"][data-state="ready"]').waitFor();
    const todos = page.getByTestId('todo');
    await until(async () => (await todos.count()) === 2);
    assert.equal(await todos.count(), 2, 'Bo Li’s item is not the owner’s');
    await todos.filter({ hasText: 'confirm the budget' }).waitFor();
    const first = todos.filter({ hasText: 'send the launch checklist' });
    await first.getByRole('button', { name: 'Mark done' }).click();
    await page.getByText('Done (1)').waitFor();
    await shoot(page, 'real-todos');
    const stored = await app.invoke('list_todos', { ownerAliases: ['Ana Ruiz'] });
    assert.deepEqual(stored.map((t) => [t.text, t.done]).sort(), [['confirm the budget', false], ['send the launch checklist', true]]);
    await page.close();
  });
});
