// One meeting recorded end to end against the real back end: real capture from the test
// sound server, the real speech model commands (a tiny random-weight model cached under the
// chosen id), the real store. Nothing here is scripted: every request reaches the back end.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { failure, recordIpc, shoot, skipWithoutPulse, startApp, startBrowser, until } from './harness.mjs';

const root = join(import.meta.dirname, '..', '..');
const SPEECH_ID = 'ggml-small';
const have = (prog) => spawnSync('sh', ['-c', `command -v ${prog}`]).status === 0;

// RMS of a PCM WAV (16-bit integer or 32-bit float), whatever its rate and channels.
function wavRms(path) {
  const b = readFileSync(path);
  let fmt = null;
  for (let at = 12; at + 8 <= b.length; ) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') fmt = { tag: b.readUInt16LE(at + 8), bits: b.readUInt16LE(at + 22) };
    if (id === 'data' && fmt) {
      const end = Math.min(b.length, at + 8 + size);
      let sum = 0;
      let n = 0;
      const step = fmt.bits / 8;
      for (let i = at + 8; i + step <= end; i += step, n++) {
        const v = fmt.tag === 3 ? b.readFloatLE(i) : b.readInt16LE(i) / 32768;
        sum += v * v;
      }
      return { rms: n ? Math.sqrt(sum / n) : 0, samples: n };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${path} has no PCM data`);
}

describe('recording against the real back end', () => {
  let app;
  let browser;
  let work;
  let skip = null;

  before(async () => {
    if (process.env.TQ_TEST_PULSE !== '1') return;
    const missing = ['espeak-ng', 'paplay', '/usr/bin/python3'].find((p) => !have(p));
    if (missing) {
      skip = `no ${missing}`;
      return;
    }
    work = mkdtempSync(join(tmpdir(), 'tq-ui-rec-'));
    const model = join(work, 'model.bin');
    execFileSync('/usr/bin/python3', [join(root, 'tests', 'fixtures', 'make_tiny_whisper.py'), model], { stdio: 'ignore' });
    execFileSync('espeak-ng', ['-w', join(work, 'phrase.wav'), 'the launch moves to may and ada owns the numbers']);
    // The random-weight model's thread pool on a busy machine waits on itself: three cores.
    const first = process.pid % Math.max(1, availableParallelism() - 2);
    app = await startApp({
      cpus: `${first}-${first + 2}`,
      settings: { hasOnboarded: true, whisperId: SPEECH_ID, firstRecordingTracked: true, firstNoteTracked: true },
      files: { [`data/com.tarnquill.app/models/${SPEECH_ID}.bin`]: readFileSync(model) },
    });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.stop();
    await app?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // A page on the app with its requests and the last answer to each command kept.
  async function openPage() {
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const ipc = recordIpc(page);
    const answers = new Map();
    page.on('response', async (r) => {
      const u = new URL(r.url());
      if (!u.pathname.startsWith('/ipc/')) return;
      answers.set(decodeURIComponent(u.pathname.slice(5)), await r.json().catch(() => null));
    });
    await page.goto(app.url);
    await page.locator('[data-state="ready"]').waitFor({ timeout: 15000 });
    return { page, problems, ipc, answers };
  }
  const unusable = (t) => skipWithoutPulse(t) || (skip && (t.skip(skip), true));
  const recording = (page) => page.locator('[data-view="live"][data-phase="recording"]').waitFor({ timeout: 20000 });
  const trackIds = (h) => [h.mic_path, h.sys_path].map((p) => p.slice(p.lastIndexOf('/') + 1));

  it('records a spoken phrase with typed notes, ends the meeting and files it', async (t) => {
    if (unusable(t)) return;
    // What each command of the end answered: the page absorbs some failures, the report names them.
    const { page, problems, ipc, answers } = await openPage();

    await page.getByRole('button', { name: 'New meeting' }).first().click();
    await recording(page);
    assert.equal(await page.getByTestId('status').innerText(), 'Recording locally — both your mic and system audio');
    const start = ipc.find((c) => c.cmd === 'audio_start');
    assert.equal(start.args.whisperId, SPEECH_ID);
    await until(() => answers.has('audio_start'));
    const handles = answers.get('audio_start')?.value;
    assert.ok(handles?.mic_path && handles?.sys_path && handles?.session_id, JSON.stringify(answers.get('audio_start')));
    // While it records, its manifest is what a crash would leave for recovery.
    assert.deepEqual((await app.invoke('list_orphan_sessions')).map((o) => o.session_id), [handles.session_id]);

    // What plays into the default output reaches both tracks (the microphone is a source
    // over the same sink's monitor).
    execFileSync('paplay', [join(work, 'phrase.wav')]);
    await page.getByLabel('Your notes').fill('Launch moves to May\nAda owns the numbers');
    await page.getByTestId('recording-row').waitFor();
    await shoot(page, 'real-live-recording');

    await page.getByRole('button', { name: 'End meeting' }).click();
    await page
      .locator('[data-view="past"]')
      .waitFor({ timeout: 120000 })
      .catch(async (e) => {
        const status = await page.getByTestId('status').innerText().catch(() => '?');
        throw new Error(`${e.message}\nstatus: ${status}\nsent: ${ipc.map((c) => c.cmd).join(' ')}\nback end:\n${app.log().slice(-3000)}`);
      });
    await shoot(page, 'real-meeting-saved');

    const meetings = await app.invoke('list_meetings');
    assert.equal(meetings.length, 1, JSON.stringify(meetings));
    const m = meetings[0];
    assert.equal(m.raw_notes, 'Launch moves to May\nAda owns the numbers');
    // No notes model is installed: the notes stay as typed, the title is the default one.
    assert.equal(m.enhanced_notes, m.raw_notes);
    assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), m.title);
    // The model's words are noise; that it wrote timed lines for what was heard is not.
    assert.match(m.transcript, /^\[\d\d:\d\d\] \S/m, m.transcript);
    assert.doesNotMatch(m.transcript, /transcription failed/);
    assert.ok(m.ended_at >= m.started_at);
    assert.deepEqual(await app.invoke('list_orphan_sessions'), []);

    const END = ['audio_stop', 'transcribe_recording', 'enhance_notes', 'generate_meeting_title', 'save_meeting', 'clear_session', 'sync_todos_for_meeting', 'net_meter_finalize', 'save_speaker_suggestions', 'save_meeting_segments', 'save_vision_summary', 'vision_stop'];
    assert.ok(await until(() => END.every((c) => answers.has(c)), 10000), `unanswered: ${END.filter((c) => !answers.has(c))}`);
    // After the end, the view going away stops capture once more (nothing is recording then).
    const sent = ipc.filter((c) => END.includes(c.cmd)).map((c) => c.cmd);
    assert.deepEqual(sent.slice(0, END.length), END);
    const transcribe = ipc.find((c) => c.cmd === 'transcribe_recording').args;
    assert.deepEqual([transcribe.micPath, transcribe.sysPath, transcribe.modelId], [handles.mic_path, handles.sys_path, SPEECH_ID]);
    assert.deepEqual(ipc.find((c) => c.cmd === 'clear_session').args, { sessionId: handles.session_id });
    for (const c of ['audio_stop', 'transcribe_recording', 'enhance_notes', 'save_meeting', 'clear_session', 'net_meter_finalize', 'save_vision_summary'])
      assert.equal(answers.get(c)?.ok, true, `${c}: ${JSON.stringify(answers.get(c))}`);
    const failed = END.filter((c) => answers.get(c)?.ok !== true).map((c) => `${c}: ${JSON.stringify(answers.get(c).error)}`);
    if (failed.length) t.diagnostic(`answered an error (absorbed by the page): ${failed.join('; ')}`);

    // Both tracks hold the phrase, not silence.
    for (const p of [handles.mic_path, handles.sys_path]) {
      const { rms, samples } = wavRms(p);
      assert.ok(samples > 16000, `${p}: ${samples} samples`);
      assert.ok(rms > 0.005, `${p}: RMS ${rms}`);
    }
    const ids = (await app.invoke('list_recordings')).map((r) => r.id);
    for (const id of trackIds(handles)) assert.ok(ids.includes(id), ids.join(','));
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('stops a real capture whose start answers after Cancel', async (t) => {
    if (unusable(t)) return;
    const { page, ipc, answers } = await openPage();
    let release;
    const held = new Promise((r) => (release = r));
    // The request reaches the back end only once the page has given up on it.
    await page.route('**/ipc/audio_start', async (route) => {
      await held;
      await route.continue();
    });
    await page.getByRole('button', { name: 'New meeting' }).first().click();
    await page.locator('[data-view="live"][data-phase="starting"]').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('[data-view="home"]').waitFor();
    const before = ipc.length;
    release();
    assert.ok(await until(() => answers.get('clear_session')?.ok === true, 20000));
    const h = answers.get('audio_start').value;
    const after = ipc.slice(before).filter((c) => c.cmd === 'audio_stop' || c.cmd === 'clear_session');
    assert.deepEqual(after.map((c) => c.cmd), ['audio_stop', 'clear_session']);
    assert.deepEqual(after[1].args, { sessionId: h.session_id });
    assert.deepEqual(await app.invoke('list_orphan_sessions'), []);
    // Nothing records any more: a further stop finds no capture.
    assert.deepEqual(await app.invoke('audio_stop'), { mic_path: null, sys_path: null });
    await page.close();
  });

  it('keeps a failed save on screen and saves the same recording once on Retry', async (t) => {
    if (unusable(t)) return;
    const { page, ipc, problems } = await openPage();
    const count = (await app.invoke('list_meetings')).length;
    await page.getByRole('button', { name: 'New meeting' }).first().click();
    await recording(page);
    await page.getByLabel('Meeting title').fill('Budget check-in');
    await page.route('**/ipc/save_meeting', (route) => route.fulfill(failure('database is locked')), { times: 1 });
    await page.getByRole('button', { name: 'End meeting' }).click();
    await page.locator('[data-view="live"][data-phase="failed"]').waitFor({ timeout: 60000 });
    assert.equal(await page.getByTestId('status').innerText(), 'Could not save this meeting: database is locked');
    // Unsaved, the session stays on disk for recovery.
    assert.equal((await app.invoke('list_orphan_sessions')).length, 1);
    await page.getByRole('button', { name: 'Retry save' }).click();
    await page.locator('[data-view="past"]').waitFor({ timeout: 60000 });
    const saves = ipc.filter((c) => c.cmd === 'save_meeting').map((c) => c.args.meeting);
    assert.equal(saves.length, 2);
    assert.notEqual(saves[0].id, saves[1].id);
    const runs = ipc.filter((c) => c.cmd === 'transcribe_recording').map((c) => [c.args.micPath, c.args.sysPath]);
    assert.equal(runs.length, 2);
    assert.deepEqual(runs[0], runs[1]);
    const meetings = await app.invoke('list_meetings');
    assert.equal(meetings.length, count + 1);
    assert.deepEqual(meetings.filter((m) => m.title === 'Budget check-in').map((m) => m.id), [saves[1].id]);
    assert.deepEqual(await app.invoke('list_orphan_sessions'), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('discards a recording: capture stopped, session ended, both tracks deleted', async (t) => {
    if (unusable(t)) return;
    const { page, answers, problems } = await openPage();
    await page.getByRole('button', { name: 'New meeting' }).first().click();
    await recording(page);
    await until(() => answers.has('audio_start'));
    const mine = trackIds(answers.get('audio_start').value);
    assert.ok(mine.every((id) => existsSync(join(app.recordingsDir, id))));
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Discard recording' }).click();
    await page.locator('[data-view="home"]').waitFor();
    assert.ok(await until(async () => !(await app.invoke('list_recordings')).some((r) => mine.includes(r.id)), 10000));
    assert.ok(mine.every((id) => !existsSync(join(app.recordingsDir, id))));
    assert.deepEqual(await app.invoke('list_orphan_sessions'), []);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
