// The home view, start-up prompts, auto-record, the update banner, search, to-dos and the
// Recording settings in a real browser against a real back end. Commands the back end does
// not answer yet get stand-ins (standIns); calendar and updater answers come by page.route.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { envelope, failure, recordIpc, shoot, standIns, startApp, startBrowser, until } from './harness.mjs';

let app;
let browser;
const SETTINGS = { hasOnboarded: true, whisperId: 'ggml-tiny', llmId: '', educatedSearch: true, firstRecordingTracked: true, firstNoteTracked: true, autoRecordEnabled: true, autoRecordLeadMinutes: 1, ownerName: 'Ana Ruiz' };
const nowSecs = () => Math.floor(Date.now() / 1000);

before(async () => {
  app = await startApp({ settings: SETTINGS });
  browser = await startBrowser();
});
after(async () => {
  await browser?.stop();
  await app?.stop();
});

// A page whose calendar and updater answer as given; anything leaving the origin is noted.
async function open(opts = {}) {
  const page = await browser.context.newPage();
  const strays = [];
  page.on('request', (r) => {
    if (!r.url().startsWith((opts.app ?? app).base)) strays.push(r.url());
  });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const ipc = recordIpc(page);
  await page.route('**/ipc/updater_check', (route) => route.fulfill(opts.update ? opts.update() : envelope(null)));
  await page.route('**/ipc/calendar_list_accounts', (route) => (opts.accounts ? opts.accounts(route) : route.fulfill(envelope([]))));
  await page.route('**/ipc/calendar_upcoming', (route) => {
    const within = route.request().postDataJSON().withinMinutes;
    if (within !== 1440) return route.fulfill(opts.soon ? opts.soon() : envelope([]));
    return route.fulfill(opts.upcoming ? opts.upcoming() : envelope([]));
  });
  await page.route('**/ipc/open_external', (route) => route.fulfill(envelope(null)));
  if (opts.setup) await opts.setup(page);
  await page.goto((opts.app ?? app).url);
  await page.locator('[data-state="ready"]').waitFor();
  return { page, ipc, strays, problems };
}

const attendees = [
  { email: 'ana@x.test', name: 'Ana Ruiz', is_self: true, response_status: 'accepted' },
  { email: 'bo@x.test', name: 'Bo Li', is_self: false },
  { email: 'cy@x.test', name: 'Cy', is_self: false },
  { email: 'dee@x.test', name: null, is_self: false },
  { email: 'eve@x.test', name: 'Eve Moss', is_self: false },
];
const event = (id, inMs, over = {}) => ({ id, title: id, start_ms: Date.now() + inMs, end_ms: Date.now() + inMs + 3_600_000, attendees, meeting_url: 'https://meet.example.test/abc', platform: 'meet', account_email: 'ana@x.test', calendar_id: 'primary', ...over });

