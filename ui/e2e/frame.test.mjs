// The application frame and a recording's life in a real browser against a real back end.
// Commands the back end does not answer yet get stand-in answers (see standIns); the rest,
// the meeting store, recordings, the meter and the events, are the back end's own.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { envelope, failure, recordIpc, shoot, silentWav, standIns, startApp, startBrowser, until } from './harness.mjs';

let app;
let browser;
const SETTINGS = { hasOnboarded: true, whisperId: 'ggml-tiny', llmId: 'qwen2.5-1.5b', educatedSearch: true, firstRecordingTracked: true, firstNoteTracked: true };

before(async () => {
  app = await startApp({ settings: SETTINGS });
  browser = await startBrowser();
});
after(async () => {
  await browser?.stop();
  await app?.stop();
});

const wav = (path) => writeFileSync(path, silentWav());

let takes = 0;
function tracks() {
  takes += 1;
  mkdirSync(app.recordingsDir, { recursive: true });
  const mic = join(app.recordingsDir, `rec-e2e-${takes}.wav`);
  const sys = join(app.recordingsDir, `sys-e2e-${takes}.wav`);
  wav(mic);
  wav(sys);
  return { mic_path: mic, sys_path: sys, session_id: `sess-${takes}`, warning: null };
}

const TRANSCRIPT = 'You: Thanks for joining, let us go through the launch plan.\nOthers: Sounds good, I have the numbers ready.';

function recordingAnswers(over = {}) {
  return {
    audio_start: () => tracks(),
    audio_stop: { mic_path: null, sys_path: null },
    mute_guard_status: { armed: true, arm_block: null, snoozed: false, not_me_count: 0 },
    session_manifest_update: null,
    vision_capture_slide: null,
    transcribe_recording: TRANSCRIPT,
    enhance_notes: (a) => `## Summary\n- ${a.notes || 'No notes'}\n\n## Next steps\n- Send the numbers`,
    generate_meeting_title: 'Launch plan review',
    clear_session: null,
    sync_todos_for_meeting: null,
    save_speaker_suggestions: null,
    save_meeting_segments: null,
    vision_stop: null,
    retro_capture_start: () => ({ ...tracks(), preroll_ms: 180000, preroll_gaps: [{ at_ms: 60000, missing_ms: 400 }] }),
    retro_trim_preroll: (a) => ({ preroll_ms: a.keepMs, started_at_shift_secs: Math.floor((a.prerollMs - a.keepMs) / 1000) }),
    ...over,
  };
}

async function openFrame({ answers = recordingAnswers(), viewport } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const ipc = recordIpc(page);
  await standIns(page, answers);
  await page.goto(app.url);
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
  await page.locator('[data-state="ready"]').waitFor();
  return { page, ipc, problems };
}

const phase = (page, p) => page.locator(`[data-view="live"][data-phase="${p}"]`).waitFor();
const partial = (track, segments) => app.emit('transcript://partial', { track, segments });

