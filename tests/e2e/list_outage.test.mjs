// Lists while the backup service cannot be reached: a list that failed to load never reads as an
// empty one, what was shown before stays, the reason reads in Chinese (never the web view's own
// "Failed to fetch"), and "重试" loads again once the service is back. The service is switched to
// drop every connection, or its stand-ins are stopped outright.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { App, freshHome, screenshot, until } from './lib/app.mjs';
import {
  loginThroughPage,
  openBackupPage,
  screenFitsBothSizes,
  visible,
  waitForDashboard,
  waitForText,
} from './lib/page_flows.mjs';
import { StandIns, withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns(async (started) => {
  standIns = started;
  await standIns.captcha('missing');
});

const UNREACHABLE = '无法连接服务器，请检查网络连接后重试';
const KEPT = '（显示的是上次加载的内容）';
const NAMES = ['备份_20261201-080000-000-aaaaaaaa', '备份_20261202-080000-000-bbbbbbbb'];

function seedBackups(phone, names) {
  return standIns.call('POST', '/__dev/backups', {
    phone,
    items: names.map((fileName) => ({ fileName, ossKey: `users/x/${fileName}/`, fileSize: 4096, partsTotal: 3 })),
  });
}

// No screen may show the web view's own texts for a failed request.
async function assertNoBrowserTexts(page) {
  const text = await page.evaluate(() => document.body.innerText);
  assert.doesNotMatch(text, /Failed to fetch|NetworkError|Load failed|Unexpected token|JSON/);
}

function protectedLine(page) {
  return page.locator('p', { hasText: '已保护' }).innerText();
}

async function openDashboard(page) {
  await page.locator('nav button', { hasText: '数据总览' }).click();
  await waitForDashboard(page);
}

async function openDownloadPage(page) {
  await page.locator('nav button', { hasText: '云端下载' }).click();
  await waitForText(page, '从云端存储下载加密备份文件');
}

async function openSettings(page) {
  await page.locator('nav button', { hasText: '应用配置' }).click();
  await waitForText(page, '应用配置和安全管理');
}

// The alert that carries `text`, and its "重试" button.
function failureWith(page, text) {
  const alert = page.getByRole('alert').filter({ hasText: text });
  return { alert, retry: alert.getByRole('button', { name: '重试' }) };
}

async function launch(t, name, services = standIns) {
  const app = await App.launch(await freshHome(), [], services.env);
  t.after(async () => {
    if (services.child.exitCode === null) {
      await services.switches({ unreachable: false, dropRequests: [] });
      await services.saveRequests(name);
    }
    await app.finish(name);
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  return page;
}

test('during an outage every list keeps what it showed, says why in Chinese, and "重试" loads it again', async (t) => {
  const phone = '13800000201';
  const page = await launch(t, 'outage-kept');
  await loginThroughPage(page, standIns, phone);
  await waitForDashboard(page);
  await seedBackups(phone, NAMES);
  await openBackupPage(page);
  for (const name of NAMES) await waitForText(page, name);
  // The overview reads the list again when it is opened.
  await openDashboard(page);
  await until(async () => /已保护 6 个文件/.test(await protectedLine(page)), 'the figures of the two backups');

  await standIns.switches({ unreachable: true });

  // Backup page: a reload fails; the records stay under the reason and "重试".
  await openBackupPage(page);
  await page.evaluate(() => window.dispatchEvent(new Event('backup-records-changed')));
  const records = failureWith(page, `备份记录加载失败：${UNREACHABLE}${KEPT}`);
  await records.alert.waitFor();
  for (const name of NAMES) assert.ok(await visible(page, name), `${name} still shown`);
  assert.equal(await visible(page, '还没有备份记录'), false);
  assert.equal(await records.retry.count(), 1);
  await assertNoBrowserTexts(page);
  await screenFitsBothSizes(page, 'outage-backup-records-kept');

  // Overview: the figures last read stay, with the reason.
  await openDashboard(page);
  await failureWith(page, `备份概况加载失败：${UNREACHABLE}${KEPT}`).alert.waitFor();
  assert.match(await protectedLine(page), /已保护 6 个文件/);
  await assertNoBrowserTexts(page);
  await screenFitsBothSizes(page, 'outage-dashboard-kept');

  // Download page: built afresh, so nothing is known of the cloud's list; it says so.
  await openDownloadPage(page);
  const list = failureWith(page, `云端文件加载失败：${UNREACHABLE}`);
  await list.alert.waitFor();
  assert.equal(await visible(page, '暂无云端文件'), false);
  assert.match(await page.getByLabel('云端文件', { exact: true }).first().innerText(), /—/);
  await assertNoBrowserTexts(page);
  await screenFitsBothSizes(page, 'outage-download-failed');

  // Settings: no "加载中..." for ever; each part says what failed, with "重试".
  await openSettings(page);
  const account = failureWith(page, `账户信息加载失败：${UNREACHABLE}`);
  const devices = failureWith(page, `设备信息加载失败：${UNREACHABLE}`);
  const company = failureWith(page, `公司信息加载失败：${UNREACHABLE}`);
  for (const part of [account, devices, company]) await part.alert.waitFor();
  assert.equal(await visible(page, '加载中...'), false);
  assert.equal(await page.getByRole('button', { name: /公司信息/ }).isDisabled(), true);
  await assertNoBrowserTexts(page);
  await screenFitsBothSizes(page, 'outage-settings-failed');

  // The service is back: "重试" loads each part.
  await standIns.switches({ unreachable: false });
  await account.retry.click();
  await waitForText(page, phone, 'the bound phone');
  await devices.retry.click();
  await until(async () => (await devices.alert.count()) === 0, 'the device list loaded');
  await page.getByText('（本机）', { exact: false }).first().waitFor();
  await company.retry.click();
  await until(() => page.getByRole('button', { name: /公司信息/ }).isEnabled(), 'the company row usable');
  assert.equal(await page.getByRole('alert').count(), 0);
  await screenFitsBothSizes(page, 'outage-settings-recovered');

  await openDownloadPage(page);
  // Built afresh with the service back: the list loads by itself.
  const table = page.getByRole('table', { name: '云端文件列表' });
  for (const name of NAMES) await table.getByText(name, { exact: true }).waitFor();

  // "刷新" while the service is gone again: the rows stay, under the reason.
  await standIns.switches({ unreachable: true });
  await page.getByRole('button', { name: '刷新' }).click();
  const again = failureWith(page, `云端文件加载失败：${UNREACHABLE}${KEPT}`);
  await again.alert.waitFor();
  for (const name of NAMES) assert.ok(await table.getByText(name, { exact: true }).isVisible(), `${name} still listed`);
  assert.match(await page.getByLabel('云端文件', { exact: true }).first().innerText(), /2 个/);
  await assertNoBrowserTexts(page);
  await screenFitsBothSizes(page, 'outage-download-kept');
  await standIns.switches({ unreachable: false });
  await again.retry.click();
  await until(async () => (await again.alert.count()) === 0, 'the list read again');
});

test('a first load that fails is not an empty list; "重试" brings the records and the storage figures', async (t) => {
  const phone = '13800000202';
  const page = await launch(t, 'outage-first-load');
  // The backup list fails from the first screen on. The account's profile fails too, but only
  // once the key setup has read it: its upload of the wrapped key is held until then.
  const listDropped = { method: 'GET', path: '/api/backup/list' };
  await standIns.switches({
    dropRequests: [listDropped],
    stallRequests: [{ method: 'PUT', path: '/api/user/wrapped-key', seconds: 120 }],
  });
  await loginThroughPage(page, standIns, phone);
  await until(async () => (await standIns.control('GET', '/__dev/backend/switches')).stalled === 1, 'the key upload held');
  await standIns.switches({ dropRequests: [listDropped, { method: 'GET', path: '/api/user/profile' }], stallRequests: [] });
  await waitForDashboard(page);
  await failureWith(page, `备份概况加载失败：${UNREACHABLE}`).alert.waitFor();
  assert.equal(await visible(page, '暂无'), false, 'no "no backup yet" while nothing is known');
  await screenFitsBothSizes(page, 'outage-dashboard-unknown');

  await openBackupPage(page);
  const records = failureWith(page, `备份记录加载失败：${UNREACHABLE}`);
  const storage = failureWith(page, `存储容量加载失败：${UNREACHABLE}`);
  await records.alert.waitFor();
  await storage.alert.waitFor();
  await waitForText(page, '未能加载');
  assert.equal(await visible(page, '还没有备份记录'), false);
  assert.equal(await visible(page, '暂无备份记录'), false);
  assert.equal(await visible(page, '10.0 GB'), false, 'no made-up storage limit');
  await assertNoBrowserTexts(page);
  await screenFitsBothSizes(page, 'outage-backup-records-failed');

  await standIns.switches({ dropRequests: [] });
  await storage.retry.click();
  await until(async () => (await storage.alert.count()) === 0, 'the storage figures read');
  await page.getByText('已使用 0.0%', { exact: true }).waitFor();
  await seedBackups(phone, NAMES.slice(0, 1));
  await records.retry.click();
  await waitForText(page, NAMES[0]);
  assert.equal(await page.getByRole('alert').count(), 0);
});

test('with the stand-ins stopped the pages say the server cannot be reached', async (t) => {
  const own = await StandIns.start();
  t.after(() => own.stop());
  await own.captcha('missing');
  const phone = '13800000203';
  const page = await launch(t, 'outage-stopped', own);
  await loginThroughPage(page, own, phone);
  await waitForDashboard(page);
  await openSettings(page);
  await waitForText(page, phone, 'the bound phone');

  await own.stop();

  await openDownloadPage(page);
  await failureWith(page, `云端文件加载失败：${UNREACHABLE}`).alert.waitFor();
  await assertNoBrowserTexts(page);
  await screenshot(page, 'outage-stopped-download-page');
  await openSettings(page);
  for (const what of ['账户信息', '设备信息', '公司信息']) {
    await failureWith(page, `${what}加载失败：${UNREACHABLE}`).alert.waitFor();
  }
  await openBackupPage(page);
  await page.evaluate(() => window.dispatchEvent(new Event('backup-records-changed')));
  await waitForText(page, '未能加载');
  await assertNoBrowserTexts(page);
  await screenFitsBothSizes(page, 'outage-stopped-backup-page');
});
