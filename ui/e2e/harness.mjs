// Starts a real `tarnquill --serve` with temporary XDG folders and a headless Chromium
// driven by playwright-core (Debian's chromium, no browser download). Both are stopped by
// stop(); screenshots go to $TQ_SCREENSHOTS (default <build>/ui-screenshots).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { chromium } from 'playwright-core';

const build = process.env.BUILD || join(import.meta.dirname, '..', '..', 'build');
export const screenshots = process.env.TQ_SCREENSHOTS || join(build, 'ui-screenshots');
const exe = join(build, 'src', 'app', 'tarnquill');

// Options: settings (written to settings.json before the start), env (added to the
// process's), files ({path under the temporary home: content}, e.g. cached models),
// keepHome (the folders stay after stop(); home names them), home (start on the folders an
// earlier keepHome start left, which then stay too), cpus (below).
export async function startApp(opts = {}) {
  const home = opts.home ?? mkdtempSync(join(tmpdir(), 'tq-ui-e2e-'));
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    ...(opts.env ?? {}),
  };
  delete env.DISPLAY; // --serve needs no display
  const dataDir = join(env.XDG_DATA_HOME, 'com.tarnquill.app');
  if (opts.settings) {
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, 'settings.json'), JSON.stringify(opts.settings));
  }
  for (const [rel, content] of Object.entries(opts.files ?? {})) {
    const path = join(home, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, content);
  }
  // cpus ("0-2"): the back end runs on those only, as its thread pools then size themselves.
  const [cmd, args] = opts.cpus ? ['taskset', ['-c', opts.cpus, exe, '--serve']] : [exe, ['--serve']];
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  // Read on, or a full pipe stalls the back end at its next log line; the tail is kept.
  let log = '';
  child.stderr.on('data', (d) => {
    log = (log + d).slice(-65536);
  });
  const removeHome = () => opts.keepHome || opts.home || rmSync(home, { recursive: true, force: true });
  const cleanUp = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    removeHome();
  };
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`tarnquill did not announce its address: ${out}`)), 10000);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`tarnquill ended early with ${code}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = /serving (http:\/\/127\.0\.0\.1:\d+\/#token=\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  }).catch((e) => {
    cleanUp();
    throw e;
  });
  const base = url.slice(0, url.indexOf('#'));
  const token = url.slice(url.indexOf('#token=') + 7);
  const headers = { 'Content-Type': 'application/json', 'X-IPC-Token': token };
  return {
    url,
    base,
    home,
    dataDir,
    recordingsDir: join(dataDir, 'recordings'),
    // The back end's last log lines, for a failing test to show.
    log: () => log,
    // A command from Node, as the page would send it: resolves its value, rejects its error.
    async invoke(cmd, args = {}) {
      const r = await fetch(`${base}ipc/${encodeURIComponent(cmd)}`, { method: 'POST', headers, body: JSON.stringify(args) });
      const env = await r.json();
      if (env.ok) return env.value;
      throw env.error;
    },
    // A front-end event posted from Node; the back end passes it on to the pages too.
    async emit(name, payload = null) {
      const r = await fetch(`${base}emit/${encodeURIComponent(name)}`, { method: 'POST', headers, body: JSON.stringify(payload) });
      if (r.status !== 200) throw new Error(`emit ${name} answered ${r.status}`);
    },
    // Ends the process by a signal at once, as a crash would; the folders stay as stop() leaves them.
    async kill(signal = 'SIGKILL') {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill(signal);
      await gone;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 3000);
        await gone;
        clearTimeout(t);
      }
      removeHome();
    },
  };
}

export async function startBrowser() {
  mkdirSync(screenshots, { recursive: true });
  const userData = mkdtempSync(join(tmpdir(), 'tq-ui-chromium-'));
  const context = await chromium.launchPersistentContext(userData, {
    executablePath: process.env.TQ_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // The sandbox cannot start as root; everyone else keeps it.
    chromiumSandbox: process.getuid?.() !== 0,
    viewport: { width: 1100, height: 720 },
    // No keyring prompt can hang a run.
    args: ['--password-store=basic', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  return {
    context,
    async stop() {
      await context.close();
      rmSync(userData, { recursive: true, force: true });
    },
  };
}

// A page on the app, with every console error and page error collected.
export async function openApp(browser, url) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  await page.goto(url);
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 10000 });
  return { page, problems };
}

// Every /ipc/ request of the page, in the order the page sent them.
export function recordIpc(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith('/ipc/')) return;
    let args = null;
    try {
      args = r.postDataJSON();
    } catch {
      args = null;
    }
    seen.push({ cmd: decodeURIComponent(u.pathname.slice(5)), args });
  });
  return seen;
}

// A page on the real back end, with only the commands that would reach the network answered
// here (updates, calendars). Collects its page errors, its /ipc/ requests and any request
// that leaves the back end's origin.
export async function openOnRealBackEnd(browser, app) {
  const page = await browser.context.newPage();
  const strays = [];
  page.on('request', (r) => r.url().startsWith(app.base) || strays.push(r.url()));
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const ipc = recordIpc(page);
  await page.route('**/ipc/updater_check', (route) => route.fulfill(envelope(null)));
  await page.route('**/ipc/calendar_list_accounts', (route) => route.fulfill(envelope([])));
  await page.route('**/ipc/calendar_upcoming', (route) => route.fulfill(envelope([])));
  await page.goto(app.url);
  return { page, ipc, strays, problems };
}

export const envelope = (value) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, value }) });
export const failure = (error) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error }) });

// Scripted answers: a test that names a command here gets this answer instead of the back
// end's, so the view is tested against exactly the states the test sets up (the real
// commands are tested against the back end in the C++ tests). An answer may be a function of
// the arguments.
export async function standIns(page, answers) {
  for (const [cmd, answer] of Object.entries(answers)) {
    await page.route(`**/ipc/${encodeURIComponent(cmd)}`, async (route) => {
      const value = typeof answer === 'function' ? await answer(route.request().postDataJSON()) : answer;
      return route.fulfill(envelope(value));
    });
  }
}

// Tests that play real sound need the private sound server of scripts/test.
export function skipWithoutPulse(t) {
  if (process.env.TQ_TEST_PULSE === '1') return false;
  t.skip('no sound server (TQ_TEST_PULSE unset)');
  return true;
}

// Light and dark screenshots of the page as it is.
export async function shoot(page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForTimeout(350); // colour transitions settle
    await page.screenshot({ path: join(screenshots, `${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// Polls fn until it answers truthy; false after the time-out, for the test to assert on.
export const until = async (fn, ms = 5000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
};

// A minimal 16 kHz mono 16-bit WAV of a tenth of a second of silence.
export function silentWav() {
  const data = Buffer.alloc(3200);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(16000, 24);
  h.writeUInt32LE(32000, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}