describe('home', () => {
  it('loads, offers a calendar, lists recordable events and keeps them on a failed refresh', async () => {
    let release;
    const held = new Promise((r) => (release = r));
    const first = await open({ accounts: async (route) => (await held, route.fulfill(envelope([]))) });
    await first.page.locator('[data-upcoming="loading"]').waitFor();
    await shoot(first.page, 'home-loading');
    release();
    await first.page.locator('[data-upcoming="disconnected"]').waitFor();
    await first.page.locator('[data-view="home"]').getByText('No meetings yet').waitFor();
    await shoot(first.page, 'home-disconnected');
    await first.page.close();

    let calendarUp = true;
    const { page, ipc, strays } = await open({
      accounts: (route) => route.fulfill(envelope([{ email: 'ana@x.test', provider: 'google' }])),
      upcoming: () =>
        calendarUp
          ? envelope([
              event('Later: design critique with the whole platform group', 3 * 3600_000, { platform: 'zoom' }),
              event('Standup', 5 * 60_000 + 20_000),
              event('Solo focus', 60_000, { attendees: [attendees[0]] }),
              event('Declined', 60_000, { attendees: [{ ...attendees[0], response_status: 'declined' }, attendees[1]] }),
            ])
          : failure('network down'),
    });
    const cards = page.getByTestId('event-card');
    await until(async () => (await cards.count()) === 2);
    assert.equal(await cards.count(), 2);
    assert.equal(await cards.nth(0).getAttribute('data-highlighted'), '1');
    assert.equal(await cards.nth(1).getAttribute('data-highlighted'), '0');
    assert.match(await cards.nth(0).innerText(), /Standup[\s\S]*Meet[\s\S]*BL[\s\S]*CY[\s\S]*DE[\s\S]*\+1[\s\S]*5 attendees/);
    await page.getByText('2 in next 24h').waitFor();
    await shoot(page, 'home-events');
    await cards.nth(0).getByRole('button', { name: 'Join' }).click();
    await until(() => ipc.some((c) => c.cmd === 'open_external'));
    assert.deepEqual(ipc.find((c) => c.cmd === 'open_external').args, { url: 'https://meet.example.test/abc' });
    assert.equal(page.url(), app.base);

    calendarUp = false;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.locator('[data-upcoming="error"]').waitFor();
    assert.equal(await cards.count(), 2);
    await shoot(page, 'home-error');
    assert.deepEqual(strays, []);
    await page.close();
  });
});

describe('auto-record and updates', () => {
  it('counts down for a meeting about to start, and the back end start ends the countdown', async () => {
    const soon = event('Design sync', 40_000);
    const { page, ipc } = await open({ soon: () => envelope([soon]) });
    const toast = page.getByTestId('auto-record-countdown');
    await toast.waitFor();
    assert.equal(ipc.find((c) => c.cmd === 'calendar_upcoming' && c.args.withinMinutes === 2)?.args.withinMinutes, 2);
    await shoot(page, 'auto-record-countdown');
    await app.emit('calendar://auto-record', soon);
    await toast.waitFor({ state: 'detached' });
    await page.locator('[data-view="live"], [data-phase]').first().waitFor();
    await page.close();
  });

  it('covers the window for a mandatory update, with no Later', async () => {
    const { page } = await open({ update: () => envelope({ currentVersion: '0.9.0', version: '1.2.0', notes: '- Fixes a crash when the microphone disappears\n- Faster transcripts', pubDate: '2026-12-01', mandatory: true }) });
    const cover = page.getByTestId('update-cover');
    await cover.waitFor({ timeout: 8000 });
    assert.equal(await cover.getAttribute('data-mandatory'), '1');
    assert.equal(await page.getByRole('button', { name: 'Later' }).count(), 0);
    await shoot(page, 'update-mandatory');
    await page.close();
  });

  it('answers the menu check, downloads with progress and shows a failed install', async () => {
    let status = null;
    let installAnswer = null;
    const { page } = await open({
      update: () => envelope(status),
      setup: (p) => p.route('**/ipc/updater_install', async (route) => route.fulfill(await new Promise((r) => (installAnswer = r)))),
    });
    // The page may not listen yet right after it is ready: ask until it answers.
    await until(async () => {
      await app.emit('updater://menu-check');
      return page.getByText('You’re up to date.').waitFor({ timeout: 1000 }).then(() => true, () => false);
    }, 15000);
    await page.getByText('You’re up to date.').waitFor();
    await shoot(page, 'update-up-to-date');
    await page.getByText('You’re up to date.').waitFor({ state: 'detached', timeout: 6000 });
    status = { currentVersion: '1.0.0', version: '1.1.0', notes: 'Smaller downloads.', pubDate: '', mandatory: false };
    await app.emit('updater://menu-check');
    await page.getByRole('heading', { name: 'Update available' }).waitFor();
    await shoot(page, 'update-available');
    await page.getByRole('button', { name: 'Update now' }).click();
    await page.getByText('Starting download…').waitFor();
    await app.emit('updater://progress', { downloaded: 157_286_400, total: 314_572_800, done: false });
    await page.getByText('Downloading… 150.0 MB of 300.0 MB').waitFor();
    await shoot(page, 'update-downloading');
    installAnswer(failure('the signature did not match'));
    await page.getByText('Update failed: the signature did not match').waitFor();
    await page.getByRole('button', { name: 'Try again' }).waitFor();
    await shoot(page, 'update-error');
    await page.getByRole('button', { name: 'Later' }).click();
    await page.getByTestId('update-cover').waitFor({ state: 'detached' });
    await page.close();
  });
});

