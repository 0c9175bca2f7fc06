// The database tab as a user meets it: a SQL Server source added through the dialog and tested,
// "备份选中库" against the TDS stand-in with the progress card, the finished backup registered,
// listed and counted by the overview, and the source's schedule saved.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { App, freshHome, screenshot, until } from './lib/app.mjs';
import { invoker, loginThroughPage, requestsTo, screenFitsBothSizes, visible, waitForDashboard, waitForText } from './lib/page_flows.mjs';
import { sqlServerOf, withStandIns } from './lib/standins.mjs';

const MIB = 1024 * 1024;
const UPLOADS = { method: 'POST', path: '/api/oss/upload' };
const LIST = { method: 'GET', path: '/api/backup/list' };

// The overview's reloads of its figures: the root asks for the first 50 records.
async function overviewReloads(standIns) {
  const lists = await requestsTo(standIns, LIST.method, LIST.path);
  return lists.filter((r) => new URL(r.target, standIns.backend).searchParams.get('limit') === '50');
}

let standIns;
let sql;
withStandIns(async (started) => {
  standIns = started;
  sql = await sqlServerOf(standIns);
});

// Connections that got past the login, oldest first.
async function loggedInConnections() {
  return (await sql.control('GET', '/log')).filter((line) => line.loggedIn === true);
}

