// "取消" pressed while SQL Server still writes the backup file: the card says at once that the
// backup is being cancelled, and when the server is done the task stops before its first part,
// leaves no file, record or registration behind, and the run ends with "备份已取消", unnotified.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { notifications, screenshot, until } from './lib/app.mjs';
import {
  addDbSourceThroughDialog,
  invoker,
  launchOnBackupPage,
  requestsTo,
  screenFitsBothSizes,
  waitForText,
} from './lib/page_flows.mjs';
import { sqlServerOf, withStandIns } from './lib/standins.mjs';

const MIB = 1024 * 1024;

let standIns;
let sql;
withStandIns(async (started) => {
  standIns = started;
  sql = await sqlServerOf(standIns);
});

async function uploadActions() {
  return (await requestsTo(standIns, 'POST', '/api/oss/upload')).map((r) => JSON.parse(r.body).action);
}

test('a cancel while SQL Server writes the file stops the task before any part', async (t) => {
  await sql.control('POST', '/scenario', {
    user: 'sa',
    password: 'Passw0rd!',
    databases: { Sales: { backupSize: 8 * MIB, pause: true } },
  });
  const { page } = await launchOnBackupPage(t, standIns, 'db-backup-cancel', '13800000152', {
    reset: async () => {
      await sql.control('POST', '/scenario', { databases: { Sales: { backupSize: 8 * MIB } } });
      await standIns.saveRequests('db-backup-cancel');
    },
  });
  await page.getByRole('tab', { name: '数据库备份' }).click();
  await addDbSourceThroughDialog(page, sql.port);
  const row = page.getByRole('listitem').filter({ hasText: '销售库 · Sales' });
  await row.click();
  await page.getByRole('button', { name: '备份选中库' }).click();
  const card = page.getByRole('status').filter({ hasText: /^正在(准备|取消)备份/ });
  await card.getByText('正在准备备份...', { exact: true }).waitFor();
  await until(async () => (await sql.control('GET', '/log')).some((line) => line.backupPaused === true), 'the BACKUP paused half-way');

  await page.getByRole('button', { name: '取消' }).click();
  await card.getByText('正在取消备份...', { exact: true }).waitFor();
  await card.getByText('SQL Server 写完备份文件后即取消，不会上传', { exact: true }).waitFor();
  const pressed = page.getByRole('button', { name: '取消中…' });
  assert.equal(await pressed.isDisabled(), true);
  await screenFitsBothSizes(page, 'backup-db-cancelling');

  await sql.control('POST', '/scenario', { databases: { Sales: { backupSize: 8 * MIB, pause: false } } });
  await waitForText(page, '备份已取消');
  await card.waitFor({ state: 'detached' });
  await until(() => page.getByRole('button', { name: '备份选中库' }).isEnabled(), '"备份选中库" again');

  // No part went up; an init that got out first was aborted.
  const actions = await uploadActions();
  assert.ok(!actions.includes('part') && !actions.includes('complete'), actions.join());
  if (actions.includes('init')) assert.ok(actions.includes('abort'), actions.join());
  assert.deepEqual(await requestsTo(standIns, 'POST', '/api/backup/register'), []);
  const [written] = (await sql.control('GET', '/log')).flatMap((line) => line.backups ?? []);
  await until(() => !existsSync(written.path), 'the backup file removed');
  assert.deepEqual(await invoker(page)('list_resumable_db_backups'), []);
  assert.deepEqual((await notifications()).filter((n) => /备份失败/.test(n.summary ?? '')), []);
  await screenshot(page, 'backup-db-cancelled');
});