const MEETINGS = [
  {
    id: '7a0d1c2e-0000-4c3e-9a61-000000000001',
    title: 'Launch plan',
    started_at: nowSecs() - 3 * 86400,
    ended_at: nowSecs() - 3 * 86400 + 1800,
    transcript: '[00:00:04] You: The launch is on Friday, if a < b holds.\n[00:00:20] Speaker 2: I pasted <script>alert(1)</script> and <img src=x onerror=alert(2)> by mistake.',
    raw_notes: '',
    enhanced_notes: '## Summary\nLaunch on Friday.\n\n## Action Items\n- Ana Ruiz: send the launch checklist\n- Bo: book the room',
    linked_event_id: null,
  },
  {
    id: '7a0d1c2e-0000-4c3e-9a61-000000000002',
    title: '',
    started_at: nowSecs() - 7200,
    ended_at: nowSecs() - 6000,
    transcript: '[00:00:02] You: Quick check on the launch budget.',
    raw_notes: '',
    enhanced_notes: '## Action Items\n- Ana Ruiz: confirm the budget',
    linked_event_id: null,
  },
];

describe('saved meetings', () => {
  before(async () => {
    for (const m of MEETINGS) await app.invoke('save_meeting', { meeting: m });
  });

  it('searches once after fast typing, shows markup as text and saves a receipt from a hit', async () => {
    let contextOpen = false;
    const waiters = [];
    const { page, ipc, problems } = await open({
      setup: (p) =>
        standIns(p, {
          search_meetings: ({ query }) =>
            query.includes('zzz')
              ? []
              : [
                  { meeting_id: MEETINGS[0].id, title: 'Launch plan', started_at: MEETINGS[0].started_at, snippet: 'The <mark>launch</mark> is on Friday, if a < b holds. <script>alert(1)</script> <img src=x onerror=alert(2)>', rank: -2 },
                  { meeting_id: MEETINGS[1].id, title: '', started_at: MEETINGS[1].started_at, snippet: 'Quick check on the budget.', rank: -1 },
                ],
          ask_meetings: { answer: 'No notes model is installed, so questions cannot be answered yet.', cited_meeting_ids: [] },
        }).then(() =>
          // The seed waits for the receipt context: held until the test lets it answer.
          p.route('**/ipc/get_receipt_context', async (route) => {
            if (contextOpen) return route.fulfill(envelope({ segments: [], audio_available: false, audio_duration_ms: null }));
            await new Promise((r) => waiters.push(r));
            route.fulfill(envelope({ segments: [], audio_available: false, audio_duration_ms: null }));
          }),
        ),
    });
    await page.getByRole('button', { name: 'Search' }).first().click();
    await page.locator('[data-view="search"]').waitFor();
    await shoot(page, 'search-blank');
    const field = page.getByRole('textbox', { name: 'Search meetings' });
    await field.pressSequentially('launch', { delay: 30 });
    await page.getByTestId('search-hit').first().waitFor();
    assert.equal(ipc.filter((c) => c.cmd === 'search_meetings').length, 1);
    assert.deepEqual(ipc.find((c) => c.cmd === 'search_meetings').args, { query: 'launch' });
    const hit = page.getByTestId('search-hit').first();
    assert.equal(await hit.locator('script, img').count(), 0);
    assert.equal(await hit.locator('mark').innerText(), 'launch');
    assert.match(await hit.innerText(), /a < b holds\. <script>alert\(1\)<\/script> <img src=x onerror=alert\(2\)>/);
    await page.getByTestId('search-hit').nth(1).getByText('Untitled').waitFor();
    await hit.hover();
    await shoot(page, 'search-hits');
    await field.fill('zzz');
    await page.getByText('No meetings match “zzz”.').waitFor();
    await shoot(page, 'search-no-match');
    await field.fill('launch');
    await hit.hover();
    await hit.getByRole('button', { name: 'Save receipt' }).click();
    await page.getByRole('heading', { name: 'Launch plan' }).waitFor();
    await until(() => waiters.length > 0);
    await page.waitForTimeout(300);
    assert.equal(await page.getByRole('dialog').count(), 0);
    contextOpen = true;
    waiters.forEach((r) => r());
    await page.getByRole('dialog').waitFor();
    assert.match(await page.getByRole('dialog').innerText(), /launch/i);
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: 'Search' }).first().click();
    await page.getByRole('button', { name: 'Ask', exact: true }).first().click();
    const q = page.getByRole('textbox', { name: 'Question' });
    await q.fill('What did we decide?');
    await q.press('Enter');
    await page.getByTestId('ask-answer').waitFor();
    assert.match(await page.getByTestId('ask-answer').innerText(), /answer/i);
    await shoot(page, 'search-answer');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('lists the to-dos assigned to the owner and reverts a refused tick', async () => {
    const todos = [
      { id: 't1', meeting_id: MEETINGS[0].id, text: 'send the launch checklist', assignee: 'Ana Ruiz', done: false, created_at: 1, meeting_title: 'Launch plan', meeting_started_at: MEETINGS[0].started_at },
      { id: 't2', meeting_id: MEETINGS[1].id, text: 'confirm the budget', assignee: 'Ana Ruiz', done: true, created_at: 2, meeting_title: '', meeting_started_at: MEETINGS[1].started_at },
    ];
    let refuse = false;
    const { page, ipc } = await open({
      setup: async (p) => {
        await standIns(p, { backfill_todos: 2, list_todos: todos });
        await p.route('**/ipc/set_todo_done', async (route) => {
          if (refuse) return route.fulfill(failure('the database is locked'));
          const real = await route.fetch();
          return route.fulfill(real.status() === 404 ? envelope(null) : { response: real });
        });
      },
    });
    await page.getByRole('button', { name: /To-Dos/ }).first().click();
    await page.locator('[data-view="todos"][data-state="ready"]').waitFor();
    const order = ipc.map((c) => c.cmd).filter((c) => c === 'backfill_todos' || c === 'list_todos');
    assert.deepEqual(order, ['backfill_todos', 'list_todos']);
    assert.deepEqual(ipc.find((c) => c.cmd === 'list_todos').args, { ownerAliases: ['Ana Ruiz'] });
    await page.getByText('Done (1)').waitFor();
    await shoot(page, 'todos-open-done');
    const first = page.getByTestId('todo').filter({ hasText: 'send the launch checklist' });
    await first.getByRole('button', { name: 'Mark done' }).click();
    await page.getByText('Done (2)').waitFor();
    refuse = true;
    await first.getByRole('button', { name: 'Mark not done' }).click();
    await until(async () => (await page.getByText('Done (2)').count()) === 1 && ipc.filter((c) => c.cmd === 'set_todo_done').length === 2);
    await page.waitForTimeout(200);
    assert.equal(await first.getAttribute('data-done'), '1');
    await page.close();
  });

  it('shows the to-do loading, empty and failed states', async () => {
    let answer = () => envelope([]);
    let release;
    const { page } = await open({
      setup: async (p) => {
        await standIns(p, { backfill_todos: 0 });
        await p.route('**/ipc/list_todos', async (route) => {
          await new Promise((r) => (release = r));
          route.fulfill(answer());
        });
      },
    });
    await page.getByRole('button', { name: /To-Dos/ }).first().click();
    await page.locator('[data-view="todos"][data-state="loading"]').waitFor();
    await until(() => !!release);
    await shoot(page, 'todos-loading');
    release();
    await page.getByText(/Nothing assigned to you yet/).waitFor();
    await shoot(page, 'todos-empty');
    answer = () => failure('no database');
    release = null;
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: /To-Dos/ }).first().click();
    await until(() => !!release);
    release();
    await page.getByText('Couldn’t load your to-dos. Try reopening this view.').waitFor();
    await shoot(page, 'todos-failed');
    await page.close();
  });
});

