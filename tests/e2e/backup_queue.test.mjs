// The registration queue: a backup finished while the service refuses registrations waits in the
// queue through a restart and is registered once the service is back; on a computer shared by
// two accounts, each account registers only its own waiting items.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { App, freshHome, until } from './lib/app.mjs';
import {
  addBackupFolder,
  loginThroughPage,
  openBackupPage,
  registrations,
  storage,
  waitForDashboard,
  waitForText,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

const REGISTER = { method: 'POST', path: '/api/backup/register' };
const SERVICE_DOWN = { failRequests: [{ ...REGISTER, status: 503, error: '服务维护中' }] };

// The queued items of every account on this computer.
async function queued(page) {
  const kept = await storage(page);
  return Object.entries(kept)
    .filter(([key]) => key.startsWith('veltrin:backup-registration-queue'))
    .flatMap(([, text]) => JSON.parse(text));
}

async function launch(t, home, name) {
  const app = await App.launch(home, [], standIns.env);
  t.after(async () => {
    await standIns.switches({ failRequests: [] });
    await app.finish(name);
    await standIns.saveRequests(name);
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  return { app, page };
}

// A backup of a new folder that finishes while the service refuses its registration.
// The folders stay in the computer's configuration, so each run's file has a name of its own.
async function backupWhileServiceDown(page, fileName) {
  await openBackupPage(page);
  await addBackupFolder(page, { [fileName]: 4096 });
  await standIns.switches(SERVICE_DOWN);
  const known = new Set((await queued(page)).map((i) => i.id));
  const tried = (await registrations(standIns)).length;
  await page.getByRole('button', { name: '立即备份' }).click();
  await until(async () => (await registrations(standIns)).length > tried, 'a refused registration');
  await waitForText(page, '立即备份', 'the run finished');
  return until(async () => (await queued(page)).find((i) => !known.has(i.id)), 'the item queued');
}

// The active page outlives a logout, so a new login may land on any page.
const mainScreen = (page) => page.getByRole('button', { name: '退出登录' }).waitFor({ timeout: 60_000 });

const registeredOk = async (ossKey) =>
  (await registrations(standIns)).filter((r) => r.status === 200 && r.item.ossKey === ossKey);

test('a queued registration survives a restart while the service is down and goes when it returns', async (t) => {
  await standIns.captcha('missing');
  const home = await freshHome();
  const first = await launch(t, home, 'backup-queue-first');
  await loginThroughPage(first.page, standIns, '13800000071');
  await waitForDashboard(first.page);
  const item = await backupWhileServiceDown(first.page, 'a.txt');
  assert.equal(item.complete, true);
  await first.app.quitFromTray();

  // Still down after the restart: the flush on entry fails and the item stays.
  const refusedBefore = (await registrations(standIns)).length;
  const second = await launch(t, home, 'backup-queue-second');
  await waitForDashboard(second.page);
  await until(async () => (await registrations(standIns)).length > refusedBefore, 'the flush on entry');
  assert.equal((await queued(second.page)).length, 1);
  assert.equal((await registeredOk(item.ossKey)).length, 0);

  // The service is back; a returning network flushes at once, and the overview on the screen
  // counts the backup without being opened again.
  const overview = second.page.locator('p', { hasText: '已保护' });
  assert.match(await overview.innerText(), /已保护 0 个文件/);
  await standIns.switches({ failRequests: [] });
  await second.page.evaluate(() => window.dispatchEvent(new Event('online')));
  await until(async () => (await registeredOk(item.ossKey)).length === 1, 'the item registered');
  await until(async () => (await queued(second.page)).length === 0, 'the queue emptied');
  await until(async () => /已保护 1 个文件/.test(await overview.innerText()), 'the overview counting the backup');
  const [registered] = await registeredOk(item.ossKey);
  assert.equal(registered.item.fileName, item.fileName);
  assert.equal(registered.item.complete, true);
  await openBackupPage(second.page);
  await waitForText(second.page, item.fileName, 'the record listed');
});

test("two accounts on one computer: each registers only its own waiting items", async (t) => {
  await standIns.captcha('missing');
  const { page } = await launch(t, await freshHome(), 'backup-queue-accounts');
  const token = () => page.evaluate(() => localStorage.getItem('token'));
  const [alice, bob] = ['13800000072', '13800000073'];
  await loginThroughPage(page, standIns, alice);
  await waitForDashboard(page);
  const aliceItem = await backupWhileServiceDown(page, 'alice.txt');
  await page.getByRole('button', { name: '退出登录' }).click();

  await loginThroughPage(page, standIns, bob);
  await mainScreen(page);
  const bobItem = await backupWhileServiceDown(page, 'bob.txt');
  assert.equal((await queued(page)).length, 2);

  // The service is back: Bob's flush sends his item, and Alice's stays.
  await standIns.switches({ failRequests: [] });
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  const [bobs] = await until(async () => {
    const ok = await registeredOk(bobItem.ossKey);
    return ok.length === 1 && ok;
  }, "Bob's item registered");
  assert.equal(bobs.headers.authorization, `Bearer ${await token()}`);
  // The queue is written once the flush has also marked the backup complete.
  const waiting = async () => (await queued(page)).map((i) => i.ossKey);
  await until(async () => (await waiting()).length === 1, "Bob's item out of the queue");
  assert.deepEqual(await waiting(), [aliceItem.ossKey]);
  assert.equal((await registeredOk(aliceItem.ossKey)).length, 0);
  await page.getByRole('button', { name: '退出登录' }).click();

  await loginThroughPage(page, standIns, alice);
  await mainScreen(page);
  const [alices] = await until(async () => {
    const ok = await registeredOk(aliceItem.ossKey);
    return ok.length === 1 && ok;
  }, "Alice's item registered");
  assert.equal(alices.headers.authorization, `Bearer ${await token()}`);
  await until(async () => (await queued(page)).length === 0, 'the queue emptied');
});