test('a SQL Server source is added, tested, backed up with "备份选中库" and scheduled', async (t) => {
  const scenario = await sql.control('POST', '/scenario', {
    encryption: 'tls',
    user: 'sa',
    password: 'Passw0rd!',
    databases: { Sales: { backupSize: 8 * MIB } },
  });
  await standIns.captcha('missing');
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await standIns.switches({ stallRequests: [], failRequests: [] });
    await app.finish('db-backup-page');
    await standIns.saveRequests('db-backup-page');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await loginThroughPage(page, standIns, '13800000042');
  await waitForDashboard(page);

  await page.locator('nav button', { hasText: '加密备份' }).click();
  await waitForText(page, '备份管理');
  await page.getByRole('tab', { name: '数据库备份' }).click();
  await waitForText(page, 'SQL Server 数据源');
  await waitForText(page, '点击添加 SQL Server 数据源');
  const backupButton = page.getByRole('button', { name: '备份选中库' });
  assert.equal(await backupButton.isDisabled(), true);
  await screenFitsBothSizes(page, 'backup-db-empty');

  // The dialog: name, this stand-in's address, the database and the SQL login.
  await page.getByRole('button', { name: '添加数据源' }).click();
  const dialog = page.getByRole('dialog', { name: '添加 SQL Server 数据源' });
  await dialog.waitFor();
  const save = dialog.getByRole('button', { name: '保存数据源' });
  assert.equal(await save.isDisabled(), true, 'nothing to save before a name and a database');
  await dialog.getByLabel('显示名称').fill('销售库');
  await dialog.getByLabel('主机 / 实例').fill('127.0.0.1');
  await dialog.getByLabel('端口').fill(String(sql.port));
  await dialog.getByLabel('数据库名').fill('Sales');
  assert.equal(await dialog.getByRole('radio', { name: 'SQL 账号' }).getAttribute('aria-checked'), 'true');
  await dialog.getByLabel('用户名').fill('sa');
  await dialog.getByLabel('密码').fill('Passw0rd!');
  // On Linux no DPAPI protects the password: the note names what does.
  await dialog.getByText(/^密码将加密保存在本机，密钥由系统密钥环（Secret Service）保管/).waitFor();
  assert.equal(await dialog.getByText(/DPAPI/).count(), 0);
  await screenshot(page, 'backup-db-add-dialog');
  // The dialog sits outside the page's root, so its fit at the smallest window is measured here.
  await page.setViewportSize({ width: 1100, height: 680 });
  try {
    const box = await dialog.boundingBox();
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 1100 && box.y + box.height <= 680, JSON.stringify(box));
    assert.equal(await save.isVisible(), true);
    await screenshot(page, 'backup-db-add-dialog-minimum');
  } finally {
    await page.setViewportSize({ width: 1180, height: 760 });
  }
  await save.click();
  await dialog.waitFor({ state: 'detached' });

  // A saved source is tested at once; "测试连接" tests it again over a new connection.
  const versionLine = scenario.version.split('\n')[0].trim();
  const row = page.getByRole('listitem').filter({ hasText: '销售库 · Sales' });
  await row.waitFor();
  await until(() => row.getByText(`连接成功：${versionLine}`, { exact: true }).isVisible(), 'the test after saving');
  const seen = (await loggedInConnections()).length;
  await row.getByRole('button', { name: '测试连接' }).click();
  await until(async () => (await loggedInConnections()).length > seen, 'the second test connection');
  await until(() => row.getByText(`连接成功：${versionLine}`, { exact: true }).isVisible(), 'the tested connection');
  await until(() => row.getByText('已连接', { exact: true }).isVisible(), 'the connected mark');
  assert.equal(await row.getByText(`127.0.0.1:${sql.port} · SQL 账号 sa`, { exact: true }).isVisible(), true);
  const [tested] = (await loggedInConnections()).slice(-1);
  assert.equal(tested.login.user, 'sa');
  assert.equal(tested.login.passwordMatched, true);

  await row.click();
  assert.equal(await row.getAttribute('aria-current'), 'true');
  await waitForText(page, '定时备份 · 销售库');
  assert.equal(await backupButton.isDisabled(), false);
  await screenFitsBothSizes(page, 'backup-db-source');

  // Each upload request waits, so the card can be watched.
  const reloadsBefore = (await overviewReloads(standIns)).length;
  await standIns.switches({ stallRequests: [{ ...UPLOADS, seconds: 2 }] });
  await backupButton.click();
  const card = page.getByRole('status').filter({ hasText: '正在备份数据库（加密上传中）' });
  await card.waitFor({ timeout: 60_000 });
  await until(async () => /^分片: \d+\/\d+$/.test(await card.getByText(/^分片: /).innerText()), 'the frames line');
  assert.match(await card.innerText(), /\d+\.\d%/);
  await waitForText(page, '取消');
  assert.equal(await page.getByRole('button', { name: '添加数据源' }).isDisabled(), true);
  await screenFitsBothSizes(page, 'backup-db-running');

  await standIns.switches({ stallRequests: [] });
  await card.waitFor({ state: 'detached' });
  await until(() => backupButton.isEnabled(), '"备份选中库" again');

  // The registration names the run after the database, complete, with the source's retention group.
  const [register] = await until(async () => {
    const found = await requestsTo(standIns, 'POST', '/api/backup/register');
    return found.length > 0 && found;
  }, 'the registration');
  const item = JSON.parse(register.body);
  // The registered backup makes the root reload the overview's figures.
  await until(async () => (await overviewReloads(standIns)).length > reloadsBefore, 'the overview reloaded');
  assert.match(item.fileName, /^Sales_备份_\d{8}-\d{6}-\d{3}-[0-9a-f]{8}$/);
  assert.equal(item.complete, true);
  assert.match(item.retention.group, /^db-copy-full:[0-9a-f]{64}$/);
  assert.ok(item.ossKey.includes(`/${item.fileName}/`), item.ossKey);

  // The stand-in ran one BACKUP of Sales and wrote the whole file; the client removed its copy.
  const withBackups = (await sql.control('GET', '/log')).filter((line) => (line.backups ?? []).length > 0);
  assert.equal(withBackups.length, 1);
  const [written] = withBackups[0].backups;
  assert.equal(written.database, 'Sales');
  assert.equal(written.size, 8 * MIB);
  assert.equal(written.partial, false);
  assert.match(written.sha256, /^[0-9a-f]{64}$/);
  assert.ok(withBackups[0].statements.some((s) => /^\s*BACKUP DATABASE \[Sales\]/i.test(s.text) && s.error === undefined));
  assert.equal(item.fileSize, written.size);
  await until(() => !existsSync(written.path), 'the local backup file removed');
  assert.equal(await visible(page, '未完成的备份（可续传）'), false);
  await screenFitsBothSizes(page, 'backup-db-finished');

  // The record list of the file tab lists it.
  await page.getByRole('tab', { name: '文件备份' }).click();
  await waitForText(page, item.fileName, 'the record by its name');
  await screenshot(page, 'backup-db-record');
  await page.getByRole('tab', { name: '数据库备份' }).click();

  // The schedule: on, every 30 minutes, saved to the source.
  await page.getByRole('switch', { name: '定时备份' }).click();
  await page.getByRole('radio', { name: '间隔' }).click();
  await page.getByLabel('间隔（分钟）').fill('30');
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await waitForText(page, '已保存');
  const [source] = await invoker(page)('list_db_sources');
  assert.equal(source.scheduleEnabled, true);
  assert.equal(source.scheduleFreq, 'interval');
  assert.equal(source.intervalMinutes, 30);
  await screenFitsBothSizes(page, 'backup-db-schedule');

  // The overview counts the backup from that reload: with the list refused now, opening it keeps
  // the figures the root holds.
  await standIns.switches({ failRequests: [{ ...LIST, status: 500 }] });
  const refusedBefore = (await overviewReloads(standIns)).filter((r) => r.status === 500).length;
  await page.locator('nav button', { hasText: '数据总览' }).click();
  await waitForDashboard(page);
  await until(
    async () => (await overviewReloads(standIns)).filter((r) => r.status === 500).length > refusedBefore,
    "the overview's own reload refused",
  );
  const overview = page.locator('p', { hasText: '已保护' });
  assert.match(await overview.innerText(), new RegExp(`已保护 ${item.partsTotal} 个文件， 共 8\\.00 MB`));
});
