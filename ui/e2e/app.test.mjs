// The built front end in a real browser against a real back end over the loopback
// transport: assets and their types, the bridge (commands, rejections, the capability, the
// store, front-end events), and the theme in light and dark.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openApp, screenshots, startApp, startBrowser } from './harness.mjs';

let app;
let browser;
before(async () => {
  app = await startApp();
  browser = await startBrowser();
});
after(async () => {
  await browser?.stop();
  await app?.stop();
});

describe('assets', () => {
  it('are served with their content types, and unknown paths are 404', async () => {
    const index = await fetch(app.base);
    assert.equal(index.status, 200);
    assert.equal(index.headers.get('content-type'), 'text/html; charset=utf-8');
    const html = await index.text();
    const js = /<script type="module" crossorigin src="(\/assets\/index-[\w-]+\.js)"/.exec(html)?.[1];
    const css = /<link rel="stylesheet" crossorigin href="(\/assets\/index-[\w-]+\.css)"/.exec(html)?.[1];
    assert.ok(js && css, html);
    const cases = [
      ['index.html', 200, 'text/html; charset=utf-8'],
      [js.slice(1), 200, 'text/javascript; charset=utf-8'],
      [css.slice(1), 200, 'text/css; charset=utf-8'],
      ['tq-bridge.js', 200, 'text/javascript; charset=utf-8'],
      ['assets/nothing.js', 404, 'text/plain'],
      ['favicon.ico', 404, 'text/plain'],
    ];
    for (const [path, status, type] of cases) {
      const r = await fetch(app.base + path);
      assert.equal(r.status, status, path);
      assert.equal(r.headers.get('content-type'), type, path);
    }
  });
});

describe('bridge over loopback', () => {
  it('answers commands and rejects with the back end errors as sent', async () => {
    const { page, problems } = await openApp(browser, app.url);
    // The token left the address once read.
    assert.equal(await page.evaluate(() => location.hash), '');
    const got = await page.evaluate(async () => {
      const tq = window.__TQ__;
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
      return {
        ram: await settle(tq.invoke('system_ram_gb')),
        version: await settle(tq.invoke('plugin:app|version')),
        badArgs: await settle(tq.invoke('plugin:store|load', {})),
        badPath: await settle(tq.invoke('plugin:store|load', { path: '../settings.json' })),
        refused: await settle(tq.invoke('plugin:window|set_size', { width: 10 })),
        refusedDialog: await settle(tq.invoke('plugin:dialog|message', { message: 'x' })),
        unknown: await settle(tq.invoke('no_such_command')),
        emitted: await settle(tq.emit('audio://watchdog-keep')),
        badEvent: await settle(tq.listen('not an event', () => {})),
      };
    });
    assert.equal(typeof got.ram.ok, 'number');
    assert.deepEqual(got.version, { ok: '0.2.9' });
    assert.deepEqual(got.badArgs, { err: 'invalid args `path` for command `plugin:store|load`: missing required key `path`' });
    assert.deepEqual(got.badPath, { err: 'store path `../settings.json` is not a plain file name' });
    assert.deepEqual(got.refused, {
      err: 'plugin:window|set_size not allowed: the capability `main-capability` does not grant it to window `main`',
    });
    assert.match(got.refusedDialog.err, /^plugin:dialog\|message not allowed/);
    assert.deepEqual(got.unknown, { err: 'unknown command `no_such_command`' });
    assert.deepEqual(got.emitted, { ok: null });
    assert.match(got.badEvent.err, /^invalid event name/);
    assert.deepEqual(problems.filter((p) => !p.includes('404')), []);
    await page.close();
  });

  it('passes a {code, message} rejection through untouched', async () => {
    const { page } = await openApp(browser, app.url);
    await page.route('**/ipc/retro_disarm', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: { code: 'busy', message: 'recording' } }) }),
    );
    const err = await page.evaluate(() => window.__TQ__.invoke('retro_disarm').then(() => null, (e) => e));
    assert.deepEqual(err, { code: 'busy', message: 'recording' });
    await page.close();
  });

  it('keeps the settings store in settings.json of the app data folder', async () => {
    const { page } = await openApp(browser, app.url);
    const rid = await page.evaluate(async () => {
      const tq = window.__TQ__;
      const rid = await tq.invoke('plugin:store|load', { path: 'settings.json' });
      await tq.invoke('plugin:store|set', { rid, key: 'recordingRetentionDays', value: 14 });
      await tq.invoke('plugin:store|set', { rid, key: 'ownerName', value: 'Ada' });
      await tq.invoke('plugin:store|save', { rid });
      return rid;
    });
    const file = JSON.parse(readFileSync(join(app.dataDir, 'settings.json'), 'utf8'));
    assert.equal(file.recordingRetentionDays, 14);
    assert.equal(file.ownerName, 'Ada');
    // A page loaded later sees what was saved.
    const again = await page.evaluate(async (rid) => window.__TQ__.invoke('plugin:store|get', { rid, key: 'ownerName' }), rid);
    assert.deepEqual(again, ['Ada', true]);
    await page.close();
  });

  it('refuses a page without the launch token', async () => {
    const page = await browser.context.newPage();
    await page.goto(app.base);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    const err = await page.evaluate(() => window.__TQ__.invoke('system_ram_gb').then(() => null, (e) => e));
    assert.equal(err, 'unauthorized');
    const failed = page.locator('[data-state="failed"]');
    assert.match(await failed.innerText(), /must be opened at the address that `tarnquill --serve` printed/);
    await page.close();
  });
});

