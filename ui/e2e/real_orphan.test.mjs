// A recording the back end never saved, end to end against the real back end: a `--serve`
// killed mid-recording leaves its tracks and manifest, the next start offers them before the
// crash report, and the Recording settings delete the tracks that were left. Only the calendar and the updater, which would reach the
// network, answer from the test.
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import { openOnRealBackEnd, shoot, skipWithoutPulse, startApp, startBrowser, until } from './harness.mjs';

const SETTINGS = { hasOnboarded: true, educatedSearch: true, firstRecordingTracked: true, firstNoteTracked: true };

let home = null;
let app = null;
let browser = null;
after(async () => {
  await browser?.stop();
  await app?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('a recording left by a killed back end', () => {
  it('is offered before the crash report, kept, discarded, and its files deleted from the Recording settings', async (t) => {
    if (skipWithoutPulse(t)) return;
    // No speech model: recovery cannot run.
    const first = await startApp({ settings: SETTINGS, keepHome: true });
    home = first.home;
    let handle;
    try {
      handle = await first.invoke('audio_start', {});
      await new Promise((r) => setTimeout(r, 2500));
    } finally {
      await first.kill('SIGKILL');
    }
    const sid = handle.session_id;
    const manifest = join(first.recordingsDir, `session-${sid}.json`);
    const tracks = [handle.mic_path, handle.sys_path].filter(Boolean);
    assert.ok(tracks.length >= 1 && tracks.every((p) => existsSync(p)), `tracks on disk: ${JSON.stringify(handle)}`);
    assert.ok(existsSync(manifest), 'the manifest stays after the kill');

    const crashName = `crash-${Date.now()}.txt`;
    app = await startApp({
      home,
      settings: SETTINGS,
      files: { [`data/com.tarnquill.app/logs/crashes/pending/${crashName}`]: 'tarnquill 0.1.0\nSIGSEGV in audio::mix at mixer.cpp:120\n' },
    });
    browser = await startBrowser();

    // First load: the orphan, then the crash report once the orphan dialog is gone.
    let { page, ipc, strays, problems } = await openOnRealBackEnd(browser, app);
    const orphans = page.locator('[data-dialog="orphans"]');
    await orphans.waitFor();
    assert.equal(await page.locator('[data-dialog="crash"]').count(), 0);
    await page.getByRole('heading', { name: 'Tarnquill found a recording it never saved' }).waitFor();
    assert.equal(await page.getByTestId('orphan-row').count(), 1);
    await shoot(page, 'real-orphan-offered');
    await page.getByRole('button', { name: 'Recover and save' }).click();
    await page.locator('[data-row="failed"]').waitFor({ timeout: 2000 });
    assert.match(await page.locator('[data-row="failed"]').innerText(), /No transcription model is installed/);
    await page.waitForTimeout(300);
    assert.deepEqual(ipc.filter((c) => c.cmd === 'finalize_session_from_disk'), []);
    await shoot(page, 'real-orphan-failed');
    await page.getByRole('button', { name: 'Keep for later' }).click();
    const crash = page.locator('[data-dialog="crash"]');
    await crash.waitFor();
    await page.getByRole('button', { name: /View the exact report/ }).click();
    assert.match(await page.getByTestId('crash-content').innerText(), /SIGSEGV in audio::mix/);
    await page.getByRole('button', { name: 'Don’t send' }).click();
    await crash.waitFor({ state: 'detached' });
    assert.equal(existsSync(join(app.dataDir, 'logs', 'crashes', 'pending', crashName)), false);
    assert.ok(existsSync(manifest), 'a kept recording keeps its manifest');
    assert.deepEqual(problems, []);
    await page.close();

    // The next load offers the kept recording again; discarding retires its manifest only.
    ({ page, ipc, strays, problems } = await openOnRealBackEnd(browser, app));
    await page.locator('[data-dialog="orphans"]').waitFor();
    const row = page.getByTestId('orphan-row');
    await row.getByRole('button', { name: 'Discard' }).click();
    await page.locator('[data-row="confirmDiscard"]').waitFor();
    await row.getByRole('button', { name: 'Discard' }).click();
    await page.locator('[data-dialog="orphans"]').waitFor({ state: 'detached' });
    assert.deepEqual(ipc.filter((c) => c.cmd === 'clear_session').map((c) => c.args), [{ sessionId: sid }]);
    assert.equal(await page.locator('[data-dialog="crash"]').count(), 0, 'the crash report was answered');
    assert.equal(existsSync(manifest), false);
    assert.deepEqual(await app.invoke('list_orphan_sessions'), []);
    assert.ok(tracks.every((p) => existsSync(p)), 'discarding leaves the audio');

    // Served without a window there is no tray icon to show that the microphone is held:
    // Duvez-Ureved refuses to arm, and the switch stays off.
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('tab', { name: 'Recording' }).click();
    await page.locator('[data-section="retro"]').waitFor();
    await page.getByRole('switch', { name: 'Duvez-Ureved' }).click();
    const explainer = page.getByRole('dialog', { name: 'Duvez-Ureved' });
    await explainer.getByRole('button', { name: 'Arm Duvez-Ureved' }).click();
    await page.getByTestId('arm-error').waitFor();
    assert.match(await page.getByTestId('arm-error').innerText(), /tray|indicator/i);
    await shoot(page, 'real-retro-no-tray');
    assert.equal((await app.invoke('retro_status')).armed, false);
    await page.keyboard.press('Escape');
    await page.locator('[data-dialog="retro-explainer"]').waitFor({ state: 'detached' });

    // The discarded recording's tracks are the folder's only files.
    await page.locator('[data-section="retention"]').scrollIntoViewIfNeeded();
    const rows = page.getByTestId('recording-row');
    await rows.first().waitFor();
    assert.equal(await rows.count(), tracks.length);
    assert.equal(await rows.filter({ hasText: 'Unmatched recording' }).count(), tracks.length);
    await shoot(page, 'real-retention-files');
    for (let i = 0; i < tracks.length; i++) await rows.nth(i).locator('input').check();
    await page.getByRole('button', { name: `Delete selected (${tracks.length})` }).click();
    await page.getByTestId('delete-confirm').getByRole('button', { name: 'Delete' }).click();
    await page.getByTestId('delete-result').waitFor();
    assert.match(await page.getByTestId('delete-result').innerText(), new RegExp(`^Deleted ${tracks.length} recordings?\\. Freed `));
    assert.ok(tracks.every((p) => !existsSync(p)), 'the tracks are gone from disk');
    await page.getByText('No recordings on disk right now. Nothing to clean up.').waitFor();
    await shoot(page, 'real-retention-deleted');

    assert.deepEqual(problems, []);
    assert.deepEqual(strays, []);
    await page.close();
  });
});
