// First-run setup and the Models tab against the real back end, on fresh folders: the
// permission check opens the test sound server's devices, the model downloads come from a
// loopback server this test runs (the tiny speech model for every speech file), and the
// installed lists are the model cache's. Nothing here is scripted.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { recordIpc, shoot, skipWithoutPulse, startApp, startBrowser, until } from './harness.mjs';

const root = join(import.meta.dirname, '..', '..');
const HELD_AFTER = 512 * 1024;

// Serves every model file the catalogue names. Each body stops after its first 512 KB
// while the gate is closed, so a test sees downloads running; opening it lets them finish.
async function modelServer(files) {
  const requests = [];
  let open = true;
  let waiting = [];
  const server = createServer((req, res) => {
    const name = decodeURIComponent(req.url.slice(req.url.lastIndexOf('/') + 1));
    requests.push(name);
    const body = name.endsWith('.bin') ? files.speech : name.endsWith('.gguf') ? files.notes : name.endsWith('.onnx') ? files.speaker : null;
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
    const rest = () => res.end(body.subarray(Math.min(HELD_AFTER, body.length)));
    res.write(body.subarray(0, Math.min(HELD_AFTER, body.length)));
    if (open) rest();
    else waiting.push(rest);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    hold() {
      open = false;
    },
    release() {
      open = true;
      for (const w of waiting) w();
      waiting = [];
    },
    stop: () => new Promise((r) => {
      server.closeAllConnections();
      server.close(r);
    }),
  };
}

const step = (page, n) => page.locator(`[data-view="onboarding"][data-step="${n}"]`).waitFor({ timeout: 10000 });
const primary = (page) => page.locator('[data-primary]');

describe('first run against the real back end', () => {
  let app;
  let browser;
  let models;
  let work;

  before(async () => {
    if (process.env.TQ_TEST_PULSE !== '1') return;
    work = mkdtempSync(join(tmpdir(), 'tq-ui-onb-'));
    const speech = join(work, 'tiny.bin');
    execFileSync('/usr/bin/python3', [join(root, 'tests', 'fixtures', 'make_tiny_whisper.py'), speech], { stdio: 'ignore' });
    const speaker = join(work, 'embedding.onnx');
    execFileSync('/usr/bin/python3', [join(root, 'tests', 'fixtures', 'make_embedding_onnx.py'), speaker], { stdio: 'ignore' });
    // A notes model is only downloaded here, never run: its header and some padding.
    const notes = Buffer.concat([Buffer.from('GGUF'), Buffer.alloc(HELD_AFTER * 2, 7)]);
    models = await modelServer({ speech: readFileSync(speech), speaker: readFileSync(speaker), notes });
    app = await startApp({ env: { TARNQUILL_MODEL_HOST: models.base, TARNQUILL_RELEASE_HOST: models.base } });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.stop();
    await app?.stop();
    await models?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const saved = () => {
    try {
      return JSON.parse(readFileSync(join(app.dataDir, 'settings.json'), 'utf8'));
    } catch {
      return {};
    }
  };
  const cached = () => (existsSync(join(app.dataDir, 'models')) ? readdirSync(join(app.dataDir, 'models')).sort() : []);

  it('runs all seven steps with real downloads, resuming after a reload on the voice step', async (t) => {
    if (skipWithoutPulse(t)) return;
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const ipc = recordIpc(page);
    await page.goto(app.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');

    await step(page, 0);
    await page.keyboard.press('Enter');

    await step(page, 1);
    await page.getByRole('radio', { name: /Whisper Small \(multilingual\)/ }).click();
    await page.getByRole('radio', { name: /Llama 3\.2 1B/ }).click();
    models.hold();
    await primary(page).click();

    // The permission check opens the sound server's microphone and finds its output's monitor.
    await step(page, 2);
    await page.getByRole('button', { name: 'Allow access' }).click();
    await page.getByRole('button', { name: 'Continue', exact: true }).waitFor({ timeout: 15000 });
    const perm = ipc.find((c) => c.cmd === 'record_activation_event' && c.args.event === 'permission_result');
    assert.match(perm.args.detail, /^mic=granted,screen=granted$/);
    await shoot(page, 'real-onboarding-2-permissions');
    await page.getByRole('button', { name: 'Continue', exact: true }).click();

    await step(page, 3);
    assert.ok(await until(() => saved().onboardingStep === 3));
    await page.reload();
    await step(page, 3);
    await shoot(page, 'real-onboarding-3-voice');
    await page.getByRole('button', { name: 'Skip for now' }).click();

    await step(page, 4);
    await page.getByRole('button', { name: 'Skip for now' }).click();

    // Fresh folders: launch at login is off until switched on here.
    await step(page, 5);
    const login = page.getByRole('switch', { name: 'Launch at login' });
    assert.equal(await login.getAttribute('aria-checked'), 'false');
    await login.click();
    await primary(page).click();

    // The finish step finds the downloads running (held by the model server), then done.
    await step(page, 6);
    assert.ok(await until(async () => (await page.locator('[data-row-state="downloading"]').count()) >= 2, 10000));
    await shoot(page, 'real-onboarding-6-downloading');
    assert.equal(saved().hasOnboarded, true);
    models.release();
    await page
      .getByTestId('all-installed')
      .waitFor({ timeout: 20000 })
      .catch(async (e) => {
        const rows = await page.locator('[data-row-state]').allInnerTexts();
        throw new Error(`${e.message}\nrows: ${rows.join(' | ')}\nserved: ${models.requests.join(' ')}\ncache: ${cached().join(' ')}\nback end:\n${app.log().slice(-3000)}`);
      });
    await shoot(page, 'real-onboarding-6-done');
    assert.deepEqual(cached(), ['Llama-3.2-1B-Instruct-Q4_K_M.gguf', 'ggml-small.bin', 'segmentation-3.0.onnx', 'voxceleb_ECAPA512_LM.onnx']);
    assert.ok(readdirSync(join(app.home, 'config', 'autostart')).some((f) => f.endsWith('.desktop')), 'launch at login was written');
    await primary(page).click();
    await page.locator('[data-view="home"]').waitFor();
    const s = saved();
    assert.deepEqual([s.whisperId, s.llmId, s.hasOnboarded], ['ggml-small', 'llama-3.2-1b-q4', true]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('queues two picks made offline, downloads both when back online, and uninstalls the tiny model', async (t) => {
    if (skipWithoutPulse(t)) return;
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const ipc = recordIpc(page);
    await page.goto(app.url);
    await page.locator('[data-state="ready"]').waitFor({ timeout: 15000 });
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator('[data-tab="models"]').waitFor();
    await page.getByText('1 installed').first().waitFor();

    const prepares = () => ipc.filter((c) => c.cmd === 'transcriber_prepare' || c.cmd === 'llm_prepare');
    // The desktop window's calls never touch the network, but served over loopback they go
    // offline with the browser: relayed from here, they still reach the back end as sent.
    const relay = async (route) => route.fulfill({ response: await route.fetch() });
    await page.route('**/ipc/**', relay);
    await browser.context.setOffline(true);
    await page.getByTestId('offline-note').waitFor();
    await page.locator('[data-model="ggml-small.en"] [role="radio"]').click();
    await page.locator('[data-model="llama-3.2-3b-q4"] [role="radio"]').click();
    await page.locator('[data-model="ggml-small.en"] [data-state="queued"]').waitFor();
    await page.locator('[data-model="llama-3.2-3b-q4"] [data-state="queued"]').waitFor();
    await shoot(page, 'real-settings-models-offline');
    assert.equal(prepares().length, 0);
    await browser.context.setOffline(false);
    await page.unroute('**/ipc/**', relay);
    assert.ok(await until(() => prepares().length === 2));
    assert.deepEqual(prepares().map((c) => [c.cmd, c.args.modelId]).sort(), [['llm_prepare', 'llama-3.2-3b-q4'], ['transcriber_prepare', 'ggml-small.en']]);
    await page.locator('[data-model="ggml-small.en"]').getByText('Selected').waitFor();
    assert.ok(await until(async () => (await page.getByText(/^2 installed/).count()) === 2, 15000));
    assert.ok(models.requests.includes('ggml-small.en.bin') && models.requests.includes('Llama-3.2-3B-Instruct-Q4_K_M.gguf'), models.requests.join(','));
    await page.getByTestId('offline-note').waitFor({ state: 'detached' });
    const s = saved();
    assert.deepEqual([s.whisperId, s.llmId], ['ggml-small.en', 'llama-3.2-3b-q4']);

    // The tiny model under its first id is no longer selected: it can go.
    const card = page.locator('[data-model="ggml-small"]');
    await card.hover();
    await card.getByRole('button', { name: /Uninstall/ }).click();
    const dialog = page.getByRole('dialog', { name: /Remove Whisper Small \(multilingual\)/ });
    await dialog.waitFor();
    await shoot(page, 'real-settings-models-uninstall');
    await dialog.getByRole('button', { name: /Remove · free/ }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await until(async () => !(await card.innerText()).includes('Installed')));
    assert.ok(!cached().includes('ggml-small.bin'), cached().join(','));
    const listed = await app.invoke('list_installed_models');
    assert.deepEqual(listed.whisper.map((m) => m.model_id), ['ggml-small.en']);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
