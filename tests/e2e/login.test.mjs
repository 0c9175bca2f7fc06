// Logging in by SMS code through the real page: the first key of a new account and its escrow,
// logout, a session the service no longer accepts, a failed escrow, and the captcha in each of
// the stand-in's modes.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { App, freshHome, screenshot, until } from './lib/app.mjs';
import {
  DASHBOARD_HEADING,
  endlessMotion,
  enterLoginCode,
  invoker,
  loginThroughPage,
  requestLoginCode,
  requestsTo,
  storage,
  tryInvoke,
  waitForDashboard,
  waitForText,
  screenAtBothSizes,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

async function launch(t, name, home) {
  const app = await App.launch(home ?? (await freshHome()), [], standIns.env);
  t.after(async () => {
    await app.finish(name);
    await standIns.saveRequests(name);
  });
  return { app, page: await app.page() };
}

test('a new account logs in, gets its first key escrowed and reaches the dashboard; logout locks', async (t) => {
  await standIns.captcha('missing');
  const home = await freshHome();
  const { page } = await launch(t, 'login-new-account', home);
  const invoke = invoker(page);
  const phone = '13800000001';

  await page.getByPlaceholder('请输入手机号').waitFor();
  await screenAtBothSizes(page, 'login');
  await until(async () => (await endlessMotion(page)).length === 0, 'the login screen still');
  await requestLoginCode(page, phone);
  await waitForText(page, `验证码已发送至 ${phone}`);
  await screenAtBothSizes(page, 'login-code');
  await enterLoginCode(page, standIns, phone);
  await waitForDashboard(page);
  await waitForText(page, '0 B');
  await screenAtBothSizes(page, 'dashboard');
  // Nothing runs, so nothing on any main screen moves.
  for (const [item, heading] of [
    ['数据总览', DASHBOARD_HEADING],
    ['加密备份', '备份管理'],
    ['云端下载', '从云端存储下载加密备份文件'],
    ['应用配置', '应用配置和安全管理'],
  ]) {
    await page.locator('nav button', { hasText: item }).click();
    await waitForText(page, heading);
    // A list still loading shows its spinner until it has loaded.
    await until(async () => (await endlessMotion(page)).length === 0, `${item} at rest`);
  }

  // The escrow holds exactly this computer's key, in both forms.
  const account = await standIns.control('GET', `/__dev/accounts?phone=${phone}`);
  const escrow = await standIns.escrow(phone);
  assert.equal(await invoke('check_setup'), true);
  assert.equal(escrow.masterKey, await invoke('export_master_key_for_escrow', { ownerUserId: account.id }));
  assert.equal(escrow.wrappedMasterKey, await invoke('export_wrapped_key'));
  const [put] = await requestsTo(standIns, 'PUT', '/api/user/wrapped-key');
  assert.deepEqual(Object.keys(JSON.parse(put.body)).sort(), ['masterKey', 'wrappedMasterKey']);
  const stored = await storage(page);
  assert.equal(stored.phone, phone);
  assert.ok(stored.token);

  // The device-bound session signs every request it makes.
  const [profile] = await requestsTo(standIns, 'GET', '/api/user/profile');
  assert.ok(profile.headers['x-device-signature']);
  assert.equal(profile.status, 200);

  const sample = join(home.root, 'sample.txt');
  await writeFile(sample, 'figures');
  assert.equal((await tryInvoke(page, 'encrypt_file', { path: sample })).ok, true);

  await page.getByRole('button', { name: '退出登录' }).click();
  await page.getByPlaceholder('请输入手机号').waitFor();
  const left = await storage(page);
  assert.equal(left.token, undefined);
  assert.equal(left.phone, undefined);
  assert.equal((await tryInvoke(page, 'encrypt_file', { path: sample })).value.code, 'NOT_LOGGED_IN');
});

test('a session the service refuses with 401 returns to the login screen without its token', async (t) => {
  await standIns.captcha('missing');
  const { page } = await launch(t, 'login-session-refused');
  const phone = '13800000002';
  const count = async (path) => (await requestsTo(standIns, 'GET', path)).length;
  const [profiles, lists] = [await count('/api/user/profile'), await count('/api/backup/list')];
  await loginThroughPage(page, standIns, phone);
  await waitForDashboard(page);
  // The refusal must meet the reloaded page's request, not one the main screen still has open:
  // the session check's and the dashboard's, and the backup page's, which is built with it.
  await until(
    async () =>
      (await count('/api/user/profile')) === profiles + 3 && (await count('/api/backup/list')) === lists + 2,
    "the main screen's requests",
  );

  // Only the session check is refused: a request of the automatic retry's, made at any time
  // after the login, must not take the one refusal.
  await standIns.switches({
    failRequests: [{ method: 'GET', path: '/api/user/profile', status: 401, error: '未登录', times: 1 }],
  });
  t.after(() => standIns.switches({ failRequests: [] }));
  await page.reload();
  await page.getByPlaceholder('请输入手机号').waitFor();
  assert.equal((await storage(page)).token, undefined);
  // The key stays unlocked for running and scheduled backups.
  assert.equal(await invoker(page)('check_setup'), true);
});

test('a first key whose escrow upload fails is removed again and the error shows on login', async (t) => {
  await standIns.captcha('missing');
  const { page } = await launch(t, 'login-escrow-failed');
  const phone = '13800000003';
  await standIns.switches({ failRequests: [{ method: 'PUT', path: '/api/user/wrapped-key', status: 500, error: '托管服务暂不可用' }] });
  t.after(() => standIns.switches({ failRequests: [] }));
  await loginThroughPage(page, standIns, phone);
  await waitForText(page, '托管服务暂不可用', 'the escrow failure on the login screen');
  await screenshot(page, 'login-escrow-failed');
  assert.equal(await invoker(page)('check_setup'), false);
  assert.equal((await standIns.escrow(phone)).masterKey ?? null, null);
});

test('the captcha: solved, never ready, not found', async (t) => {
  const { page } = await launch(t, 'login-captcha');
  await page.clock.install();
  const sends = async () =>
    (await requestsTo(standIns, 'POST', '/api/auth/sms-send')).map((r) => JSON.parse(r.body));
  const before = (await sends()).length;

  // Solved: the code request carries the verification parameter.
  await standIns.captcha('solve');
  await page.getByPlaceholder('请输入手机号').fill('13800000004');
  await page.getByRole('button', { name: '获取验证码' }).click();
  await page.getByRole('button', { name: '完成验证' }).waitFor();
  await screenshot(page, 'login-captcha');
  await page.getByRole('button', { name: '完成验证' }).click();
  await page.getByPlaceholder('请输入验证码').waitFor();
  let sent = (await sends()).slice(before);
  assert.equal(sent.length, 1);
  assert.equal(typeof sent[0].captchaVerifyParam, 'string');
  assert.equal(sent[0].purpose, 'login');
  assert.match(sent[0].installationId, /^[0-9a-f]{64}$/);

  // The resend counts down from 60 to 1 second, one tick at a time (each tick arms the next).
  await waitForText(page, '60 秒后重新发送');
  for (let left = 59; left >= 1; --left) {
    await page.clock.fastForward(1_000);
    await waitForText(page, `${left} 秒后重新发送`);
  }
  await page.clock.fastForward(1_000);
  await waitForText(page, '重新发送验证码');

  // A script that never defines the SDK: after 8 s the code goes without a captcha.
  await standIns.captcha('silent');
  await page.reload();
  await page.getByPlaceholder('请输入手机号').fill('13800000005');
  await page.getByRole('button', { name: '获取验证码' }).click();
  // The 8 s start when the script has loaded, which the page's clock cannot see: move on in
  // steps until the code step shows.
  const codeField = page.getByPlaceholder('请输入验证码');
  for (let step = 0; step < 60 && !(await codeField.isVisible()); ++step) {
    await page.clock.fastForward(500);
  }
  await codeField.waitFor();
  sent = (await sends()).slice(before);
  assert.equal(sent.length, 2);
  assert.equal(sent[1].phone, '13800000005');
  assert.equal('captchaVerifyParam' in sent[1], false);

  // A script that cannot be loaded: the code goes at once without a captcha.
  await standIns.captcha('missing');
  await page.reload();
  await page.getByPlaceholder('请输入手机号').fill('13800000006');
  await page.getByRole('button', { name: '获取验证码' }).click();
  await page.getByPlaceholder('请输入验证码').waitFor();
  sent = (await sends()).slice(before);
  assert.equal(sent.length, 3);
  assert.equal('captchaVerifyParam' in sent[2], false);
});