describe('theme', () => {
  const colours = (page) =>
    page.evaluate(() => {
      const s = getComputedStyle(document.body);
      return { bg: s.backgroundColor, fg: s.color, font: s.fontFamily };
    });

  it('follows the system appearance, light and dark, at once', async () => {
    const { page, problems } = await openApp(browser, app.url);
    await page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(await colours(page), {
      bg: 'rgb(242, 245, 239)',
      fg: 'rgb(24, 24, 24)',
      font: 'Inter, -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif',
    });
    await page.screenshot({ path: join(screenshots, 'home-light.png') });
    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await colours(page);
    assert.equal(dark.bg, 'rgb(20, 36, 27)');
    assert.equal(dark.fg, 'rgb(234, 241, 231)');
    await page.screenshot({ path: join(screenshots, 'home-dark.png') });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('rings a focused text field from the keyboard, never a button; notes typography applies', async () => {
    const { page } = await openApp(browser, app.url);
    await page.emulateMedia({ colorScheme: 'light' });
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.innerHTML =
        '<style>.field { border: 1px solid #000 }</style><button id="b">Save</button><input id="i" class="field" placeholder="Search">' +
        '<div class="notes" id="n"><h1>Title</h1><h2>Topic</h2><p>Text <code>x</code> <a href="#">link</a></p><blockquote>q</blockquote></div>';
      document.body.prepend(box);
    });
    await page.keyboard.press('Tab');
    const button = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return { id: document.activeElement.id, outline: s.outlineStyle };
    });
    assert.deepEqual(button, { id: 'b', outline: 'none' });
    await page.keyboard.press('Tab');
    const field = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return { id: document.activeElement.id, style: s.outlineStyle, width: s.outlineWidth, colour: s.outlineColor, offset: s.outlineOffset, border: s.borderTopColor };
    });
    assert.deepEqual(field, { id: 'i', style: 'solid', width: '2px', colour: 'rgba(31, 138, 82, 0.35)', offset: '1px', border: 'rgba(0, 0, 0, 0)' });
    const notes = await page.evaluate(() => {
      const q = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
      return {
        h1: q('#n h1', 'fontSize'),
        h1Top: q('#n h1', 'marginTop'),
        h2: q('#n h2', 'fontSize'),
        p: q('#n p', 'fontSize'),
        line: q('#n p', 'lineHeight'),
        link: q('#n a', 'color'),
        quote: q('#n blockquote', 'borderLeftColor'),
        code: q('#n code', 'fontSize'),
      };
    });
    assert.deepEqual(notes, {
      h1: '22px',
      h1Top: '0px',
      h2: '15px',
      p: '13.5px',
      line: '24px',
      link: 'rgb(31, 138, 82)',
      quote: 'rgba(31, 138, 82, 0.3)',
      code: '12.5px',
    });
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#n blockquote')).color), 'rgb(212, 212, 212)');
    await page.screenshot({ path: join(screenshots, 'theme-sample-dark.png') });
    await page.close();
  });
});
