// The window and the tray: shown at start, hidden by close and at login, back from the tray,
// quit from the tray, start at login, and a start that cannot build its context.
import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { App, closeWindow, freshHome, screenshot, startTrayWatcher, until } from './lib/app.mjs';

let watcher;
before(async () => (watcher = await startTrayWatcher()));
after(() => watcher.stop());

async function mappedWindow(app) {
  return until(async () => (await app.windows()).find((w) => w.mapped), 'a mapped window');
}

test('a normal start shows the window; close hides it; the tray quits with exit code 0', async (t) => {
  const app = await App.launch(await freshHome());
  t.after(() => app.stop());
  const page = await app.page();
  const shown = await mappedWindow(app);
  assert.equal(shown.title, 'Veltrin');
  assert.deepEqual([shown.width, shown.height], [1180, 760]);
  // Centred on the 1280 x 800 screen of the test's X server.
  assert.deepEqual([shown.x, shown.y], [50, 20]);
  assert.deepEqual([shown.minWidth, shown.minHeight], [1100, 680]);
  // Without a stored session the page opens on its login screen.
  await page.getByPlaceholder('请输入手机号').waitFor();
  await screenshot(page, 'window-shown');

  const tray = await app.trayItem();
  assert.ok((await tray.toolTip()).includes('Veltrin正在后台运行'));
  assert.deepEqual(
    (await tray.menu()).map((e) => e.label ?? 'separator'),
    ['显示主窗口', 'separator', '退出Veltrin'],
  );

  await closeWindow(shown.id);
  await until(async () => !(await app.windows()).some((w) => w.mapped), 'the window to hide');
  assert.ok(app.running());
  // The page lives on while hidden.
  assert.equal(await page.evaluate(() => document.visibilityState), 'hidden');

  // What the page does when a failure alert arrives while the window is hidden.
  await page.evaluate(async () => {
    const { currentWindow } = window.__veltrinTest;
    await currentWindow.show();
    await currentWindow.unminimize();
    await currentWindow.setFocus();
  });
  await mappedWindow(app);

  await closeWindow(shown.id);
  await until(async () => !(await app.windows()).some((w) => w.mapped), 'the window to hide again');
  await tray.activate();
  await mappedWindow(app);

  const { code } = await app.quitFromTray();
  assert.equal(code, 0);
});

test('a start at login stays in the tray until the show item is chosen', async (t) => {
  const app = await App.launch(await freshHome(), ['--autostart']);
  t.after(() => app.stop());
  const page = await app.page();
  const tray = await app.trayItem();
  assert.equal((await app.windows()).filter((w) => w.mapped).length, 0);
  assert.equal(await page.evaluate(() => document.visibilityState), 'hidden');

  await tray.click('显示主窗口');
  const shown = await mappedWindow(app);
  assert.deepEqual([shown.width, shown.height], [1180, 760]);
  await page.waitForFunction(() => document.visibilityState === 'visible');
  await screenshot(page, 'window-from-tray');
});

test('start at login is switched on at every start', async (t) => {
  const home = await freshHome();
  const entry = join(home.env.XDG_CONFIG_HOME, 'autostart', 'Veltrin.desktop');
  for (const round of [1, 2]) {
    const app = await App.launch(home, ['--autostart']);
    t.after(() => app.stop());
    await app.trayItem();
    const text = await until(() => readFile(entry, 'utf8').catch(() => null), 'the autostart entry');
    assert.match(text, /^Exec=.*veltrin.* --autostart$/m, `round ${round}`);
    assert.equal((await app.quitFromTray()).code, 0);
    await rm(entry);
  }
});

test('a context that cannot be built ends the start with exit code 101 and no window', async () => {
  const app = await App.launch(await freshHome(), [], { VELTRIN_TEST_FAIL_CONTEXT: '1' });
  const { code } = await app.exited;
  assert.equal(code, 101);
  assert.match(app.output, /building the application context failed/);
  assert.equal((await app.windows()).length, 0);
});

test("the page's local storage survives a restart", async (t) => {
  const home = await freshHome();
  const first = await App.launch(home, ['--autostart']);
  t.after(() => first.stop());
  await (await first.page()).evaluate(() => localStorage.setItem('token', 'kept'));
  assert.equal((await first.quitFromTray()).code, 0);

  const second = await App.launch(home, ['--autostart']);
  t.after(() => second.stop());
  assert.equal(await (await second.page()).evaluate(() => localStorage.getItem('token')), 'kept');
});
