// The download tab as a user meets it: the account's backups and a backup still waiting for its
// registration, which the open list shows registered once the service takes it; one backup
// downloaded behind the SMS second factor into a chosen folder, then "全部下载" with the cached
// second factor, the restored files equal to the originals, and a list longer than one page of
// the service.
import assert from 'node:assert/strict';
import { mkdtemp, readdir, readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { test } from 'node:test';
import { App, freshHome, until } from './lib/app.mjs';
import {
  addBackupFolder,
  loginThroughPage,
  openBackupPage,
  registrations,
  requestsTo,
  resendChallengeCode,
  screenFitsBothSizes,
  storage,
  visible,
  waitForDashboard,
  waitForText,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

const PHONE = '13800000117';
const FILES = { '季度报表.xlsx': 3000, 'notes.txt': 120, 'photo.jpg': 70_000 };

let standIns;
withStandIns(async (started) => {
  standIns = started;
  await standIns.captcha('missing');
});

async function filesUnder(folder) {
  const found = [];
  for (const entry of await readdir(folder, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) found.push(join(entry.parentPath ?? entry.path, entry.name));
  }
  return found;
}

// The restored files under `folder`, by name, are exactly `names`, each equal to its original.
// Backups restore into the folder itself, so two backups of the same files land on one copy.
async function assertRestored(folder, original, names) {
  const restored = await filesUnder(folder);
  assert.deepEqual(restored.map((path) => basename(path)).sort(), [...names].sort());
  for (const path of restored) {
    assert.ok((await readFile(join(original, basename(path)))).equals(await readFile(path)), `${path} equals the original`);
  }
}

async function queuedRegistrations(page) {
  const kept = await storage(page);
  return Object.entries(kept)
    .filter(([key]) => key.startsWith('veltrin:backup-registration-queue'))
    .flatMap(([, value]) => JSON.parse(value));
}

function answerFolderDialog(page, folder) {
  return page.evaluate((chosen) => {
    window.__folderDialogTitles = [];
    window.__veltrinTestFolderDialog = ({ title }) => {
      window.__folderDialogTitles.push(title);
      return chosen;
    };
  }, folder);
}

async function openDownloadPage(page) {
  await page.locator('nav button', { hasText: '云端下载' }).click();
  await waitForText(page, '从云端存储下载加密备份文件');
  await until(async () => !(await visible(page, '加载中...')), 'the list loaded');
}

const row = (page, name) => page.getByRole('row').filter({ hasText: name });
const badges = (page) => page.getByRole('row').getByText('已下载', { exact: true });

test('backups are listed, downloaded behind the second factor and restored byte for byte', async (t) => {
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await standIns.switches({ failRequests: [], loginChallenge: true });
    await app.finish('download-page');
    await standIns.saveRequests('download-page');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  // A login without a second factor, so the first download has to ask for one.
  await standIns.switches({ loginChallenge: false });
  await loginThroughPage(page, standIns, PHONE);
  await waitForDashboard(page);

  // One backup registered, a second one uploaded while the service refuses its registration.
  await openBackupPage(page);
  const original = await addBackupFolder(page, FILES);
  await page.getByRole('button', { name: '立即备份' }).click();
  await waitForText(page, '已完成', 'the first backup');
  await standIns.switches({ failRequests: [{ method: 'POST', path: '/api/backup/register', status: 500 }] });
  // The second backup holds one file more, so the download of both shows in the folder.
  await writeFile(join(original, 'extra.log'), 'only in the second backup');
  const start = page.getByRole('button', { name: '立即备份' });
  await until(() => start.isEnabled(), 'the backup button free again');
  await start.click();
  const [queued] = await until(async () => {
    const items = await queuedRegistrations(page);
    return items.length === 1 && items;
  }, 'the second backup in the registration queue');
  // The refused registration has no recorded body; the first one is the one the service took.
  const { item: registered } = (await registrations(standIns))[0];

  await openDownloadPage(page);
  await row(page, queued.fileName).waitFor();
  await row(page, registered.fileName).waitFor();
  assert.equal(await row(page, queued.fileName).getByText('登记重试中，已上传文件可下载').count(), 1);
  assert.equal(await row(page, queued.fileName).getByRole('button', { name: '删除' }).count(), 0);
  assert.equal(await row(page, registered.fileName).getByRole('button', { name: '删除' }).count(), 1);
  assert.match(await page.getByLabel('云端文件', { exact: true }).first().innerText(), /2 个/);
  await waitForText(page, '全部下载 (2)');
  await screenFitsBothSizes(page, 'download-list');

  // The service takes registrations again: the next flush registers the waiting backup, and the
  // open list shows it registered without being opened again.
  await standIns.switches({ failRequests: [] });
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await until(async () => (await queuedRegistrations(page)).length === 0, 'the waiting backup registered');
  await row(page, queued.fileName).getByRole('button', { name: '删除' }).waitFor();
  assert.equal(await row(page, queued.fileName).getByText('登记重试中，已上传文件可下载').count(), 0);
  await waitForText(page, '全部下载 (2)');

  // "下载": the folder first, then the second factor, then the download into that folder.
  const single = await mkdtemp(join(tmpdir(), 'veltrin-e2e-download-one-'));
  await answerFolderDialog(page, single);
  await row(page, registered.fileName).getByRole('button', { name: '下载' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('下载验证', { exact: true }).waitFor();
  await dialog.getByText('下载云端文件需要短信验证').waitFor();
  assert.deepEqual(await page.evaluate(() => window.__folderDialogTitles), ['选择保存位置']);
  const stsBefore = (await requestsTo(standIns, 'POST', '/api/oss/sts')).length;
  await screenFitsBothSizes(page, 'download-challenge');
  await dialog.getByPlaceholder('请输入验证码').fill(await standIns.smsCode(PHONE));
  await dialog.getByRole('button', { name: '确认验证' }).click();
  await row(page, registered.fileName).getByText('已下载').waitFor();
  await assertRestored(single, original, Object.keys(FILES));
  const [sts] = (await requestsTo(standIns, 'POST', '/api/oss/sts')).slice(stsBefore);
  assert.match(sts.headers['x-challenge-token'], /\S/);
  assert.match(await page.getByLabel('已下载', { exact: true }).innerText(), /1 个/);
  // One row left to fetch: no "全部下载".
  assert.equal(await page.getByRole('button', { name: /^全部下载/ }).count(), 0);
  await screenFitsBothSizes(page, 'download-done');

  // A fresh page instance: "全部下载" with the cached second factor, no dialog, both backups.
  await page.locator('nav button', { hasText: '数据总览' }).click();
  await waitForDashboard(page);
  await openDownloadPage(page);
  const all = await mkdtemp(join(tmpdir(), 'veltrin-e2e-download-all-'));
  await answerFolderDialog(page, all);
  await page.getByRole('button', { name: '全部下载 (2)' }).click();
  await until(async () => (await badges(page).count()) === 2, 'both rows downloaded');
  assert.equal(await page.getByRole('dialog').count(), 0);
  await assertRestored(all, original, [...Object.keys(FILES), 'extra.log']);
  const downloadsSts = (await requestsTo(standIns, 'POST', '/api/oss/sts')).slice(stsBefore);
  assert.equal(downloadsSts.length, 2);
  assert.equal(downloadsSts[1].headers['x-challenge-token'], sts.headers['x-challenge-token']);

  // More records than one page of the service holds: every one is listed.
  const items = Array.from({ length: 54 }, (_, i) => ({
    fileName: `归档-${String(i).padStart(3, '0')}`,
    ossKey: `backups/seeded/${i}/`,
    fileSize: 1024 * (i + 1),
  }));
  items.push({ fileName: '已删除的归档', ossKey: 'backups/seeded/deleted/', status: 'deleted' });
  items.push({ fileName: '未完成的归档', ossKey: 'backups/seeded/partial/', status: 'uploading' });
  await standIns.control('POST', '/__dev/backups', { phone: PHONE, items });
  await page.getByRole('button', { name: '刷新' }).click();
  await row(page, '归档-053').waitFor();
  await row(page, '归档-000').waitFor();
  // 54 seeded, one not completed, the two real backups; the deleted record never shows.
  assert.match(await page.getByLabel('云端文件', { exact: true }).first().innerText(), /57 个/);
  assert.equal(await row(page, '已删除的归档').count(), 0);
  await row(page, '未完成的归档').getByText('部分完成，已上传文件可下载').waitFor();
  const pages = (await requestsTo(standIns, 'GET', '/api/backup/list'))
    .map((r) => new URL(r.target, standIns.backend).searchParams.get('page'))
    .filter((n) => n !== '1');
  assert.ok(pages.includes('2'), 'the second page was asked for');
  // The downloads of this page instance keep their badge across the reload.
  assert.equal(await badges(page).count(), 2);

  await page.getByPlaceholder('搜索文件名...').fill('归档-05');
  await until(async () => (await page.getByRole('row').count()) === 5, 'the four matches and the header');
  await page.getByRole('button', { name: '名称', exact: true }).click();
  const names = await page.getByRole('row').allInnerTexts();
  assert.deepEqual(
    names.slice(1).map((text) => text.split('\n')[0]),
    ['归档-050', '归档-051', '归档-052', '归档-053'],
  );
  await page.getByPlaceholder('搜索文件名...').fill('');
  await screenFitsBothSizes(page, 'download-long-list');
});

test('a refused deletion is told and asks again with a fresh code; the next one goes through', async (t) => {
  const phone = '13800000118';
  const name = '备份_20261206-080000-000-ffffffff';
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await standIns.switches({ failRequests: [] });
    await app.finish('download-delete-refused');
    await standIns.saveRequests('download-delete-refused');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await loginThroughPage(page, standIns, phone);
  await waitForDashboard(page);
  // No cached second factor: the deletion goes through the dialog.
  await page.evaluate(() => sessionStorage.clear());
  await standIns.control('POST', '/__dev/backups', {
    phone,
    items: [{ fileName: name, ossKey: `users/x/${name}/`, fileSize: 4096, partsTotal: 1 }],
  });
  await openDownloadPage(page);
  await row(page, name).waitFor();
  await standIns.switches({ failRequests: [{ method: 'DELETE', path: '/api/backup/*', error: '删除被拒绝', times: 2 }] });
  const sends = async () => (await requestsTo(standIns, 'POST', '/api/auth/challenge-send')).length;
  const verifies = async () => (await requestsTo(standIns, 'POST', '/api/auth/challenge-verify')).length;
  const deletes = async () =>
    (await standIns.requests()).filter((r) => r.method === 'DELETE' && r.path.startsWith('/api/backup/')).map((r) => r.status);

  const base = await sends();
  await row(page, name).getByRole('button', { name: '删除' }).click();
  await page.getByRole('dialog', { name: '删除云端备份' }).getByRole('button', { name: '删除', exact: true }).click();
  const challenge = page.getByRole('dialog', { name: '删除确认' });
  const code = challenge.getByPlaceholder('请输入验证码');
  const verifiedBefore = await verifies();
  const refusal = page.getByRole('alert').filter({ hasText: '删除被拒绝' });
  // Each round asks for two codes: the one of the dialog that comes back, which falls within the
  // service's minute between codes, and the one sent again once the countdown has run out.
  for (const round of [1, 2]) {
    await code.fill(await standIns.smsCode(phone));
    await challenge.getByRole('button', { name: '确认验证' }).click();
    await refusal.waitFor();
    // The dialog comes back fresh and asks for a new code; the spent one is never sent again.
    await until(async () => (await sends()) === base + 2 * round, `a new code asked for in round ${round}`);
    await until(async () => (await code.inputValue()) === '', 'an empty code field');
    assert.equal((await verifies()) - verifiedBefore, round);
    assert.deepEqual(await deletes(), Array(round).fill(500));
    if (round === 1) await screenFitsBothSizes(page, 'download-delete-refused');
    await resendChallengeCode(challenge, standIns);
  }
  await code.fill(await standIns.smsCode(phone));
  await challenge.getByRole('button', { name: '确认验证' }).click();
  await until(async () => (await row(page, name).count()) === 0, 'the row gone');
  assert.equal(await refusal.count(), 0);
  assert.equal(await challenge.count(), 0);
  assert.deepEqual(await deletes(), [500, 500, 200]);
  await screenFitsBothSizes(page, 'download-delete-done');
});
