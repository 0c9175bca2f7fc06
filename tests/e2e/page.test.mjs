// What the page may do: the program's commands, the framework operations it is granted and
// nothing more, under the compiled-in content security policy.
import assert from 'node:assert/strict';
import { chmod, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { App, freshHome, screenshot, startTrayWatcher, until } from './lib/app.mjs';

let watcher;
let app;
let page;
let opened;
before(async () => {
  watcher = await startTrayWatcher();
  const home = await freshHome();
  // The system's web browser, as far as the app can tell: it notes each address it is given.
  opened = join(home.root, 'opened.txt');
  const browser = join(home.root, 'browser');
  await writeFile(browser, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
  await chmod(browser, 0o755);
  app = await App.launch(home, [], { BROWSER: browser, DEFAULT_BROWSER: browser });
  page = await app.page();
});
after(async () => {
  await app.stop();
  watcher.stop();
});

// The outcome of a call of the page's framework module: {ok, value}.
function call(fn, ...args) {
  return page.evaluate(
    async ([name, list]) => {
      try {
        return { ok: true, value: await window.__veltrinTest[name](...list) };
      } catch (e) {
        return { ok: false, value: e instanceof Error ? e.message : e };
      }
    },
    [fn, args],
  );
}

test('the page runs in the desktop shell from its embedded origin, under the policy', async () => {
  assert.equal(await page.evaluate(() => location.origin), 'app://localhost');
  assert.equal(await page.evaluate(() => window.__veltrinTest.isDesktopShell), true);
  assert.equal(await page.evaluate(() => window.isSecureContext), true);
  const first = await page.evaluate(() => {
    const meta = document.head.firstElementChild;
    return { equiv: meta.getAttribute('http-equiv'), policy: meta.getAttribute('content') };
  });
  assert.equal(first.equiv, 'Content-Security-Policy');
  assert.match(first.policy, /^default-src 'self'; script-src 'self'[^;]*; style-src 'self' 'unsafe-inline'; connect-src 'self' [^;]*; img-src 'self' data:/);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  assert.equal(await page.title(), 'Veltrin');
});

test('commands: runtime health answers, an unknown name is refused', async () => {
  const health = await call('invoke', 'get_runtime_health');
  assert.equal(health.ok, true);
  assert.equal(health.value.clientVersion, '0.1.43');
  // The setup step started the file-backup scheduler.
  assert.equal(health.value.schedulerOk, true);
  assert.deepEqual(health.value.tasks, []);
  assert.deepEqual(await call('invoke', 'no_such_command'), {
    ok: false,
    value: 'Command no_such_command not found',
  });
  // Arguments the shell will not read still get an answer, and the page carries on.
  const deep = await page.evaluate(() => {
    let args = {};
    for (let i = 0; i < 1000; i++) args = { a: args };
    return window.__veltrinTest.invoke('get_runtime_health', args).then(
      () => 'answered',
      (e) => e,
    );
  });
  assert.match(deep, /^invalid message: JSON nested deeper than 256 levels at byte \d+$/);
  assert.equal((await call('invoke', 'get_runtime_health')).ok, true);
});

test('granted framework operations work; every other one is refused', async () => {
  assert.deepEqual(await call('getVersion'), { ok: true, value: '0.1.43' });
  for (const op of ['window.show', 'window.unminimize', 'window.setFocus']) {
    assert.deepEqual(await call('frameworkCall', op), { ok: true, value: null }, op);
  }
  const unlisten = await page.evaluate(async () => typeof (await window.__veltrinTest.listen('backup-progress', () => {})));
  assert.equal(unlisten, 'function');
  for (const op of ['autostart.enable', 'autostart.isEnabled', 'window.close', 'window.hide',
    'window.setSize', 'store.get', 'store.set', 'log.write', 'app.hide', 'webview.create']) {
    assert.deepEqual(await call('frameworkCall', op), { ok: false, value: `${op} not allowed` }, op);
  }
});

const openedUrls = async () => (await readFile(opened, 'utf8').catch(() => '')).split('\n').filter(Boolean);

test('web addresses open in the system browser: asked for, or from a link to a new window', async () => {
  assert.deepEqual(await call('openUrl', 'https://example.com/asked'), { ok: true, value: null });
  await until(async () => (await openedUrls()).includes('https://example.com/asked'), 'the browser');
  await page.evaluate(() => {
    const link = document.createElement('a');
    link.href = 'https://example.com/clicked';
    link.target = '_blank';
    link.textContent = 'a link';
    link.id = 'outside-link';
    document.body.appendChild(link);
  });
  await page.click('#outside-link');
  await until(async () => (await openedUrls()).includes('https://example.com/clicked'), 'the link');
  assert.equal(await page.evaluate(() => location.origin), 'app://localhost');
});

test('the opener refuses anything but web, mail and phone addresses', async () => {
  for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'app://localhost/index.html', 'ftp://example.com/']) {
    const opened = await call('openUrl', url);
    assert.equal(opened.ok, false, url);
    assert.match(opened.value, /Not allowed to open url/);
  }
});

test('inline scripts and outside origins are blocked; inline styles and data: images work', async () => {
  const results = await page.evaluate(async () => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(script);
    const styled = document.createElement('div');
    styled.setAttribute('style', 'width: 123px');
    document.body.appendChild(styled);
    const image = new Image();
    const loaded = new Promise((resolve) => {
      image.onload = () => resolve(image.naturalWidth);
      image.onerror = () => resolve(-1);
    });
    image.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
    document.body.appendChild(image);
    let fetched;
    try {
      await fetch('https://storage.example.invalid/object');
      fetched = 'answered';
    } catch {
      fetched = 'refused';
    }
    const missing = await new Promise((resolve) => {
      const s = document.createElement('script');
      s.src = '/assets/no-such-file.js';
      s.onload = () => resolve('loaded');
      s.onerror = () => resolve('not found');
      document.head.appendChild(s);
    });
    await new Promise((resolve) => setTimeout(resolve, 0));
    return {
      inlineRan: window.__inlineRan === true,
      width: styled.getBoundingClientRect().width,
      imageWidth: await loaded,
      fetched,
      missing,
      violations,
    };
  });
  assert.equal(results.inlineRan, false);
  assert.equal(results.width, 123);
  assert.equal(results.imageWidth, 1);
  assert.equal(results.fetched, 'refused');
  assert.equal(results.missing, 'not found');
  assert.ok(results.violations.includes('script-src-elem'), results.violations.join());
  assert.ok(results.violations.includes('connect-src'), results.violations.join());
  await screenshot(page, 'page-policy');
});
