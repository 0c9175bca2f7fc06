// The cloud records of the file-backup tab: deleting one asks first and then for the second
// factor, a second deletion asks again but spares the SMS, and the service's retention summary
// shows as the panel's lines.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { App, freshHome, until } from './lib/app.mjs';
import {
  loginThroughPage,
  openBackupPage,
  requestsTo,
  resendChallengeCode,
  screenFitsBothSizes,
  visible,
  waitForDashboard,
  waitForText,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

const PHONE = '13800000061';
const NAMES = ['备份_20261201-080000-000-aaaaaaaa', '备份_20261202-080000-000-bbbbbbbb', '备份_20261203-080000-000-cccccccc'];

async function smsCount() {
  return (await requestsTo(standIns, 'POST', '/api/auth/challenge-send')).length;
}

async function deletions() {
  return (await standIns.requests()).filter((r) => r.method === 'DELETE' && r.path.startsWith('/api/backup/'));
}

async function deleteRecord(page, fileName) {
  await page.getByRole('button', { name: `删除 ${fileName}` }).click();
  const confirm = page.getByRole('dialog', { name: '删除备份' });
  await confirm.waitFor();
  assert.match(await confirm.innerText(), new RegExp(`确定删除备份“${fileName}”吗`));
  await confirm.getByRole('button', { name: '删除', exact: true }).click();
}

test('a record is deleted after the question and the SMS; the next one after the question only', async (t) => {
  await standIns.captcha('missing');
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await app.finish('backup-records');
    await standIns.saveRequests('backup-records');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await loginThroughPage(page, standIns, PHONE);
  await waitForDashboard(page);
  // A login that carried a challenge would spare the first SMS too; this one does not.
  await page.evaluate(() => sessionStorage.clear());
  await standIns.call('POST', '/__dev/backups', {
    phone: PHONE,
    items: NAMES.map((fileName) => ({ fileName, ossKey: `users/x/${fileName}/`, fileSize: 4096, partsTotal: 1 })),
  });
  await openBackupPage(page);
  for (const name of NAMES) await waitForText(page, name, `the record ${name}`);

  // Cancelling the question deletes nothing and sends no SMS.
  await page.getByRole('button', { name: `删除 ${NAMES[0]}` }).click();
  await page.getByRole('dialog', { name: '删除备份' }).getByRole('button', { name: '取消' }).click();
  assert.equal((await deletions()).length, 0);
  const sentBefore = await smsCount();

  await deleteRecord(page, NAMES[0]);
  const challenge = page.getByRole('dialog', { name: '删除确认' });
  await challenge.getByPlaceholder('请输入验证码').fill(await standIns.smsCode(PHONE));
  await challenge.getByRole('button', { name: '确认验证' }).click();
  await until(async () => !(await visible(page, NAMES[0])), 'the first record gone');
  assert.equal((await smsCount()) - sentBefore, 1);

  // The second deletion still asks, but the cached second factor spares the SMS.
  await deleteRecord(page, NAMES[1]);
  await until(async () => !(await visible(page, NAMES[1])), 'the second record gone');
  assert.equal(await challenge.count(), 0);
  assert.equal((await smsCount()) - sentBefore, 1);
  const deletes = await deletions();
  assert.equal(deletes.length, 2);
  assert.ok(deletes.every((r) => r.status === 200 && r.headers['x-challenge-token']));
  await waitForText(page, NAMES[2]);
});

test("a refused deletion's message goes when a deletion goes through, and only its own", async (t) => {
  const phone = '13800000062';
  const names = ['备份_20261204-080000-000-dddddddd', '备份_20261205-080000-000-eeeeeeee'];
  await standIns.captcha('missing');
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await standIns.switches({ failRequests: [] });
    await app.finish('backup-records-refused');
    await standIns.saveRequests('backup-records-refused');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await loginThroughPage(page, standIns, phone);
  await waitForDashboard(page);
  await page.evaluate(() => sessionStorage.clear());
  await standIns.call('POST', '/__dev/backups', {
    phone,
    items: names.map((fileName) => ({ fileName, ossKey: `users/x/${fileName}/`, fileSize: 4096, partsTotal: 1 })),
  });
  await openBackupPage(page);
  for (const name of names) await waitForText(page, name, `the record ${name}`);
  await standIns.switches({ failRequests: [{ method: 'DELETE', path: '/api/backup/*', error: '删除被拒绝', times: 1 }] });

  const sent = await smsCount();
  const deletedBefore = (await deletions()).length;
  await deleteRecord(page, names[0]);
  const challenge = page.getByRole('dialog', { name: '删除确认' });
  await challenge.getByPlaceholder('请输入验证码').fill(await standIns.smsCode(phone));
  await challenge.getByRole('button', { name: '确认验证' }).click();
  const bar = page.getByRole('alert').filter({ hasText: '删除被拒绝' });
  await bar.waitFor();
  // The dialog asks again with a fresh code.
  await until(async () => (await smsCount()) === sent + 2, 'a new code sent');
  await challenge.waitFor();
  assert.equal(await challenge.getByPlaceholder('请输入验证码').inputValue(), '');
  await screenFitsBothSizes(page, 'backup-records-delete-refused');

  await resendChallengeCode(challenge, standIns);
  await challenge.getByPlaceholder('请输入验证码').fill(await standIns.smsCode(phone));
  await challenge.getByRole('button', { name: '确认验证' }).click();
  await until(async () => !(await visible(page, names[0])), 'the first record gone');
  await until(async () => (await bar.count()) === 0, "the refusal's message gone");
  await screenFitsBothSizes(page, 'backup-records-delete-resolved');

  // A message the deletion did not put there stays.
  const scheduled = '自动备份已上传，但服务端记录写入失败：测试';
  await page.evaluate((text) => window.dispatchEvent(new CustomEvent('scheduled-backup-error', { detail: text })), scheduled);
  await page.getByRole('alert').filter({ hasText: scheduled }).waitFor();
  await deleteRecord(page, names[1]);
  await until(async () => !(await visible(page, names[1])), 'the second record gone');
  assert.equal(await page.getByRole('alert').filter({ hasText: scheduled }).count(), 1);
  assert.deepEqual(
    (await deletions()).slice(deletedBefore).map((r) => r.status),
    [500, 200, 200],
  );
});

test("the retention summary's lines: one per device, the account's notes and a warning", async (t) => {
  await standIns.captcha('missing');
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await app.finish('backup-retention');
    await standIns.saveRequests('backup-retention');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  const phone = '13800000062';
  await loginThroughPage(page, standIns, phone);
  await waitForDashboard(page);
  await standIns.call('POST', '/__dev/retention', {
    phone,
    summary: {
      enabled: true,
      legacyCompleted: 2,
      pausedReason: '设备上存在差异备份',
      clients: [
        { installationId: 'i-1', deviceName: '财务电脑', managedCompleted: 12, retentionCount: 10, excessCompleted: 2, pending: true },
        { installationId: 'i-2', deviceName: '笔记本', managedCompleted: 3, retentionCount: 5, excessCompleted: 0, error: '存储繁忙' },
      ],
    },
  });
  await openBackupPage(page);
  await waitForText(page, '财务电脑：纳入自动保留 12 条，每个来源最多 10 条；超出 2 条。 清理等待处理或重试。');
  await waitForText(page, '笔记本：纳入自动保留 3 条，每个来源最多 5 条；超出 0 条。 清理暂未完成：存储繁忙');
  await until(
    () => page.getByText(/^另有 2 条旧版未标记来源的历史备份.*自动清理暂停：设备上存在差异备份。$/).first().isVisible(),
    "the account's notes",
  );
  await screenFitsBothSizes(page, 'backup-file-retention');
});
