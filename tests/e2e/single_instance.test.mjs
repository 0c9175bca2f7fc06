// One instance per user: later launches hand their arguments to the running one and end.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { App, freshHome, screenshot, startTrayWatcher, until } from './lib/app.mjs';

let watcher;
before(async () => (watcher = await startTrayWatcher()));
after(() => watcher.stop());


test('a second launch ends with 0 and shows the running window, unless it is a login start', async (t) => {
  const home = await freshHome();
  const first = await App.launch(home, ['--autostart']);
  t.after(() => first.stop());
  const page = await first.page();
  await first.trayItem();

  const atLogin = await App.launch(home, ['--autostart']);
  assert.equal((await atLogin.exited).code, 0);
  assert.equal((await first.windows()).filter((w) => w.mapped).length, 0);

  const manual = await App.launch(home);
  assert.equal((await manual.exited).code, 0);
  await until(async () => (await first.windows()).some((w) => w.mapped), 'the first instance to show its window');
  assert.ok(first.running());
  await screenshot(page, 'second-launch');
});

test('a socket left by a killed instance does not block the next start', async (t) => {
  const home = await freshHome();
  const killed = await App.launch(home, ['--autostart']);
  await killed.trayItem();
  killed.child.kill('SIGKILL');
  await killed.exited;

  const next = await App.launch(home, ['--autostart']);
  t.after(() => next.stop());
  await next.trayItem();
  assert.ok(next.running());
  assert.equal((await next.quitFromTray()).code, 0);
});

test('launches at the same moment leave exactly one instance', async (t) => {
  const home = await freshHome();
  const apps = await Promise.all([1, 2, 3].map(() => App.launch(home, ['--autostart'])));
  t.after(() => Promise.all(apps.map((app) => app.stop())));
  // The two that found a running instance end; the one left keeps its tray icon.
  const ended = await until(async () => {
    const gone = apps.filter((app) => !app.running());
    return gone.length === 2 && gone;
  }, 'two launches to hand over');
  for (const app of ended) assert.equal((await app.exited).code, 0);
  const [primary] = apps.filter((app) => app.running());
  await primary.trayItem();
  assert.equal((await primary.quitFromTray()).code, 0);
});
