// Manual file backups while the services go away in the middle: the window says at once that
// uploads fail and why, the run ends failed on its own, a cancel says what it did, and what went
// up is recorded as what it is and the rest sent later, nothing twice.
import assert from 'node:assert/strict';
import { opendir } from 'node:fs/promises';
import { test } from 'node:test';
import { notifications, screenshot, until } from './lib/app.mjs';
import {
  addBackupFolder,
  launchOnBackupPage,
  registrations,
  screenAtBothSizes,
  visible,
  waitForDashboard,
  waitForText,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

const UPLOADS = { method: 'POST', path: '/api/oss/upload' };
const REGISTER = { method: 'POST', path: '/api/backup/register' };
const RETRYING = '无法连接备份服务或存储服务，正在重试';
const STOPPED = '无法连接备份服务或存储服务，备份已中止';
// The native side's waits shrunk twenty times: an upload request the service holds times out in
// 6 s instead of 2 min.
const SCALED = { VELTRIN_TIMEOUT_SCALE: '0.05' };

// More files than a run keeps in flight at once, so that the outage lands with files still to go.
const FILES = 40;

function folderOf(count) {
  return Object.fromEntries(Array.from({ length: count }, (_, i) => [`f${String(i).padStart(2, '0')}.bin`, 256 * 1024]));
}

async function backupPage(t, name, phone, env = SCALED) {
  const { page } = await launchOnBackupPage(t, standIns, name, phone, {
    env,
    reset: async () => {
      if (standIns.child.exitCode !== null) return;
      await standIns.switches({ unreachable: false, stallRequests: [], dropRequests: [] });
      await standIns.control('POST', '/__dev/storage/faults', {});
      await standIns.saveRequests(name);
    },
  });
  return page;
}

// How many files the progress card counts as uploaded; null while it shows none.
async function filesUp(page) {
  const card = page.getByRole('region', { name: '备份进度' });
  if ((await card.count()) === 0) return null;
  const counted = (await card.innerText().catch(() => '')).match(/文件: (\d+)\//);
  return counted ? Number(counted[1]) : null;
}

// The storage holds its answers to every file of `folder` after the first `files`, so that the
// outage lands while files are still to go, however fast or slow the machine; `releaseHeld` lets
// them go once the outage is in place. The run takes the files in the order the folder lists
// them, as opendir does (readdir sorts them).
async function startAndWaitFor(page, folder, files) {
  const listed = [];
  for await (const entry of await opendir(folder)) listed.push(entry.name);
  const later = listed.slice(files).map((name) => `*/${name}.enc`);
  await standIns.control('POST', '/__dev/storage/faults', { hold: true, path: later });
  await page.getByRole('button', { name: '立即备份' }).click();
  await until(async () => (await filesUp(page)) >= files, `${files} files up`);
}

function releaseHeld() {
  return standIns.control('POST', '/__dev/storage/faults', {});
}

function messageBar(page, text) {
  return page.getByRole('alert').filter({ hasText: text });
}

// The network is back as far as the page can tell: its queue and its retry go at once.
function networkBack(page) {
  return page.evaluate(() => window.dispatchEvent(new Event('online')));
}

// Successful part PUTs per object and part: none may have gone twice.
async function partsSentTwice() {
  const seen = new Map();
  for (const r of await standIns.control('GET', '/__dev/storage/requests')) {
    if (r.method !== 'PUT' || r.status !== 200) continue;
    const part = `${r.path}?${r.query.match(/partNumber=\d+/)?.[0]}`;
    seen.set(part, (seen.get(part) ?? 0) + 1);
  }
  return [...seen].filter(([, n]) => n > 1).map(([part]) => part);
}

test('services that stop answering mid-backup: told at once, the run ends failed, the rest goes up later', async (t) => {
  const page = await backupPage(t, 'backup-outage-drop', '13800000061');
  const folder = await addBackupFolder(page, folderOf(FILES));
  const startedWith = (await registrations(standIns)).length;
  await startAndWaitFor(page, folder, 3);

  // First the uploads go unanswered, each waiting out its time.
  await standIns.switches({ stallRequests: [{ ...UPLOADS, seconds: 600 }] });
  await releaseHeld();
  await page.getByText(RETRYING, { exact: true }).first().waitFor({ timeout: 60_000 });
  const card = page.getByRole('region', { name: '备份进度' });
  assert.match(await card.innerText(), /最近一次失败：.*HTTP request failed/);
  await screenAtBothSizes(page, 'backup-outage-retrying');

  // Elsewhere too: the toast, the sidebar and the overview.
  await page.locator('nav button', { hasText: '数据总览' }).click();
  await waitForDashboard(page);
  await waitForText(page, '备份上传受阻', 'the toast');
  const retrying = page.getByText(RETRYING, { exact: true }).filter({ visible: true });
  assert.equal(await retrying.count(), 3, 'sidebar, overview and toast');
  assert.equal(await visible(page, '系统正常'), false);
  assert.equal(await visible(page, '安全运行中'), false);
  await screenshot(page, 'backup-outage-dashboard');

  // Then every connection is dropped: two files that meet no answer end the run.
  await standIns.switches({ unreachable: true });
  await page.locator('nav button', { hasText: '加密备份' }).click();
  const ended = messageBar(page, STOPPED);
  await ended.waitFor({ timeout: 120_000 });
  const text = await ended.innerText();
  assert.match(text, new RegExp(`已上传 (\\d+)/${FILES} 个文件）。未上传的 \\d+ 个文件将在下次备份或自动重试时继续上传`));
  assert.match(text, /已上传的 \d+ 个文件的备份记录未能写入服务端，将自动重试/);
  assert.doesNotMatch(text, /备份已上传/);
  await waitForText(page, '最近一次备份未成功', 'the sidebar');
  await screenAtBothSizes(page, 'backup-outage-stopped');
  const shown = await until(async () => {
    const failed = (await notifications()).filter((n) => n.summary === '备份失败');
    return failed.length > 0 && failed;
  }, 'the failure notification');
  assert.match(shown[0].body, new RegExp(`^${STOPPED}`));

  // Back: the partial record goes in, and the retry sends the rest, nothing twice.
  await standIns.switches({ unreachable: false, stallRequests: [] });
  await standIns.control('POST', '/__dev/storage/faults', {});
  await networkBack(page);
  const done = await until(async () => {
    const seen = (await registrations(standIns)).slice(startedWith).filter((r) => r.status === 200);
    return seen.some((r) => r.item.complete) && seen;
  }, 'the retried backup registered complete');
  const partial = done.find((r) => !r.item.complete);
  const complete = done.find((r) => r.item.complete);
  assert.equal(complete.item.partsTotal, FILES);
  if (partial) {
    assert.equal(partial.item.ossKey, complete.item.ossKey);
    assert.ok(partial.item.partsTotal < FILES);
  }
  assert.deepEqual(await partsSentTwice(), []);
  await waitForText(page, `${FILES} 个文件`, 'the completed record');
  await screenshot(page, 'backup-outage-recovered');
});

test('a cancel during the outage says it was cancelled and how many files went up; the record holds those', async (t) => {
  const page = await backupPage(t, 'backup-outage-cancel', '13800000062');
  const folder = await addBackupFolder(page, folderOf(FILES));
  const startedWith = (await registrations(standIns)).length;
  await startAndWaitFor(page, folder, 3);
  // The uploads go unanswered and so does the page's registration.
  await standIns.switches({ stallRequests: [{ ...UPLOADS, seconds: 600 }], dropRequests: [REGISTER] });
  await releaseHeld();
  await page.getByText(RETRYING, { exact: true }).first().waitFor({ timeout: 60_000 });
  await page.getByRole('button', { name: '取消备份' }).click();

  const cancelled = messageBar(page, '备份已取消（已上传 ');
  await cancelled.waitFor({ timeout: 120_000 });
  const text = await cancelled.innerText();
  const [, sent] = text.match(new RegExp(`备份已取消（已上传 (\\d+)/${FILES} 个文件）；已上传的 \\1 个文件的备份记录未能写入服务端，将自动重试`));
  assert.doesNotMatch(text, /备份已上传/);
  await waitForText(page, `${sent} 个文件（登记重试中）`, 'the pending record');
  await screenAtBothSizes(page, 'backup-outage-cancelled');

  // Back: the record is the partial backup of the files that went up.
  await standIns.switches({ stallRequests: [], dropRequests: [] });
  await standIns.control('POST', '/__dev/storage/faults', {});
  await networkBack(page);
  const [registered] = await until(async () => {
    const seen = (await registrations(standIns)).slice(startedWith).filter((r) => r.status === 200);
    return seen.length > 0 && seen;
  }, 'the partial registration');
  assert.equal(registered.item.complete, false);
  assert.equal(registered.item.partsTotal, Number(sent));
  assert.equal(registered.item.fileSize, Number(sent) * 256 * 1024, 'the bytes of those files alone');
  await waitForText(page, `${sent} 个文件（部分完成）`, 'the partial record');
  await screenshot(page, 'backup-outage-cancelled-recorded');
});

// Last: the stand-ins do not come back.
test('stand-ins stopped mid-backup: the run ends failed within its attempts, saying why', async (t) => {
  const page = await backupPage(t, 'backup-outage-stopped', '13800000063', {});
  // Enough files that the several in flight at once are still far from the end at the stop.
  await startAndWaitFor(page, await addBackupFolder(page, folderOf(60)), 2);
  await standIns.stop();
  const ended = messageBar(page, STOPPED);
  await ended.waitFor({ timeout: 120_000 });
  assert.match(await ended.innerText(), /已上传 \d+\/60 个文件/);
  await waitForText(page, '最近一次备份未成功', 'the sidebar');
  await waitForText(page, '立即备份', 'the start button again');
  await screenshot(page, 'backup-outage-services-stopped');
});
