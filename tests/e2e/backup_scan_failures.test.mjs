// A chosen folder that is gone (its drive unplugged) or holds a folder that cannot be read: the
// start is refused with the path and the reason in Chinese; a manual run says so on the page, a
// scheduled one also raises the "自动备份失败" notification and dialog, as a failed run does, and the
// sidebar and the overview say that the last backup did not succeed until a run goes through.
//
// The app runs without root's right to read past permissions (a user's program never has it),
// so a folder of mode 000 is as unreadable to it as to a user.
import assert from 'node:assert/strict';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { App, freshHome, notifications, screenshot, until } from './lib/app.mjs';
import {
  addBackupFolder,
  backupMessageBar,
  chooseBackupFolder,
  loginThroughPage,
  openBackupPage,
  overviewBand,
  registrations,
  screenAtBothSizes,
  screenFitsBothSizes,
  sidebarStatus,
  visible,
  waitForDashboard,
  waitForSidebarStatus,
  waitForText,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

const AS_A_USER = ['setpriv', '--bounding-set', '-dac_override,-dac_read_search', '--'];
// The interval's first minute, the run and some slack.
const SCHEDULE_PATIENCE_MS = 150_000;
const LAST_FAILED = '最近一次备份未成功';

// A folder holding a readable file and the subfolder "secret" that no one may list.
async function folderWithSecret() {
  const tree = await mkdtemp(join(tmpdir(), 'veltrin-e2e-secret-'));
  await writeFile(join(tree, 'open.txt'), 'open');
  await mkdir(join(tree, 'secret'));
  await writeFile(join(tree, 'secret', 'hidden.txt'), 'hidden');
  await chmod(join(tree, 'secret'), 0o000);
  return tree;
}

async function removeFolder(page, folder) {
  await page.getByRole('button', { name: `移除 ${folder}` }).click();
}

test('a missing folder and an unreadable subfolder, in a manual and in a scheduled run', async (t) => {
  await standIns.captcha('missing');
  const app = await App.launch(await freshHome(), [], standIns.env, AS_A_USER);
  const secretTree = await folderWithSecret();
  t.after(async () => {
    await chmod(join(secretTree, 'secret'), 0o755).catch(() => undefined);
    await app.finish('backup-scan-failures');
    await standIns.saveRequests('backup-scan-failures');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await loginThroughPage(page, standIns, '13800000241');
  await waitForDashboard(page);
  await openBackupPage(page);

  // Manual, a folder gone since it was chosen.
  const gone = await addBackupFolder(page, { 'a.txt': 10 });
  await rm(gone, { recursive: true });
  await page.getByRole('button', { name: '立即备份' }).click();
  const missingText = `扫描文件失败: 路径不存在或不可访问: ${gone}`;
  await backupMessageBar(page).getByText(missingText, { exact: true }).waitFor();
  await screenFitsBothSizes(page, 'backup-scan-missing-manual');

  // What the scan said of the folder leaves with it.
  await removeFolder(page, gone);
  await until(async () => (await backupMessageBar(page).count()) === 0, 'the message of the removed folder gone');

  // Manual, a folder with one subfolder that cannot be read.
  await chooseBackupFolder(page, secretTree);
  await page.getByRole('button', { name: '立即备份' }).click();
  const secretText = `扫描文件失败: 无法读取文件夹（没有访问权限）: ${join(secretTree, 'secret')}`;
  await backupMessageBar(page).getByText(secretText, { exact: true }).waitFor();
  await screenFitsBothSizes(page, 'backup-scan-unreadable-manual');
  // A manual refusal is answered on the page only.
  assert.deepEqual((await notifications()).filter((n) => /备份失败/.test(n.summary ?? '')), []);
  await waitForSidebarStatus(page, LAST_FAILED);
  // Read and closed: nothing fails any more.
  await backupMessageBar(page).getByRole('button', { name: '关闭' }).click();
  await waitForSidebarStatus(page, '安全运行中');

  await page.evaluate(async () => {
    window.__alerts = [];
    await window.__veltrinTest.listen('backup-failure-alert', (p) => window.__alerts.push(p));
  });
  const alertWith = (text) =>
    until(
      () => page.evaluate((wanted) => window.__alerts.find((a) => a.error === wanted), text),
      `the scheduled alert "${text}"`,
      SCHEDULE_PATIENCE_MS,
    );
  const dialog = page.getByRole('dialog');

  // Scheduled, the same unreadable folder: every minute.
  await page.getByRole('switch', { name: '定时备份' }).click();
  await page.getByRole('button', { name: '间隔' }).click();
  await page.getByRole('spinbutton').nth(1).fill('1');
  await waitForText(page, '每 1 分钟自动备份');
  const unreadable = await alertWith(secretText);
  assert.equal(unreadable.isScheduled, true);
  await dialog.getByText('自动备份失败', { exact: true }).waitFor();
  assert.equal(await dialog.locator('pre').innerText(), secretText);
  const shown = await until(async () => {
    const found = (await notifications()).filter((n) => n.summary === '自动备份失败');
    return found.length > 0 && found;
  }, 'the notification');
  assert.equal(shown[0].body, secretText);
  await waitForSidebarStatus(page, LAST_FAILED);
  await screenFitsBothSizes(page, 'backup-scan-unreadable-scheduled');
  await dialog.getByRole('button', { name: '我知道了' }).click();
  await backupMessageBar(page).getByText(secretText, { exact: true }).waitFor();
  await screenshot(page, 'backup-scan-unreadable-scheduled-page');
  // Seen on the overview as well, and the dialog's "我知道了" does not make it well.
  await page.locator('nav button', { hasText: '数据总览' }).click();
  await waitForDashboard(page);
  await overviewBand(page).getByText(LAST_FAILED, { exact: true }).waitFor();
  assert.equal(await visible(page, '系统正常'), false);
  assert.equal(await sidebarStatus(page).innerText(), LAST_FAILED);
  await screenAtBothSizes(page, 'backup-scan-unreadable-scheduled-dashboard');
  await openBackupPage(page);

  // The next run finds the folder gone instead.
  const goneAgain = await mkdtemp(join(tmpdir(), 'veltrin-e2e-gone-'));
  await chooseBackupFolder(page, goneAgain);
  await removeFolder(page, secretTree);
  await rm(goneAgain, { recursive: true });

  const goneText = `扫描文件失败: 路径不存在或不可访问: ${goneAgain}`;
  const missing = await alertWith(goneText);
  assert.equal(missing.isScheduled, true);
  await dialog.getByText(goneText, { exact: true }).waitFor();
  await until(
    async () => (await notifications()).some((n) => n.summary === '自动备份失败' && n.body === goneText),
    'the notification of the missing folder',
  );
  await screenFitsBothSizes(page, 'backup-scan-missing-scheduled');
  // Both in the page's failure history, the later first.
  const history = await page.evaluate(() => JSON.parse(localStorage.getItem('backup-failure-history') ?? '[]'));
  const at = (text) => history.findIndex((a) => a.error === text && a.isScheduled);
  assert.ok(at(goneText) >= 0 && at(goneText) < at(secretText), JSON.stringify(history));
  await dialog.getByRole('button', { name: '我知道了' }).click();
  await page.getByRole('switch', { name: '定时备份' }).click();
  assert.equal(await sidebarStatus(page).innerText(), LAST_FAILED);

  // The scheduled run's message of the folder leaves with the folder; the failed run is still
  // what the sidebar says until a run goes through.
  await backupMessageBar(page).getByText(goneText, { exact: true }).waitFor();
  await removeFolder(page, goneAgain);
  await until(async () => (await backupMessageBar(page).count()) === 0, 'the scheduled message gone with its folder');
  assert.equal(await sidebarStatus(page).innerText(), LAST_FAILED);
  await screenshot(page, 'backup-scan-folder-removed');

  // A run that goes through ends it.
  await addBackupFolder(page, { 'b.txt': 10 });
  const before = (await registrations(standIns)).length;
  await page.getByRole('button', { name: '立即备份' }).click();
  await until(
    async () => (await registrations(standIns)).slice(before).some((r) => r.status === 200 && r.item?.complete),
    'the manual run registered',
  );
  await waitForSidebarStatus(page, '安全运行中');
  await page.locator('nav button', { hasText: '数据总览' }).click();
  await overviewBand(page).getByText('系统正常', { exact: true }).waitFor();
  await screenshot(page, 'backup-scan-recovered-dashboard');
});
