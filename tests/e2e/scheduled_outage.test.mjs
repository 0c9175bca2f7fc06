// A scheduled file backup whose run cannot reach the backup service fails before any native task
// exists: it is told as a failed scheduled run is, with the "自动备份失败" notification and dialog
// brought forward from the tray, and the next trigger's failure shows in that one dialog.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { closeWindow, notifications, until } from './lib/app.mjs';
import {
  addBackupFolder,
  launchOnBackupPage,
  screenFitsBothSizes,
  waitForText,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

// The interval's first minute, the run and some slack.
const SCHEDULE_PATIENCE_MS = 150_000;
const TITLE = '自动备份失败';
const UNREACHABLE = /无法连接服务器/;

test('an unreachable service before a scheduled run raises the notification and one dialog', async (t) => {
  const { app, page } = await launchOnBackupPage(t, standIns, 'scheduled-outage', '13800000151', {
    reset: async () => {
      await standIns.switches({ unreachable: false });
      await standIns.saveRequests('scheduled-outage');
    },
  });
  await addBackupFolder(page, { 'ledger.txt': 2048 });
  await page.evaluate(() => {
    window.__started = 0;
    window.addEventListener('scheduled-backup-started', () => (window.__started += 1));
  });

  await standIns.switches({ unreachable: true });
  await page.getByRole('switch', { name: '定时备份' }).click();
  await page.getByRole('button', { name: '间隔' }).click();
  await page.getByRole('spinbutton').nth(1).fill('1');
  await waitForText(page, '每 1 分钟自动备份');
  const shown = await until(async () => (await app.windows()).find((w) => w.mapped), 'the window');
  await closeWindow(shown.id);
  await until(async () => !(await app.windows()).some((w) => w.mapped), 'the window in the tray');

  const failures = async () => (await notifications()).filter((n) => n.summary === TITLE);
  const [first] = await until(async () => {
    const found = await failures();
    return found.length > 0 && found;
  }, 'the notification of the failed run', SCHEDULE_PATIENCE_MS);
  assert.match(first.body, UNREACHABLE);
  await until(async () => (await app.windows()).some((w) => w.mapped), 'the window brought forward');
  const dialog = page.getByRole('dialog');
  await dialog.getByText(TITLE, { exact: true }).waitFor();
  assert.match(await dialog.locator('pre').innerText(), UNREACHABLE);
  // No task was started: the dialog names none.
  assert.equal(await dialog.getByText('任务 ID', { exact: true }).count(), 0);
  assert.equal(await page.evaluate(() => window.__started), 0);
  await screenFitsBothSizes(page, 'scheduled-outage-dialog');

  // The next trigger fails the same way: notified again, still one dialog.
  const seen = (await failures()).length;
  await until(async () => (await failures()).length > seen, 'the second failed run', SCHEDULE_PATIENCE_MS);
  assert.equal(await page.getByRole('dialog').count(), 1);
  await dialog.getByRole('button', { name: '我知道了' }).click();
  await dialog.waitFor({ state: 'detached' });
  await waitForText(page, '最近一次备份未成功');
});