describe('recording settings', () => {
  const status = (over = {}) => ({ armed: false, suspended: false, buffer_min: 10, buffered_ms: 0, capacity_ms: 600000, hotkey: 'ctrl+alt+super+KeyR', hotkey_active: false, hotkey_error: null, halved_for_memory: false, ...over });

  it('arms from the explainer, changes the buffer and shortcut, and deletes files', async () => {
    mkdirSync(app.recordingsDir, { recursive: true });
    for (const n of ['rec-old-1.wav', 'sys-old-1.wav']) writeFileSync(join(app.recordingsDir, n), Buffer.alloc(2048));
    let armFails = true;
    const { page, ipc } = await open({
      setup: async (p) => {
        await standIns(p, {
          retro_status: status(),
          retro_disarm: status(),
          retro_set_hotkey: ({ hotkey }) => status({ armed: true, hotkey }),
          owner_voice_status: { enrolled: false, meeting_count: 0, updated_at: null },
        });
        await p.route('**/ipc/retro_arm', async (route) => {
          if (armFails) return route.fulfill(failure({ code: 'mic_unavailable', message: 'no input' }));
          return route.fulfill(envelope(status({ armed: true, buffer_min: route.request().postDataJSON().bufferMin })));
        });
      },
    });
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('tab', { name: 'Recording' }).click();
    await page.locator('[data-section="retro"]').waitFor();
    await page.getByRole('switch', { name: 'Duvez-Ureved' }).click();
    await page.locator('[data-dialog="retro-explainer"]').waitFor();
    assert.equal(ipc.filter((c) => c.cmd === 'retro_arm').length, 0);
    await shoot(page, 'recording-explainer');
    await page.getByRole('dialog', { name: 'Duvez-Ureved' }).getByRole('button', { name: 'Arm Duvez-Ureved' }).click();
    await page.getByTestId('arm-error').waitFor();
    await shoot(page, 'recording-arm-error');
    armFails = false;
    await page.getByRole('dialog', { name: 'Duvez-Ureved' }).getByRole('button', { name: 'Arm Duvez-Ureved' }).click();
    await page.locator('[data-section="retro"][data-armed="1"]').waitFor();
    const saved = () => JSON.parse(readFileSync(join(app.dataDir, 'settings.json'), 'utf8'));
    await until(() => saved().retroRecordEnabled === true);
    assert.equal(saved().retroRecordEnabled, true);
    await page.getByTestId('hotkey-warning').waitFor();
    await shoot(page, 'recording-armed');

    await page.locator('[data-section="retro"] select').selectOption('15');
    await until(() => ipc.filter((c) => c.cmd === 'retro_arm').at(-1)?.args.bufferMin === 15);
    assert.equal(ipc.filter((c) => c.cmd === 'retro_arm').at(-1).args.bufferMin, 15);

    await page.getByRole('button', { name: 'Change', exact: true }).click();
    await page.getByTestId('shortcut-capture').waitFor();
    await shoot(page, 'recording-shortcut-capture');
    await page.keyboard.press('Shift+KeyK');
    await page.getByTestId('shortcut-capture').waitFor();
    await page.keyboard.press('Control+Shift+KeyK');
    await page.getByTestId('hotkey').filter({ hasText: 'Ctrl+Shift+K' }).waitFor();
    assert.deepEqual(ipc.filter((c) => c.cmd === 'retro_set_hotkey').map((c) => c.args), [{ hotkey: 'ctrl+shift+KeyK' }]);

    const rows = page.getByTestId('recording-row');
    await rows.first().waitFor();
    assert.ok((await rows.count()) >= 2);
    await page.locator('[data-section="retention"]').scrollIntoViewIfNeeded();
    await shoot(page, 'recording-files');
    await rows.filter({ hasText: 'Unmatched recording' }).first().locator('input').check();
    await page.getByRole('button', { name: /Delete selected \(1\)/ }).click();
    await page.getByTestId('delete-confirm').waitFor();
    await shoot(page, 'recording-confirm');
    await page.getByTestId('delete-confirm').getByRole('button', { name: 'Delete' }).click();
    await page.getByTestId('delete-result').waitFor();
    assert.match(await page.getByTestId('delete-result').innerText(), /^Deleted 1 recording\. Freed /);
    assert.equal(readdirSync(app.recordingsDir).filter((n) => n.endsWith('-old-1.wav')).length, 1);
    await page.close();
  });

  it('records the owner voice through its phases', async () => {
    let enrolAnswer;
    let enrolled = false;
    const { page } = await open({
      setup: async (p) => {
        await standIns(p, {
          retro_status: status(),
          owner_voice_status: () => ({ enrolled, meeting_count: enrolled ? 1 : 0, updated_at: null }),
          diarizer_prepare: null,
        });
        await p.route('**/ipc/enroll_owner_voice', async (route) => route.fulfill(await new Promise((r) => (enrolAnswer = r))));
      },
    });
    await page.getByRole('button', { name: 'Settings' }).click();
    const card = page.getByTestId('owner-voice');
    await card.scrollIntoViewIfNeeded();
    await shoot(page, 'voice-idle');
    await card.getByRole('button', { name: 'Record my voice (10s)' }).click();
    await page.locator('[data-testid="owner-voice"][data-phase="recording"]').waitFor();
    await card.evaluate((e) => e.scrollIntoView({ block: 'end' }));
    await shoot(page, 'voice-recording');
    await page.locator('[data-testid="owner-voice"][data-phase="saving"]').waitFor({ timeout: 15000 });
    await card.evaluate((e) => e.scrollIntoView({ block: 'end' }));
    await shoot(page, 'voice-saving');
    enrolled = true;
    enrolAnswer(envelope({ enrolled: true, meeting_count: 1, updated_at: null }));
    await card.getByText('Voice enrolled').waitFor();
    await card.getByText('trained on 1 recording').waitFor();
    await card.evaluate((e) => e.scrollIntoView({ block: 'end' }));
    await shoot(page, 'voice-enrolled');
    await page.close();
  });
});

