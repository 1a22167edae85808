// First-run setup and the settings overlay in a real browser against a real back end.
// Commands the back end does not answer yet get stand-ins; download progress arrives as
// the back end's own event, posted from here.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { envelope, recordIpc, shoot, standIns, startApp, startBrowser } from './harness.mjs';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.stop();
});

const until = async (fn, ms = 8000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
};
const step = (page, n) => page.locator(`[data-view="onboarding"][data-step="${n}"]`).waitFor();
const primary = (page) => page.locator('[data-primary]');
const download = (app, kind, model_id, over = {}) => app.emit('whisper://download', { kind, model_id, bytes: 0, total: null, done: false, error: null, ...over });

describe('onboarding', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
  });

  it('runs all seven steps, resumes after a reload and ends in the app', async () => {
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const ipc = recordIpc(page);
    let free = 3e9;
    await page.route('**/ipc/disk_free_bytes', (r) => r.fulfill(envelope(free)));
    let perms = { microphone: 'denied', screen_recording: 'granted' };
    let installed = { whisper: [], llm: [] };
    let diar = { kind: 'downloading', progress: 0.2 };
    await standIns(page, {
      request_permissions: () => perms,
      transcriber_prepare: null,
      llm_prepare: null,
      diarizer_prepare: null,
      diarizer_state: () => diar,
      list_installed_models: () => installed,
      list_active_downloads: [],
    });
    let answerConnect;
    const connectAnswer = new Promise((r) => (answerConnect = r));
    await page.route('**/ipc/calendar_connect', async (r) => r.fulfill(await connectAnswer));
    await page.route('**/ipc/calendar_set_selected', (r) => r.fulfill(envelope(null)));
    await page.clock.install();
    await page.goto(app.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');

    await step(page, 0);
    await shoot(page, 'onboarding-0-welcome');
    await page.keyboard.press('Enter');

    // Models: the default picks do not fit; the smallest ones do until the space shrinks.
    await step(page, 1);
    await page.getByTestId('disk-blocked').waitFor();
    assert.equal(await primary(page).isDisabled(), true);
    await page.getByTestId('disk-blocked').scrollIntoViewIfNeeded();
    await shoot(page, 'onboarding-1-models-blocked');
    await page.getByRole('radio', { name: /Whisper Small \(multilingual\)/ }).click();
    await page.getByRole('radio', { name: /Llama 3\.2 1B/ }).click();
    assert.equal(await primary(page).isDisabled(), false);
    await shoot(page, 'onboarding-1-models');
    free = 1e9;
    await primary(page).click();
    await page.getByTestId('disk-blocked').waitFor();
    await step(page, 1);
    // Stuck until the space is there: a fresh look at the step reads it again.
    assert.equal(await primary(page).isDisabled(), true);
    free = 1e12;
    await page.reload();
    await step(page, 1);
    await page.getByRole('radio', { name: /Whisper Small \(multilingual\)/ }).click();
    await page.getByRole('radio', { name: /Llama 3\.2 1B/ }).click();
    await primary(page).click();

    // Permissions: a denied microphone, then "prompted", which counts as granted.
    await step(page, 2);
    await shoot(page, 'onboarding-2-permissions');
    await page.getByRole('button', { name: 'Allow access' }).click();
    await page.getByTestId('mic-denied').waitFor();
    await shoot(page, 'onboarding-2-mic-denied');
    perms = { microphone: 'prompted', screen_recording: 'granted' };
    await page.getByRole('button', { name: 'Check again' }).click();
    await page.getByRole('button', { name: 'Continue', exact: true }).waitFor();
    const result = ipc.find((c) => c.cmd === 'record_activation_event' && c.args.event === 'permission_result');
    assert.equal(result.args.detail, 'mic=denied,screen=granted');
    await page.getByRole('button', { name: 'Continue', exact: true }).click();

    // A reload on the voice step comes back to it.
    await step(page, 3);
    const saved = () => {
      try {
        return JSON.parse(readFileSync(join(app.dataDir, 'settings.json'), 'utf8'));
      } catch {
        return {};
      }
    };
    assert.ok(await until(() => saved().onboardingStep === 3));
    await page.reload();
    await step(page, 3);
    await shoot(page, 'onboarding-3-voice');
    await page.getByRole('button', { name: 'Skip for now' }).click();

    // Calendar: the warning first, a wait that times out, then a late success.
    await step(page, 4);
    await shoot(page, 'onboarding-4-calendar');
    await primary(page).click();
    await page.getByText('Heads up before your browser opens').waitFor();
    await shoot(page, 'onboarding-4-calendar-warning');
    await page.getByRole('button', { name: 'Open browser and connect' }).click();
    await page.locator('[data-state="waiting"]').waitFor();
    await page.keyboard.press('Enter');
    await page.clock.fastForward(121_000);
    await page.getByTestId('calendar-timeout').waitFor();
    await shoot(page, 'onboarding-4-calendar-timeout');
    assert.equal(ipc.filter((c) => c.cmd === 'calendar_connect').length, 1);
    answerConnect(
      envelope({
        provider: 'google',
        email: 'ada@example.com',
        calendars: [
          { id: 'team', summary: 'Team', primary: false, selected: false },
          { id: 'ada', summary: 'Ada Lovelace', primary: true, selected: false },
        ],
      }),
    );
    await page.getByText('Connected: ada@example.com').waitFor();
    assert.deepEqual(ipc.filter((c) => c.cmd === 'calendar_set_selected').map((c) => c.args), [{ calendarIds: ['ada'] }]);
    await shoot(page, 'onboarding-4-calendar-connected');
    await primary(page).click();

    await step(page, 5);
    await shoot(page, 'onboarding-5-tray');
    await primary(page).click();

    // Finish: rows follow the download events, then the installed lists.
    await step(page, 6);
    // The step subscribes as it appears: the events are sent until both rows show them.
    assert.ok(
      await until(async () => {
        await download(app, 'whisper', 'ggml-small', { bytes: 120e6, total: 488e6 });
        await download(app, 'llm', 'llama-3.2-1b-q4', { bytes: 0, total: null });
        return (await page.locator('[data-row-state="downloading"]').count()) === 2;
      }),
    );
    await shoot(page, 'onboarding-6-finish-downloading');
    installed = { whisper: [{ model_id: 'ggml-small', size_bytes: 488e6 }], llm: [{ model_id: 'llama-3.2-1b-q4', size_bytes: 8e8 }] };
    diar = { kind: 'ready' };
    await download(app, 'whisper', 'ggml-small', { done: true });
    await download(app, 'llm', 'llama-3.2-1b-q4', { done: true });
    await page.clock.fastForward(3100);
    await page.getByTestId('all-installed').waitFor();
    await shoot(page, 'onboarding-6-finish-done');
    await primary(page).click();
    await page.locator('[data-view="home"]').waitFor();
    const done = ipc.filter((c) => c.cmd === 'record_activation_event' && c.args.event === 'model_download_completed');
    assert.equal(done.length, 1);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('settings', () => {
  let app;
  before(async () => {
    app = await startApp({ settings: { hasOnboarded: true, whisperId: 'ggml-medium', llmId: 'llama-3.2-3b-q4', educatedSearch: true } });
  });
  after(async () => {
    await app?.stop();
  });

  // A dictionary kept here, with the back end's duplicate rule (case and spacing).
  function fakeDictionary() {
    const d = { terms: [], sources: { manual: true, contacts: true, calendar: true }, cap: 2, n: 0 };
    const norm = (s) => s.trim().replace(/\s+/g, ' ').toLowerCase();
    return {
      dictionary_list: () => ({ terms: d.terms, sources: d.sources, activeCount: d.terms.length, cap: d.cap }),
      dictionary_bias_status: null,
      dictionary_add: ({ term }) => {
        const same = d.terms.find((t) => norm(t.term) === norm(term));
        if (same) return { duplicate: true, term: same, existingId: same.id };
        const t = { id: `t${++d.n}`, term: term.trim(), source: 'manual', enabled: true, pinned: false, isPerson: false, lastSeenAt: null, createdAt: Date.now() };
        d.terms.push(t);
        return { duplicate: false, term: t, existingId: null };
      },
      dictionary_set_source_enabled: ({ source, enabled }) => {
        d.sources[source] = enabled;
        return null;
      },
      dictionary_remove_all: () => {
        const all = d.terms;
        d.terms = [];
        return all;
      },
      dictionary_restore: ({ terms }) => {
        d.terms = terms;
        return null;
      },
      dictionary_refresh: null,
    };
  }

  async function openSettings() {
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const ipc = recordIpc(page);
    const state = {
      installed: { whisper: [{ model_id: 'ggml-medium', size_bytes: 1.53e9 }, { model_id: 'ggml-small.en', size_bytes: 4.88e8 }], llm: [] },
      watcher: { enabled: false, trusted: false, running: false, meeting_app: null, meeting_app_name: null, degraded: null },
      guard: { enabled: true, voiceprint_enrolled: false, watcher_enabled: false, armable: false, armed: false, notification_permission: 'unknown' },
    };
    await standIns(page, {
      list_installed_models: () => state.installed,
      list_active_downloads: [],
      transcriber_prepare: null,
      llm_prepare: null,
      diarizer_prepare: null,
      download_cancel: null,
      llm_prepare_custom: null,
      uninstall_model: ({ kind, modelId }) => {
        state.installed[kind] = state.installed[kind].filter((m) => m.model_id !== modelId);
        return null;
      },
      owner_voice_status: { enrolled: false },
      watcher_status: () => state.watcher,
      watcher_set_enabled: ({ enabled }) => {
        state.watcher = { ...state.watcher, enabled };
        return state.watcher;
      },
      mute_guard_status: () => state.guard,
      mute_guard_set_enabled: ({ enabled }) => {
        state.guard = { ...state.guard, enabled };
        return state.guard;
      },
      ...fakeDictionary(),
    });
    await page.goto(app.url);
    await page.locator('[data-state="ready"]').waitFor();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator('[data-tab="models"]').waitFor();
    return { page, ipc, problems, state };
  }
  const tab = (page, name) => page.getByRole('tab', { name, exact: true }).click();

  it('models: offline picks queue, going online prepares both; downloads, failure, uninstall and the custom form', async () => {
    const { page, ipc, problems, state } = await openSettings();
    await page.getByText('2 installed').waitFor();
    await shoot(page, 'settings-models');

    await browser.context.setOffline(true);
    await page.getByTestId('offline-note').waitFor();
    await page.locator('[data-model="ggml-large-v3"] [role="radio"]').click();
    await page.locator('[data-model="qwen2.5-7b-q4"] [role="radio"]').click();
    await page.locator('[data-model="qwen2.5-7b-q4"] [data-state="queued"]').waitFor();
    assert.equal(ipc.filter((c) => c.cmd === 'transcriber_prepare' || c.cmd === 'llm_prepare').length, 0);
    await shoot(page, 'settings-models-offline');
    await browser.context.setOffline(false);
    assert.ok(await until(() => ipc.filter((c) => c.cmd === 'transcriber_prepare' || c.cmd === 'llm_prepare').length === 2));
    assert.deepEqual(
      ipc.filter((c) => c.cmd === 'transcriber_prepare' || c.cmd === 'llm_prepare').map((c) => [c.cmd, c.args.modelId]).sort(),
      [['llm_prepare', 'qwen2.5-7b-q4'], ['transcriber_prepare', 'ggml-large-v3']],
    );
    await page.getByTestId('offline-note').waitFor({ state: 'detached' });

    // A running download and a failed one.
    await download(app, 'whisper', 'ggml-large-v3', { bytes: 1.2e9, total: 3.094e9 });
    await download(app, 'llm', 'qwen2.5-7b-q4', { done: true, error: 'connection reset by peer' });
    await page.locator('[data-model="ggml-large-v3"] [data-state="downloading"]').waitFor();
    await page.locator('[data-model="qwen2.5-7b-q4"] [data-state="failed"]').waitFor();
    await page.locator('[data-model="ggml-large-v3"]').scrollIntoViewIfNeeded();
    await shoot(page, 'settings-models-downloading');
    await page.locator('[data-model="qwen2.5-7b-q4"]').scrollIntoViewIfNeeded();
    await shoot(page, 'settings-models-failed');
    // Picking the model whose download runs starts no second one.
    const before = ipc.filter((c) => c.cmd === 'transcriber_prepare').length;
    await page.locator('[data-model="ggml-large-v3"] [role="radio"]').click();
    await page.waitForTimeout(200);
    assert.equal(ipc.filter((c) => c.cmd === 'transcriber_prepare').length, before);
    await download(app, 'whisper', 'ggml-large-v3', { done: true, error: 'canceled' });
    await page.locator('[data-model="ggml-large-v3"]').getByText('Download canceled.').waitFor();

    // Uninstall an installed model that is not selected.
    const card = page.locator('[data-model="ggml-small.en"]');
    await card.hover();
    await card.getByRole('button', { name: /Uninstall/ }).click();
    await page.getByRole('dialog', { name: /Remove Whisper Small \(English only/ }).waitFor();
    await shoot(page, 'settings-models-uninstall');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: /Remove Whisper Small/ }).waitFor({ state: 'detached' });
    await page.locator('[data-view="settings"]').waitFor(); // Escape closed the dialog only
    await card.hover();
    await card.getByRole('button', { name: /Uninstall/ }).click();
    await page.getByRole('button', { name: /Remove · free 488 MB/ }).click();
    assert.deepEqual(ipc.find((c) => c.cmd === 'uninstall_model').args, { kind: 'whisper', modelId: 'ggml-small.en' });
    assert.ok(await until(async () => (await card.innerText()).includes('Installed') === false));
    assert.equal(state.installed.whisper.length, 1);

    // The custom model form refuses another extension without asking the back end.
    await page.getByRole('button', { name: /Use a local model file/ }).click();
    await page.locator('#custom-gguf-path').fill('/home/ada/models/model.bin');
    await page.keyboard.press('Enter');
    await page.getByText("That doesn't look like a .gguf file. Choose a GGUF model.").waitFor();
    assert.equal(ipc.filter((c) => c.cmd === 'llm_prepare_custom').length, 0);
    await page.getByTestId('custom-form').scrollIntoViewIfNeeded();
    await shoot(page, 'settings-models-custom-form');
    await page.locator('#custom-gguf-path').fill('/home/ada/models/Mine.GGUF');
    await page.keyboard.press('Enter');
    await page.getByTestId('custom-model').waitFor();
    assert.deepEqual(ipc.find((c) => c.cmd === 'llm_prepare_custom').args, { path: '/home/ada/models/Mine.GGUF', template: 'llama3' });
    await page.getByTestId('custom-model').scrollIntoViewIfNeeded();
    await shoot(page, 'settings-models-custom');

    await tab(page, 'Recording');
    await shoot(page, 'settings-recording');
    await tab(page, 'Notes prompt');
    await page.getByLabel('Notes polishing prompt').fill('Write short notes.');
    await page.getByRole('button', { name: 'Discard' }).scrollIntoViewIfNeeded();
    await shoot(page, 'settings-prompt-dirty');
    await page.keyboard.press('Escape');
    await page.locator('[data-view="settings"]').waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('dictionary: duplicate in other case, capped, a source off, remove all and undo', async () => {
    const { page, problems } = await openSettings();
    await tab(page, 'Dictionary');
    await page.getByText('Teach transcription the names').waitFor();
    await shoot(page, 'settings-dictionary-empty');
    const field = page.getByLabel('New term');
    for (const t of ['Brightwell', 'Odile Marchetti', 'Quorvane']) {
      await field.fill(t);
      await field.press('Enter');
      await page.locator(`[data-term="${t}"]`).waitFor();
    }
    await field.fill('  brightwell ');
    await field.press('Enter');
    await page.getByTestId('duplicate').waitFor();
    assert.equal(await field.inputValue(), '  brightwell ');
    await page.getByTestId('cap-notice').waitFor();
    await shoot(page, 'settings-dictionary-capped');
    await page.getByRole('checkbox', { name: /Manual/ }).click();
    await page.getByTestId('cap-notice').waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-term]').count(), 3);
    await page.getByRole('button', { name: 'Remove all' }).click();
    await page.getByRole('button', { name: 'Remove all' }).last().click();
    await page.getByTestId('dictionary-cleared').waitFor();
    await shoot(page, 'settings-dictionary-cleared');
    await page.getByRole('button', { name: 'Undo' }).click();
    await page.locator('[data-term="Quorvane"]').waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('connectors: an account, consent, waiting for permission and "Not now" turning the watcher off', async () => {
    const { page, ipc, problems } = await openSettings();
    await page.route('**/ipc/calendar_list_accounts', (r) =>
      r.fulfill(
        envelope([
          { provider: 'google', email: 'ada@example.com', calendars: [{ id: 'ada', summary: 'Ada Lovelace', primary: true, selected: true }, { id: 'team', summary: 'Team', primary: false, selected: false }] },
          { provider: 'google', email: 'ada@work.example', calendars: [{ id: 'w', summary: 'Work', primary: true, selected: true }] },
        ]),
      ),
    );
    await page.route('**/ipc/calendar_set_selected', (r) => r.fulfill(envelope(null)));
    // No accessibility bus answers: not trusted.
    await page.route('**/ipc/watcher_ax_trusted', (r) => r.fulfill(envelope(false)));
    await page.route('**/ipc/watcher_ax_prompt', (r) => r.fulfill(envelope(false)));
    await tab(page, 'Connectors');
    await page.getByTestId('calendar-account').first().waitFor();
    await shoot(page, 'settings-connectors-accounts');
    await page.getByRole('checkbox', { name: 'Team' }).click();
    assert.ok(await until(() => ipc.some((c) => c.cmd === 'calendar_set_selected')));
    assert.deepEqual(ipc.find((c) => c.cmd === 'calendar_set_selected').args.calendarIds.sort(), ['ada', 'team', 'w']);

    const sw = page.getByRole('switch', { name: 'Exact names from your meeting app' });
    await sw.scrollIntoViewIfNeeded();
    await sw.click();
    await page.getByRole('dialog', { name: 'Get exact names' }).waitFor();
    await shoot(page, 'settings-connectors-consent');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByTestId('watcher-waiting').waitFor();
    assert.deepEqual(ipc.filter((c) => c.cmd === 'watcher_set_enabled').map((c) => c.args), [{ enabled: true }]);
    await page.getByTestId('watcher-waiting').scrollIntoViewIfNeeded();
    await shoot(page, 'settings-connectors-waiting');
    await page.getByTestId('notifications-unknown').scrollIntoViewIfNeeded();
    await shoot(page, 'settings-connectors-dezo-dovid');
    await page.getByTestId('watcher-waiting').getByRole('button', { name: 'Not now' }).click();
    assert.ok(await until(() => ipc.filter((c) => c.cmd === 'watcher_set_enabled').length === 2));
    assert.deepEqual(ipc.filter((c) => c.cmd === 'watcher_set_enabled').at(-1).args, { enabled: false });
    await page.getByTestId('watcher-waiting').waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('privacy: the copied diagnostics hold no IPC token', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base.replace(/\/$/, '') });
    const { page, problems } = await openSettings();
    await page.route('**/ipc/net_meter_history', (r) =>
      r.fulfill(
        envelope({
          rows: [{ ts_ms: Date.now() - 3600_000, host: 'oauth2.googleapis.com', purpose: 'calendar', bytes_sent: 2100, bytes_recv: 5400, explained: true, meeting_id: null }],
          sessions: [],
        }),
      ),
    );
    await tab(page, 'Privacy');
    await page.getByTestId('copy-diagnostics').waitFor();
    await page.getByText(/No errors recorded|Recent errors/).waitFor();
    await shoot(page, 'settings-privacy');
    await page.getByTestId('copy-diagnostics').click();
    await page.getByTestId('copy-diagnostics').getByText('Copied').waitFor();
    const text = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(text, /^Tarnquill diagnostics \(copied by you; nothing was sent\)\napp_version: /);
    assert.match(text, /session log tail \(last 200 lines\):/);
    const token = app.url.slice(app.url.indexOf('#token=') + 7);
    assert.ok(token.length > 8);
    assert.equal(text.includes(token), false);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

