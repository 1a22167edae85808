// Starts a real `tarnquill --serve` with temporary XDG folders and a headless Chromium
// driven by playwright-core (Debian's chromium, no browser download). Both are stopped by
// stop(); screenshots go to $TQ_SCREENSHOTS (default <build>/ui-screenshots).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const build = process.env.BUILD || join(import.meta.dirname, '..', '..', 'build');
export const screenshots = process.env.TQ_SCREENSHOTS || join(build, 'ui-screenshots');
const exe = join(build, 'src', 'app', 'tarnquill');

export async function startApp() {
  const home = mkdtempSync(join(tmpdir(), 'tq-ui-e2e-'));
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
  };
  delete env.DISPLAY; // --serve needs no display
  const child = spawn(exe, ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const cleanUp = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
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
  const dataDir = join(env.XDG_DATA_HOME, 'com.tarnquill.app');
  return {
    url,
    base,
    dataDir,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 3000);
        await gone;
        clearTimeout(t);
      }
      rmSync(home, { recursive: true, force: true });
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
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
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