describe('start-up prompts', () => {
  it('offers orphans first, then the crash report; recovery without a model fails at once', async () => {
    const crashName = `crash-${Date.now()}.txt`;
    const other = await startApp({
      settings: { hasOnboarded: true, educatedSearch: true },
      files: { [`data/com.tarnquill.app/logs/crashes/pending/${crashName}`]: 'tarnquill 0.1.0\nSIGSEGV in audio::mix at mixer.cpp:120\n' },
    });
    try {
      const orphans = [
        { session_id: 'sess-a', title_hint: 'Planning call', started_at: nowSecs() - 3600, audio_secs: 5430 },
        { session_id: 'sess-b', title_hint: '  ', started_at: nowSecs() - 90000, audio_secs: null },
      ];
      const { page, ipc } = await open({
        app: other,
        setup: async (p) => {
          await p.route('**/ipc/list_orphan_sessions', (route) => route.fulfill(envelope(orphans)));
          await standIns(p, { clear_session: null });
        },
      });
      const dialog = page.locator('[data-dialog="orphans"]');
      await dialog.waitFor();
      assert.equal(await page.locator('[data-dialog="crash"]').count(), 0);
      await page.getByRole('heading', { name: 'Tarnquill found 2 recordings it never saved' }).waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor();
      await shoot(page, 'prompt-orphans');
      const rows = page.getByTestId('orphan-row');
      await rows.nth(0).getByRole('button', { name: 'Recover and save' }).click();
      await page.locator('[data-row="failed"]').waitFor();
      assert.equal(ipc.filter((c) => c.cmd === 'finalize_session_from_disk').length, 0);
      await rows.nth(1).getByRole('button', { name: 'Discard' }).click();
      await page.locator('[data-row="confirmDiscard"]').waitFor();
      await shoot(page, 'prompt-orphan-failed-confirm');
      await rows.nth(1).getByRole('button', { name: 'Discard' }).click();
      await until(() => ipc.some((c) => c.cmd === 'clear_session'));
      assert.deepEqual(ipc.find((c) => c.cmd === 'clear_session').args, { sessionId: 'sess-b' });
      await page.getByRole('heading', { name: 'Tarnquill found a recording it never saved' }).waitFor();
      await page.getByRole('button', { name: 'Keep for later' }).click();

      const crash = page.locator('[data-dialog="crash"]');
      await crash.waitFor();
      await page.getByRole('button', { name: /View the exact report/ }).click();
      await page.getByTestId('crash-content').waitFor();
      await shoot(page, 'prompt-crash');
      await page.getByRole('checkbox').check();
      await page.getByRole('button', { name: 'Don’t send' }).click();
      await crash.waitFor({ state: 'detached' });
      await until(() => JSON.parse(readFileSync(join(other.dataDir, 'settings.json'), 'utf8')).diagnosticsAutoSend === true);
      assert.equal(JSON.parse(readFileSync(join(other.dataDir, 'settings.json'), 'utf8')).diagnosticsAutoSend, true);
      assert.equal(existsSync(join(other.dataDir, 'logs', 'crashes', 'pending', crashName)), false);
      await page.close();
    } finally {
      await other.stop();
    }
  });

  it('shows a recovery running and saved, and the first-close notice', async () => {
    let answer;
    const { page, ipc } = await open({
      setup: async (p) => {
        await p.route('**/ipc/list_orphan_sessions', (route) => route.fulfill(envelope([{ session_id: 'sess-c', title_hint: 'Customer call', started_at: nowSecs() - 600, audio_secs: 89 }])));
        await p.route('**/ipc/finalize_session_from_disk', async (route) => route.fulfill(await new Promise((r) => (answer = r))));
      },
    });
    await page.getByRole('button', { name: 'Recover and save' }).click();
    await page.locator('[data-row="recovering"]').waitFor();
    await page.getByText('Continue in background').waitFor();
    await shoot(page, 'prompt-orphan-recovering');
    answer(envelope(MEETINGS[0]));
    await page.locator('[data-row="saved"]').waitFor();
    await page.getByRole('button', { name: 'Done' }).waitFor();
    await shoot(page, 'prompt-orphan-saved');
    const args = ipc.find((c) => c.cmd === 'finalize_session_from_disk').args;
    assert.deepEqual({ ...args, enhanceSystemPrompt: typeof args.enhanceSystemPrompt }, { sessionId: 'sess-c', whisperModelId: 'ggml-tiny', diarize: true, language: 'auto', llmModelId: null, enhanceSystemPrompt: 'string' });
    await page.getByRole('button', { name: 'Done' }).click();

    await page.route('**/ipc/menu_bar_education_ack', (route) => route.fulfill(envelope(null)));
    await app.emit('app://first-close');
    await page.locator('[data-dialog="first-close"]').waitFor();
    await shoot(page, 'prompt-first-close');
    await page.getByRole('button', { name: 'Got it, keep running' }).click();
    await page.locator('[data-dialog="first-close"]').waitFor({ state: 'detached' });
    assert.deepEqual(ipc.find((c) => c.cmd === 'menu_bar_education_ack').args, { quit: false });
    await page.close();
  });
});
