// A backup that fails while the app runs for real: the desktop notification, and the page's
// listener of the failure alert, which stops hearing once it is removed.
import assert from 'node:assert/strict';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { App, freshHome, notifications, screenshot, until } from './lib/app.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

test('a failed backup is shown as a desktop notification and reaches the page', async (t) => {
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await app.stop();
    await app.saveOutput('backup-failure');
  });
  const page = await app.page();
  const invoke = (name, args) =>
    page.evaluate(([n, a]) => window.__veltrinTest.invoke(n, a), [name, args ?? {}]);

  await invoke('setup_device_key', { ownerUserId: 'u1' });
  const sts = await standIns.sts(await standIns.login(invoke));
  const tree = await mkdtemp(join(tmpdir(), 'veltrin-e2e-tree-'));

  // Two listeners of the alert; the first is removed after the first failure.
  await page.evaluate(async () => {
    window.__heard = { kept: [], removed: [] };
    const framework = window.__veltrinTest;
    await framework.listen('backup-failure-alert', (p) => window.__heard.kept.push(p));
    window.__unlisten = await framework.listen('backup-failure-alert', (p) => window.__heard.removed.push(p));
  });
  const heard = () => page.evaluate(() => window.__heard);

  // Each with its own file: dunst would fold two identical notifications into one.
  const failedBackup = async (name) => {
    const file = join(tree, `${name}.txt`);
    await writeFile(file, `figures of ${name}`);
    // Every attempt at the file's one part is refused, so the file and the backup fail.
    await standIns.call('POST', '/__dev/backend/faults', [
      { action: 'part', status: 500, times: 3, body: '{"success":false,"error":"busy"}' },
    ]);
    const started = await invoke('start_backup', { paths: [file], backupName: name, sts });
    return started.taskId;
  };

  const first = await failedBackup('first');
  await until(async () => (await heard()).removed.length === 1, 'the first alert');
  assert.equal((await heard()).removed[0].taskId, first);
  assert.equal((await heard()).removed[0].isScheduled, false);
  await page.evaluate(() => window.__unlisten());

  const second = await failedBackup('second');
  await until(async () => (await heard()).kept.length === 2, 'the second alert');
  const after = await heard();
  assert.deepEqual(after.kept.map((p) => p.taskId), [first, second]);
  assert.equal(after.removed.length, 1);

  const shown = await until(async () => {
    const failed = (await notifications()).filter((n) => n.summary === '备份失败');
    return failed.length === 2 && failed;
  }, 'two notifications in dunst');
  assert.deepEqual(
    shown.map((n) => n.body.match(/^1 个文件上传失败：(\w+)\.txt（/)?.[1]).sort(),
    ['first', 'second'],
  );
  await screenshot(page, 'backup-failed');
});