describe('frame', () => {
  it('shows loading, then an empty sidebar, and an error screen for a malformed answer', async () => {
    const page = await browser.context.newPage();
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/ipc/plugin%3Astore%7Cload', async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(app.url);
    await page.getByText('Loading…').waitFor();
    await shoot(page, 'frame-loading');
    release();
    await page.locator('[data-state="ready"]').waitFor();
    assert.match(await page.getByTestId('meeting-list').innerText(), /No meetings yet\. Click New meeting to record your first\./);
    await shoot(page, 'frame-empty-sidebar');

    // Keyboard order: New meeting, Search, To-Dos, Settings, then the view.
    const order = [];
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement?.textContent?.trim()));
    }
    assert.deepEqual(order, ['New meeting', 'Search', 'To-Dos', 'Settings', 'New meeting']);
    await page.close();

    // A failed settings read says so and can be tried again.
    const retry = await browser.context.newPage();
    await retry.route('**/ipc/plugin%3Astore%7Cload', (route) => route.fulfill(failure('settings.json is not readable')), { times: 1 });
    await retry.goto(app.url);
    await retry.locator('[data-state="failed"]').getByText('settings.json is not readable').waitFor();
    await retry.getByRole('button', { name: 'Try again' }).click();
    await retry.locator('[data-state="ready"]').waitFor();
    await retry.close();

    const bad = await browser.context.newPage();
    bad.on('pageerror', () => {});
    await bad.route('**/ipc/list_meetings', (route) => route.fulfill(envelope([null])));
    await bad.goto(app.url);
    await bad.getByText('Something went wrong').waitFor();
    await bad.getByRole('button', { name: 'Reload Tarnquill' }).waitFor();
    await shoot(bad, 'frame-error-screen');
    await bad.close();
  });

  it('records a meeting with notes and files it', async () => {
    const { page, ipc, problems } = await openFrame();
    await page.getByRole('button', { name: 'New meeting' }).first().click();
    await phase(page, 'recording');
    assert.equal(await page.getByTestId('status').innerText(), 'Recording locally — both your mic and system audio');
    await partial('mic', [{ start_ms: 0, end_ms: 2400, text: 'Thanks for joining.', label: 'You' }]);
    await partial('sys', [{ start_ms: 2600, end_ms: 5000, text: 'Sounds good.', label: 'Others' }]);
    await page.getByTestId('live-transcript').getByText('Others: Sounds good.').waitFor();
    await page.getByLabel('Your notes').fill('Launch moves to May\nAda owns the numbers');
    await page.getByTestId('recording-row').waitFor();
    await shoot(page, 'live-recording');

    await page.getByRole('button', { name: 'End meeting' }).click();
    await page.locator('[data-view="past"]').waitFor({ timeout: 15000 });
    await page.getByRole('heading', { name: 'Launch plan review' }).waitFor();
    await shoot(page, 'meeting-saved');

    const meetings = await app.invoke('list_meetings');
    const m = meetings.find((x) => x.title === 'Launch plan review');
    assert.ok(m, JSON.stringify(meetings));
    assert.equal(m.raw_notes, 'Launch moves to May\nAda owns the numbers');
    assert.match(m.enhanced_notes, /Launch moves to May/);
    assert.equal(m.transcript, TRANSCRIPT);
    assert.deepEqual(await app.invoke('list_orphan_sessions'), []);
    const END = ['audio_stop', 'transcribe_recording', 'enhance_notes', 'generate_meeting_title', 'save_meeting', 'clear_session', 'sync_todos_for_meeting', 'net_meter_finalize', 'save_speaker_suggestions', 'save_meeting_segments', 'save_vision_summary', 'vision_stop'];
    const sent = ipc.filter((c) => END.includes(c.cmd));
    assert.deepEqual(sent.slice(0, END.length).map((c) => c.cmd), END);
    assert.deepEqual(sent.find((c) => c.cmd === 'clear_session').args, { sessionId: `sess-${takes}` });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('stops a start that answers after Cancel', async () => {
    let release;
    const held = new Promise((r) => (release = r));
    const { page, ipc } = await openFrame({
      answers: recordingAnswers({
        audio_start: async () => {
          await held;
          return { ...tracks(), session_id: 'late-start' };
        },
      }),
    });
    await page.getByRole('button', { name: 'New meeting' }).first().click();
    await phase(page, 'starting');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('[data-view="home"]').waitFor();
    const before = ipc.length;
    release();
    assert.ok(await until(() => ipc.slice(before).some((c) => c.cmd === 'clear_session')));
    const after = ipc.slice(before).map((c) => c.cmd).filter((c) => c === 'audio_stop' || c === 'clear_session');
    assert.deepEqual(after, ['audio_stop', 'clear_session']);
    assert.deepEqual(ipc.slice(before).find((c) => c.cmd === 'clear_session').args, { sessionId: 'late-start' });
    assert.deepEqual(await app.invoke('list_orphan_sessions'), []);
    await page.close();
  });

  it('keeps a failed save on screen and saves once on Retry', async () => {
    const { page, ipc } = await openFrame();
    const count = (await app.invoke('list_meetings')).length;
    await page.getByRole('button', { name: 'New meeting' }).first().click();
    await phase(page, 'recording');
    await page.getByLabel('Meeting title').fill('Budget check-in');
    await page.route('**/ipc/save_meeting', (route) => route.fulfill(failure('database is locked')), { times: 1 });
    await page.getByRole('button', { name: 'End meeting' }).click();
    await phase(page, 'failed');
    assert.equal(await page.getByTestId('status').innerText(), 'Could not save this meeting: database is locked');
    await shoot(page, 'live-save-failed');
    await page.getByRole('button', { name: 'Retry save' }).click();
    await page.locator('[data-view="past"]').waitFor({ timeout: 15000 });
    const saves = ipc.filter((c) => c.cmd === 'save_meeting').map((c) => c.args.meeting);
    assert.equal(saves.length, 2);
    assert.notEqual(saves[0].id, saves[1].id);
    const runs = ipc.filter((c) => c.cmd === 'transcribe_recording').map((c) => [c.args.micPath, c.args.sysPath]);
    assert.deepEqual(runs[0], runs[1]);
    const meetings = await app.invoke('list_meetings');
    assert.equal(meetings.length, count + 1);
    assert.equal(meetings.filter((m) => m.title === 'Budget check-in').length, 1);
    await page.close();
  });

  it('discards a recording and deletes its tracks', async () => {
    const { page } = await openFrame();
    await page.getByRole('button', { name: 'New meeting' }).first().click();
    await phase(page, 'recording');
    const mine = [`rec-e2e-${takes}.wav`, `sys-e2e-${takes}.wav`];
    const listed = (await app.invoke('list_recordings')).map((r) => r.id);
    assert.ok(mine.every((id) => listed.includes(id)), listed.join(','));
    await page.getByRole('button', { name: 'Cancel' }).click();
    const dialog = page.getByRole('dialog', { name: 'Discard this recording?' });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Keep recording');
    await shoot(page, 'live-discard-dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Discard recording' }).click();
    await page.locator('[data-view="home"]').waitFor();
    assert.ok(await until(async () => !(await app.invoke('list_recordings')).some((r) => mine.includes(r.id))));
    assert.ok(mine.every((id) => !existsSync(join(app.recordingsDir, id))));
    await page.close();
  });

  it('reports dead meeting audio, asks when idle, and saves by itself behind another meeting', async () => {
    const { page, ipc } = await openFrame();
    await page.getByRole('button', { name: 'New meeting' }).first().click();
    await phase(page, 'recording');
    await app.emit('audio://sysaudio-health', { state: 'dead', dead_for_ms: 20000, attempt: 1 });
    const dead = page.getByTestId('sysaudio-dead');
    await dead.waitFor();
    assert.match(await dead.innerText(), /about 1 min ago, and 1 attempt to reconnect it failed/);
    await shoot(page, 'live-dead-audio');
    await page.evaluate(() => {
      window.__retries = [];
      return window.__TQ__.listen('audio://sysaudio-retry', (e) => window.__retries.push(e.event));
    });
    await dead.getByRole('button', { name: 'Try again' }).click();
    await page.getByTestId('sysaudio-restarting').waitFor();
    assert.ok(await until(() => page.evaluate(() => window.__retries.length === 1)));

    await app.emit('audio://watchdog', { state: 'idle' });
    await page.getByTestId('idle-prompt').waitFor();
    await shoot(page, 'live-idle-prompt');

    // Another meeting in front; New meeting returns to the recording and starts nothing, a
    // Duvez-Ureved request is ignored; then the recording ends by itself.
    const other = page.getByTestId('meeting-list').getByRole('button', { name: /Launch plan review/ }).first();
    await other.click();
    await page.locator('[data-view="past"]').waitFor();
    const starts = () => ipc.filter((c) => c.cmd === 'audio_start' || c.cmd === 'retro_capture_start').length;
    assert.equal(starts(), 1);
    await page.getByRole('button', { name: 'New meeting' }).first().click();
    await page.locator('[data-view="live"][data-phase="recording"]').waitFor({ state: 'visible' });
    await app.emit('retro://capture-requested', { entry: 'menubar' });
    await page.waitForTimeout(300);
    assert.equal(starts(), 1);
    await other.click();
    await page.getByRole('heading', { name: 'Launch plan review' }).waitFor();
    await page.getByTestId('recording-row').getByText(/^\d+:\d\d$/).waitFor();
    await app.emit('audio://watchdog', { state: 'ended' });
    const notice = page.getByTestId('auto-saved');
    await notice.waitFor({ timeout: 15000 });
    assert.match(await notice.innerText(), /Meeting saved\. It went quiet for a while/);
    assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Launch plan review');
    await shoot(page, 'frame-auto-saved');
    await notice.getByRole('button', { name: 'Open meeting' }).click();
    await page.locator('[data-view="past"]').waitFor();
    await page.close();
  });

  it('shows the meeting meter with an unexplained connection', async () => {
    const { page, ipc } = await openFrame();
    const now = Date.now();
    const status = {
      available: true,
      session_active: true,
      offline: false,
      connections: 2,
      unexplained: 1,
      rows: [
        { ts_ms: now - 1000, purpose: 'unlabeled', host: '203.0.113.9:443', sent: null, recv: 1536, in_flight: false },
        { ts_ms: now - 5000, purpose: 'calendar_sync', host: 'calendar.example.com', sent: 10239, recv: 10240, in_flight: true },
      ],
      open_remote_now: 0,
      last_error: null,
    };
    await page.route('**/ipc/net_meter_status', (route) => route.fulfill(envelope(status)));
    await page.getByRole('button', { name: 'New meeting' }).first().click();
    await phase(page, 'recording');
    const pill = page.getByTestId('privacy-pill');
    await pill.getByText('This meeting: 2 connections, 1 unexplained').click();
    const rows = pill.locator('tbody tr');
    await rows.first().waitFor();
    assert.deepEqual(await rows.evaluateAll((rs) => rs.map((r) => r.dataset.purpose)), ['calendar_sync', 'unlabeled']);
    assert.match(await rows.nth(0).innerText(), /Calendar sync\s+in progress[\s\S]*calendar\.example\.com[\s\S]*10\.0 KB[\s\S]*10 KB/);
    const notice = pill.getByTestId('unexplained-notice');
    await notice.waitFor();
    // Crash reports are not sent automatically here: only the log is offered.
    assert.deepEqual(await notice.getByRole('button').allInnerTexts(), ['Open diagnostics log']);
    await shoot(page, 'live-privacy-pill-open');
    const toggle = pill.getByRole('button', { name: /This meeting/ });
    await toggle.click();
    await toggle.click();
    await rows.first().waitFor();
    const opened = ipc.filter((c) => c.cmd === 'record_activation_event' && c.args.event === 'network_meter_opened');
    assert.deepEqual(opened.map((c) => c.args.detail), ['surface=recording']);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Discard recording' }).click();
    await page.locator('[data-view="home"]').waitFor();
    await page.close();
  });

  it('trims a Duvez-Ureved pre-roll from its dialog', async () => {
    const { page, ipc } = await openFrame();
    await app.emit('retro://capture-requested', { entry: 'hotkey' });
    await phase(page, 'recording');
    await page.getByText('Includes 3 min from before you hit record').waitFor();
    await page.getByRole('button', { name: 'Trim pre-roll' }).click();
    const dialog = page.getByRole('dialog', { name: 'Trim pre-roll' });
    await dialog.waitFor();
    const slider = dialog.getByRole('slider');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('type')), 'range');
    await slider.fill('60000');
    await dialog.getByText('Keep the last 1 min').waitFor();
    await shoot(page, 'live-trim-dialog');
    await dialog.getByRole('button', { name: 'Keep 1 min' }).click();
    await page.getByText('Keeping 1 min of pre-roll').waitFor();
    await page.getByRole('button', { name: 'End meeting' }).click();
    await page.locator('[data-view="past"]').waitFor({ timeout: 15000 });
    const trim = ipc.find((c) => c.cmd === 'retro_trim_preroll');
    assert.equal(trim.args.prerollMs, 180000);
    assert.equal(trim.args.keepMs, 60000);
    assert.deepEqual(ipc.find((c) => c.cmd === 'retro_capture_start').args, { whisperId: 'ggml-tiny', language: 'auto', entry: 'hotkey' });
    await page.close();
  });

  it('fits the smallest window', async () => {
    const { page } = await openFrame({ viewport: { width: 1000, height: 640 } });
    await page.getByRole('button', { name: 'New meeting' }).first().click();
    await phase(page, 'recording');
    await app.emit('audio://sysaudio-health', { state: 'dead', dead_for_ms: 130000, attempt: 2 });
    await page.getByTestId('sysaudio-dead').waitFor();
    const overflow = await page.evaluate(() => {
      const out = [];
      for (const el of document.querySelectorAll('[data-view="live"] *')) {
        if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === 'visible' && el.clientWidth > 0 && !el.closest('pre')) out.push(el.tagName + '.' + el.className.slice(0, 40));
      }
      return { page: document.documentElement.scrollWidth, out };
    });
    assert.equal(overflow.page, 1000);
    await page.screenshot({ path: join((await import('./harness.mjs')).screenshots, 'live-recording-1000x640.png') });
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Discard recording' }).click();
    await page.locator('[data-view="home"]').waitFor();
    await page.close();
  });
});
