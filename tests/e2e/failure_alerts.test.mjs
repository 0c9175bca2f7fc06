// Failed native backups as the main screen takes them: a scheduled one brings the hidden window
// forward with the "自动备份失败" dialog, a manual one is only recorded, quiet hours hold the
// e-mail back, and the threshold counts the failures since the last successful backup.
import assert from 'node:assert/strict';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { App, closeWindow, freshHome, until } from './lib/app.mjs';
import {
  invoker,
  loginThroughPage,
  requestsTo,
  screenFitsBothSizes,
  visible,
  waitForDashboard,
  waitForText,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

const PHONE = '13800000121';
const TITLE = '自动备份失败';
const HINT = '💡 请检查网络连接、存储空间和备份配置，然后重试。如问题持续，请联系技术支持。';
const NOTIFY = '/api/notify/backup-failure';

let standIns;
withStandIns(async (started) => {
  standIns = started;
  await standIns.captcha('missing');
});

function history(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem('backup-failure-history') ?? '[]'));
}

function setNotificationConfig(page, config) {
  return page.evaluate((value) => localStorage.setItem('notification-config', JSON.stringify(value)), config);
}

// The page's local clock time `minutes` from now, as the settings write it.
function clockTime(page, minutes) {
  return page.evaluate((m) => {
    const at = new Date(Date.now() + m * 60_000);
    return `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;
  }, minutes);
}

test('scheduled and manual failures: the dialog, the window, quiet hours and the threshold', async (t) => {
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await app.finish('failure-alerts');
    await standIns.saveRequests('failure-alerts');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await loginThroughPage(page, standIns, PHONE);
  await waitForDashboard(page);
  const invoke = invoker(page);
  standIns.invoke = invoke;
  const sts = await standIns.sts(await page.evaluate(() => localStorage.getItem('token')));
  const tree = await mkdtemp(join(tmpdir(), 'veltrin-e2e-alerts-'));

  let runs = 0;
  // A native backup of one new file; `fail` makes every attempt at its one part refused. Answers
  // its task id once the page has taken the failure alert in.
  const backup = async ({ fail = true, isScheduled = false } = {}) => {
    runs += 1;
    const file = join(tree, `run-${runs}.txt`);
    await writeFile(file, `figures of run ${runs}`);
    const faults = fail ? [{ action: 'part', status: 500, times: 3, body: '{"success":false,"error":"busy"}' }] : [];
    await standIns.call('POST', '/__dev/backend/faults', faults);
    const before = (await history(page)).length;
    const { taskId } = await invoke('start_backup', { paths: [file], backupName: `run-${runs}`, sts, isScheduled });
    if (fail) await until(async () => (await history(page)).length > before, `the alert of run ${runs}`);
    else await until(() => page.evaluate(() => localStorage.getItem('backup-last-success') !== null), `run ${runs} to succeed`);
    return taskId;
  };

  // The window hidden in the tray; a scheduled failure brings it back with the dialog.
  const shown = await until(async () => (await app.windows()).find((w) => w.mapped), 'the window');
  await closeWindow(shown.id);
  await until(async () => !(await app.windows()).some((w) => w.mapped), 'the window to hide');
  const scheduled = await backup({ isScheduled: true });
  await until(async () => (await app.windows()).some((w) => w.mapped), 'the window brought forward');
  const dialog = page.getByRole('dialog');
  await dialog.getByText(TITLE, { exact: true }).waitFor();
  await dialog.getByText(scheduled.slice(0, 8), { exact: true }).waitFor();
  await dialog.getByText('任务 ID', { exact: true }).waitFor();
  await dialog.getByText('错误详情', { exact: true }).waitFor();
  await dialog.getByText(HINT, { exact: true }).waitFor();
  const [stored] = await history(page);
  assert.equal(stored.taskId, scheduled);
  assert.equal(stored.isScheduled, true);
  assert.match(await dialog.locator('pre').innerText(), /\S/);
  assert.equal(await dialog.locator('pre').innerText(), stored.error);
  await screenFitsBothSizes(page, 'failure-alert-dialog');

  // While open it shows the latest alert, a manual one too; "我知道了" closes it.
  const manualWhileOpen = await backup();
  await dialog.getByText(manualWhileOpen.slice(0, 8), { exact: true }).waitFor();
  await dialog.getByRole('button', { name: '我知道了' }).click();
  assert.equal(await visible(page, TITLE), false);

  // A manual failure with the dialog closed is recorded but opens nothing.
  await backup();
  assert.equal(await visible(page, TITLE), false);
  assert.deepEqual((await history(page)).slice(0, 3).map((a) => a.isScheduled), [false, false, true]);
  // The default settings send nothing.
  assert.equal((await requestsTo(standIns, 'POST', NOTIFY)).length, 0);

  // Quiet hours around now hold the e-mail back, even with every failure to be sent.
  const mail = { emailEnabled: true, emailRecipients: ['ops@example.com'] };
  await setNotificationConfig(page, {
    ...mail,
    notifyOnEveryFailure: true,
    quietHoursEnabled: true,
    quietHoursStart: await clockTime(page, -60),
    quietHoursEnd: await clockTime(page, 60),
  });
  await backup({ isScheduled: true });
  await dialog.getByText(TITLE, { exact: true }).waitFor();
  await dialog.getByRole('button', { name: '我知道了' }).click();
  assert.equal((await requestsTo(standIns, 'POST', NOTIFY)).length, 0);

  // From the second failure after a successful backup on: the count starts again at the success.
  await setNotificationConfig(page, { ...mail, notifyOnEveryFailure: false, notifyAfterConsecutiveFailures: 2 });
  await backup({ fail: false });
  await backup();
  const second = await backup();
  const [sent, ...more] = await until(async () => {
    const found = await requestsTo(standIns, 'POST', NOTIFY);
    return found.length > 0 && found;
  }, 'the e-mail request');
  // The first failure after the success sent nothing: the one request is the second's.
  assert.deepEqual(more, []);
  const body = JSON.parse(sent.body);
  assert.deepEqual(body.recipients, ['ops@example.com']);
  assert.equal(body.taskId, second);
  assert.equal(body.consecutiveFailures, 2);
  assert.equal(body.failedAt, (await history(page))[0].timestamp);
  assert.equal(body.error, (await history(page))[0].error);
  assert.equal(sent.status, 200);
  const mails = await standIns.control('GET', '/__dev/mail');
  assert.equal(mails.length, 1);
  assert.deepEqual(
    { ...mails[0], receivedAt: undefined },
    { recipients: ['ops@example.com'], error: body.error, taskId: second, failedAt: body.failedAt, consecutiveFailures: 2, receivedAt: undefined },
  );
  await waitForText(page, '数据保护概览');
});
