// The file-backup schedule firing: an interval of one minute set on the page makes the native
// scheduler trigger the runner, which backs the folders up as "自动备份_…", tells the page's
// window, and, for a file that failed, raises the scheduled failure alert and notification; the
// sidebar says that the last backup did not succeed until the next run goes through.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { App, freshHome, notifications, screenshot, until } from './lib/app.mjs';
import {
  addBackupFolder,
  loginThroughPage,
  openBackupPage,
  registrations,
  waitForDashboard,
  waitForSidebarStatus,
  waitForText,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

// The interval's first minute, the run and some slack.
const SCHEDULE_PATIENCE_MS = 150_000;

test('a one-minute schedule fires the runner; a failed file alerts as a scheduled failure', async (t) => {
  await standIns.captcha('missing');
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await standIns.call('POST', '/__dev/backend/faults', []);
    await app.finish('backup-schedule');
    await standIns.saveRequests('backup-schedule');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await loginThroughPage(page, standIns, '13800000081');
  await waitForDashboard(page);
  await openBackupPage(page);
  await addBackupFolder(page, { 'only.txt': 4096 });

  await page.evaluate(async () => {
    window.__scheduled = [];
    for (const name of ['scheduled-backup-started', 'scheduled-backup-complete', 'scheduled-backup-error']) {
      window.addEventListener(name, (e) => window.__scheduled.push({ name, detail: e.detail }));
    }
    window.__alerts = [];
    await window.__veltrinTest.listen('backup-failure-alert', (p) => window.__alerts.push(p));
  });
  // Every attempt at the file's one part is refused: the run ends with a failed file.
  await standIns.call('POST', '/__dev/backend/faults', [
    { action: 'part', status: 500, times: 3, body: '{"success":false,"error":"busy"}' },
  ]);
  await page.getByRole('switch', { name: '定时备份' }).click();
  await page.getByRole('button', { name: '间隔' }).click();
  await page.getByRole('spinbutton').nth(1).fill('1');
  await waitForText(page, '每 1 分钟自动备份');

  const [alert] = await until(() => page.evaluate(() => window.__alerts.length > 0 && window.__alerts), 'the scheduled failure alert', SCHEDULE_PATIENCE_MS);
  assert.equal(alert.isScheduled, true);
  const shown = await until(async () => {
    const found = (await notifications()).filter((n) => n.summary === '自动备份失败');
    return found.length > 0 && found;
  }, 'the notification');
  assert.match(shown[0].body, /only\.txt/);
  const events = await until(async () => {
    const seen = await page.evaluate(() => window.__scheduled);
    return seen.some((e) => e.name !== 'scheduled-backup-started') && seen;
  }, 'the end of the scheduled run');
  assert.equal(events[0].name, 'scheduled-backup-started');
  await waitForSidebarStatus(page, '最近一次备份未成功');
  await screenshot(page, 'backup-file-scheduled-failed');

  // The next minute's run gets through: registered as a scheduled backup, complete.
  const done = await until(async () => {
    const found = (await registrations(standIns)).filter((r) => r.item?.complete && r.item.fileName.startsWith('自动备份_'));
    return found.length > 0 && found;
  }, 'a complete scheduled registration', SCHEDULE_PATIENCE_MS);
  assert.match(done[0].item.fileName, /^自动备份_\d{8}-\d{6}-\d{3}-[0-9a-f]{8}$/);
  await until(
    () => page.evaluate(() => window.__scheduled.some((e) => e.name === 'scheduled-backup-complete')),
    'the completion event',
  );
  await waitForSidebarStatus(page, '安全运行中');
  await page.getByRole('dialog').getByRole('button', { name: '我知道了' }).click();
  await screenshot(page, 'backup-file-scheduled-recovered');
});
