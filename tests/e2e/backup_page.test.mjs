// The file-backup tab as a user meets it: a folder chosen, "立即备份", the progress card and the
// toast on another page while it uploads, and the finished backup in the record list.
import assert from 'node:assert/strict';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { App, freshHome, screenshot, until } from './lib/app.mjs';
import {
  endlessMotion,
  loginThroughPage,
  requestsTo,
  screenFitsBothSizes,
  uploadCompletions,
  visible,
  waitForDashboard,
  waitForText,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

const UPLOADS = { method: 'POST', path: '/api/oss/upload' };
const CREDENTIALS = { method: 'POST', path: '/api/oss/sts' };

test('a folder is added, backed up with "立即备份", followed and listed', async (t) => {
  await standIns.captcha('missing');
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await standIns.switches({ stallRequests: [] });
    await standIns.control('POST', '/__dev/storage/faults', {});
    await app.finish('backup-page');
    await standIns.saveRequests('backup-page');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await loginThroughPage(page, standIns, '13800000041');
  await waitForDashboard(page);

  await page.locator('nav button', { hasText: '加密备份' }).click();
  await waitForText(page, '备份管理');
  await waitForText(page, '点击添加要备份的文件夹');
  await waitForText(page, '还没有备份记录');
  await waitForText(page, '保留策略已同步：每个来源保留 10 次成功备份', "the heartbeat's line");
  // A fresh account: nothing used of the stand-in's 10 GiB.
  await waitForText(page, '0 B/ 10.0 GB', 'the storage line');
  assert.equal(await page.getByRole('button', { name: '立即备份' }).isDisabled(), true);
  await screenFitsBothSizes(page, 'backup-file-empty');

  // The folder dialog of the test build answers with this folder.
  const tree = await mkdtemp(join(tmpdir(), 'veltrin-e2e-backup-page-'));
  const names = ['报表.xlsx', 'notes.txt', 'photo.jpg'];
  for (const [i, name] of names.entries()) await writeFile(join(tree, name), Buffer.alloc(64 * 1024 * (i + 1), i + 1));
  await page.evaluate((folder) => {
    window.__veltrinTestFolderDialog = ({ title }) => {
      window.__folderDialogTitle = title;
      return folder;
    };
  }, tree);
  await page.getByRole('button', { name: '添加文件夹' }).click();
  await waitForText(page, tree, 'the chosen folder');
  assert.equal(await page.evaluate(() => window.__folderDialogTitle), '选择数据备份文件夹');
  // The same folder again adds nothing.
  await page.getByRole('button', { name: '添加文件夹' }).click();
  await until(async () => (await page.getByText(tree, { exact: true }).count()) === 1, 'one folder row');
  assert.deepEqual(JSON.parse((await page.evaluate(() => localStorage.getItem('backup-config')))).sourceFolders, [tree]);

  // Each upload request waits, so the run can be watched; the credentials wait until let go, so
  // a second click comes while they are fetched. One file's storage answers wait until the end:
  // the files go up together, and the run is watched with the others done.
  const credentialsBefore = (await requestsTo(standIns, 'POST', '/api/oss/sts')).length;
  await standIns.control('POST', '/__dev/storage/faults', { hold: true, path: `*/${names[2]}.enc` });
  await standIns.switches({ stallRequests: [{ ...UPLOADS, seconds: 2 }, { ...CREDENTIALS, seconds: 600 }] });
  const start = page.getByRole('button', { name: '立即备份' });
  await start.click();
  await until(async () => (await standIns.control('GET', '/__dev/backend/switches')).stalled === 1, 'the credentials held');
  assert.equal(await start.isDisabled(), true);
  await start.click({ force: true });
  await screenshot(page, 'backup-file-starting');
  await standIns.switches({ stallRequests: [{ ...UPLOADS, seconds: 2 }] });
  await waitForText(page, '正在上传加密备份', 'the progress card');
  await waitForText(page, '取消备份');
  // The count is of files in scan order, so it stops before the held file, wherever that is.
  await until(async () => (await uploadCompletions(standIns)) === 2, 'the other files uploaded');
  await until(() => visible(page, new RegExp(`^文件: [0-2]/${names.length}$`)), 'the count of files uploaded');
  // The second click started nothing: one fetch of credentials, one run.
  assert.equal((await requestsTo(standIns, 'POST', '/api/oss/sts')).length, credentialsBefore + 1);
  await screenFitsBothSizes(page, 'backup-file-running');
  // Running work moves, unless the system asks for less motion.
  assert.notDeepEqual(await endlessMotion(page), []);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await until(async () => (await endlessMotion(page)).length === 0, 'the motion stopped for less motion');
  await page.emulateMedia({ reducedMotion: null });

  // On another page the toast carries the progress; back on the backup page it is gone again.
  await page.locator('nav button', { hasText: '数据总览' }).click();
  await waitForDashboard(page);
  const toast = page.getByRole('status').filter({ hasText: '备份上传中' });
  await toast.waitFor();
  assert.match(await toast.innerText(), /\d+\.\d%/);
  await screenshot(page, 'backup-toast-dashboard');
  await page.locator('nav button', { hasText: '加密备份' }).click();
  await waitForText(page, '正在上传加密备份');
  assert.equal(await toast.count(), 0);

  await standIns.switches({ stallRequests: [] });
  await standIns.control('POST', '/__dev/storage/faults', {});
  await waitForText(page, '已完成', 'the finished record');
  await waitForText(page, `${names.length} 个文件`);
  assert.equal(await visible(page, '正在上传加密备份'), false);
  await waitForText(page, '立即备份');
  await waitForText(page, '共 1 条 · 每个来源保留 10 次成功备份');
  await until(async () => (await endlessMotion(page)).length === 0, 'the page still after the run');

  // The registration names the run and its task, complete, with the folder's retention group.
  const [register] = await requestsTo(standIns, 'POST', '/api/backup/register');
  const item = JSON.parse(register.body);
  assert.match(item.fileName, /^备份_\d{8}-\d{6}-\d{3}-[0-9a-f]{8}$/);
  assert.equal(item.complete, true);
  assert.equal(item.partsTotal >= names.length, true);
  assert.match(item.ossKey, new RegExp(`/${item.fileName}/$`));
  assert.match(item.retention.group, /^files:[0-9a-f]{64}$/);
  assert.ok(item.checksumSha256);
  await waitForText(page, item.fileName, 'the record by its name');

  // The retention summary of the list reply shows on the settings card.
  await until(
    () => page.getByText(/：纳入自动保留 1 条，每个来源最多 10 条；超出 0 条。$/).first().isVisible(),
    "this device's line of the retention summary",
  );
  await screenFitsBothSizes(page, 'backup-file-records');

  // The schedule's settings: on, every 15 minutes, with its forecast.
  await page.getByRole('switch', { name: '定时备份' }).click();
  await page.getByRole('button', { name: '间隔' }).click();
  await page.getByRole('spinbutton').nth(1).fill('15');
  await waitForText(page, '每 15 分钟自动备份');
  assert.match(await page.getByText(/^下次执行：/).innerText(), /^下次执行：\d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}$/);
  const saved = JSON.parse(await page.evaluate(() => localStorage.getItem('backup-config')));
  assert.equal(saved.scheduleEnabled, true);
  assert.equal(saved.scheduleFreq, 'interval');
  assert.equal(saved.intervalMinutes, 15);
  await screenFitsBothSizes(page, 'backup-file-schedule');

  // Erasing a number to type another never passes through the default: "15" becomes "30", not
  // "6030" clamped to 1440; "10" kept becomes "5", not "105" clamped to 100.
  const interval = page.getByRole('spinbutton').nth(1);
  await interval.click();
  await interval.press('End');
  await interval.press('Backspace');
  await interval.press('Backspace');
  await interval.pressSequentially('30');
  await waitForText(page, '每 30 分钟自动备份');
  assert.equal(await interval.inputValue(), '30');
  const retention = page.getByRole('spinbutton').nth(0);
  await retention.click();
  await retention.press('End');
  await retention.press('Backspace');
  await retention.press('Backspace');
  assert.equal(await retention.inputValue(), '');
  await retention.pressSequentially('5');
  await waitForText(page, '共 1 条 · 每个来源保留 5 次成功备份');
  assert.equal(await retention.inputValue(), '5');
  // A field left empty takes the default only then.
  await interval.fill('');
  await interval.press('Tab');
  await waitForText(page, '每 60 分钟自动备份');
  assert.equal(await interval.inputValue(), '60');
  const kept = JSON.parse(await page.evaluate(() => localStorage.getItem('backup-config')));
  assert.equal(kept.retentionCount, 5);
  assert.equal(kept.intervalMinutes, 60);
  // The settings card's lower part, at the smallest window, scrolled to.
  await page.setViewportSize({ width: 1100, height: 680 });
  await page.getByText(/^下次执行：/).scrollIntoViewIfNeeded();
  await screenshot(page, 'backup-file-schedule-scrolled-minimum');
  await page.setViewportSize({ width: 1180, height: 760 });

  // The database tab is built with the page and shown only when chosen.
  await page.getByRole('tab', { name: '数据库备份' }).click();
  assert.equal(await page.getByRole('button', { name: '立即备份' }).count(), 0);
  await page.getByRole('tab', { name: '文件备份' }).click();
  await waitForText(page, '立即备份');
});
