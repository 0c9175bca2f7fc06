// A manual file backup that does not simply run through: cancelled, stopped by expired storage
// credentials (renewed, and given up after three failed renewals), and a failed file that the
// automatic retry sends again on its own.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { screenshot, until } from './lib/app.mjs';
import {
  addBackupFolder,
  launchOnBackupPage,
  registrations,
  uploadCompletions,
  visible,
  waitForText,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

const UPLOADS = { method: 'POST', path: '/api/oss/upload' };
const STS = { method: 'POST', path: '/api/oss/sts' };

async function backupPage(t, name, phone) {
  const { page } = await launchOnBackupPage(t, standIns, name, phone, {
    reset: async () => {
      await standIns.switches({ stallRequests: [], failRequests: [] });
      await standIns.call('POST', '/__dev/backend/faults', []);
      await standIns.control('POST', '/__dev/storage/faults', {});
      await standIns.saveRequests(name);
    },
  });
  return page;
}

test('a cancelled backup stops, keeps its message until "关闭" and registers nothing', async (t) => {
  const page = await backupPage(t, 'backup-cancel', '13800000051');
  await addBackupFolder(page, { 'a.bin': 64 * 1024, 'b.bin': 64 * 1024 });
  const before = (await registrations(standIns)).length;

  // Nothing gets through before the cancel: the first authorisation waits.
  await standIns.switches({ stallRequests: [{ ...UPLOADS, seconds: 30 }] });
  await page.getByRole('button', { name: '立即备份' }).click();
  await page.getByRole('button', { name: '取消备份' }).click();
  await standIns.switches({ stallRequests: [] });
  const message = page.getByRole('alert').filter({ hasText: '备份已取消' });
  await message.waitFor();
  await waitForText(page, '立即备份', 'the start button again');
  await screenshot(page, 'backup-file-cancelled');
  await message.getByRole('button', { name: '关闭' }).click();
  await until(async () => (await message.count()) === 0, 'the message closed');
  assert.equal((await registrations(standIns)).length, before);
});

test('expired credentials are renewed; three failed renewals give the run up as a partial backup', async (t) => {
  const page = await backupPage(t, 'backup-expiry', '13800000052');
  await addBackupFolder(page, { 'a.txt': 4096, 'b.bin': 20 * 1024 * 1024, 'c.txt': 4096 });
  const startedWith = (await registrations(standIns)).length;
  const registered = async (count) => {
    const found = await until(async () => {
      const seen = (await registrations(standIns)).slice(startedWith);
      return seen.length >= count && seen;
    }, `registration ${count}`);
    return found[count - 1];
  };
  // The big file's storage answers wait while the small ones go up under the run's own
  // credentials; then the expiry meets the big file, and each storage request takes a while.
  // The renewals meet `stsRefusal`; the run's own first credentials do not.
  const expireDuringBigFile = async (stsRefusal) => {
    await standIns.control('POST', '/__dev/storage/faults', { hold: true, path: '*/b.bin.enc' });
    const completedBefore = await uploadCompletions(standIns);
    await page.getByRole('button', { name: '立即备份' }).click();
    await until(async () => (await uploadCompletions(standIns)) === completedBefore + 2, 'the small files uploaded');
    await standIns.switches({ failRequests: [{ ...STS, status: 500, error: '凭证服务繁忙', ...stsRefusal }] });
    await standIns.control('POST', '/__dev/storage/faults', { delay_ms: 2000, expired_token: true });
  };

  // One failed renewal, then good ones: the run goes on to the end once storage takes them.
  await expireDuringBigFile({ times: 1 });
  await waitForText(page, 'STS 刷新失败，正在重试（1/3）', 'the first failed renewal');
  await screenshot(page, 'backup-file-renewal-retry');
  await standIns.control('POST', '/__dev/storage/faults', {});
  const renewed = await registered(1);
  assert.equal(renewed.item.complete, true);
  assert.match(renewed.item.fileName, /^备份_/);
  await waitForText(page, '立即备份');

  // Three failed renewals: the run ends, and what it uploaded is registered as partial.
  await expireDuringBigFile({});
  await waitForText(page, 'STS 刷新失败，正在重试（1/3）');
  await waitForText(page, 'STS 刷新失败，正在重试（2/3）');
  const partial = await registered(2);
  assert.equal(partial.item.complete, false);
  assert.notEqual(partial.item.fileName, renewed.item.fileName);
  assert.ok(partial.item.fileSize > 0);
  await standIns.control('POST', '/__dev/storage/faults', {});
  await standIns.switches({ failRequests: [] });
  await waitForText(page, '部分完成', 'the partial record');
  await waitForText(page, '立即备份');
});

test('a file that failed is sent again by the automatic retry and the record becomes complete', async (t) => {
  const page = await backupPage(t, 'backup-retry', '13800000053');
  await addBackupFolder(page, { 'a-refused.txt': 4096, 'b-kept.txt': 4096 });
  const startedWith = (await registrations(standIns)).length;
  // Every attempt at the first file's part is refused; the second goes through.
  await standIns.call('POST', '/__dev/backend/faults', [
    { action: 'part', status: 500, times: 3, body: '{"success":false,"error":"busy"}', key: '*/a-refused.txt.enc' },
  ]);
  await page.getByRole('button', { name: '立即备份' }).click();

  const done = await until(async () => {
    const seen = (await registrations(standIns)).slice(startedWith);
    return seen.length >= 2 && seen;
  }, 'the partial registration and the retried one');
  const [first, retried] = done;
  assert.equal(first.item.complete, false);
  assert.equal(retried.item.complete, true);
  assert.equal(retried.item.ossKey, first.item.ossKey);
  assert.equal(retried.item.checksumSha256, first.item.checksumSha256);
  await waitForText(page, '已完成', 'the record completed');
  assert.equal(await visible(page, '部分完成'), false);
  await screenshot(page, 'backup-file-retried');
});
