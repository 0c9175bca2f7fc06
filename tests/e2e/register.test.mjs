// Registration of an enterprise and a personal account through the real page, the success
// panel's stages while the first key is made, the welcome banner that follows, and a registration
// reached from a login whose key step failed.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { App, freshHome, screenshot } from './lib/app.mjs';
import { loginThroughPage, requestsTo, screenAtBothSizes, storage, waitForDashboard, waitForText } from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

async function openRegistration(t, name) {
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await app.finish(name);
    await standIns.saveRequests(name);
    await standIns.switches({ stallSeconds: 0 });
  });
  const page = await app.page();
  await page.getByRole('button', { name: '立即注册' }).click();
  await waitForText(page, '创建您的Veltrin账号');
  return page;
}

async function lastRegistration() {
  const [request] = (await requestsTo(standIns, 'POST', '/api/auth/register')).slice(-1);
  return JSON.parse(request.body);
}

test('an enterprise account registers, sees each stage while its key is made, then the welcome', async (t) => {
  const page = await openRegistration(t, 'register-enterprise');
  const phone = '13700000001';
  const send = page.getByRole('button', { name: '获取验证码' });
  await page.getByPlaceholder('请输入手机号').fill(phone);
  await page.getByPlaceholder('请输入昵称').fill('  小王  ');
  assert.equal(await send.isDisabled(), true, 'an enterprise needs its company name');
  await page.getByPlaceholder('请输入公司名称').fill('  维特林科技  ');
  await screenAtBothSizes(page, 'register');
  await send.click();

  await waitForText(page, `验证码已发送至 ${phone}`);
  await page.getByPlaceholder('请输入验证码').fill(await standIns.smsCode(phone));
  // A slow service keeps the success panel up long enough to read each of its stages.
  await standIns.switches({ stallSeconds: 2 });
  await page.getByRole('button', { name: '注册', exact: true }).click();
  await waitForText(page, '注册成功', 'the success panel');
  await waitForText(page, '正在初始化加密密钥…');
  await screenshot(page, 'register-success');
  await waitForText(page, '正在同步密钥到云端…');
  await standIns.switches({ stallSeconds: 0 });

  await waitForDashboard(page);
  await waitForText(page, '欢迎使用Veltrin，账号已就绪');
  await screenAtBothSizes(page, 'dashboard-welcome');
  const body = await lastRegistration();
  assert.equal(body.nickname, '小王');
  assert.equal(body.companyName, '维特林科技');
  assert.match(body.deviceSignature, /\S/);

  // Closing the banner forgets it for good.
  assert.equal((await storage(page)).justRegistered, '1');
  await page.getByRole('button', { name: '关闭' }).click();
  assert.equal((await storage(page)).justRegistered, undefined);
});

test('a personal account sends no company name', async (t) => {
  const page = await openRegistration(t, 'register-personal');
  const phone = '13700000002';
  await page.getByRole('radio', { name: '个人' }).click();
  assert.equal(await page.getByPlaceholder('请输入公司名称').count(), 0);
  await page.getByPlaceholder('请输入手机号').fill(phone);
  await page.getByPlaceholder('请输入昵称').fill('小李');
  await page.getByRole('button', { name: '获取验证码' }).click();
  await page.getByPlaceholder('请输入验证码').fill(await standIns.smsCode(phone));
  await page.getByRole('button', { name: '注册', exact: true }).click();
  await waitForDashboard(page);
  const body = await lastRegistration();
  assert.equal('companyName' in body, false);
  assert.equal(body.nickname, '小李');

  // A phone that has an account already is refused where the code was entered.
  await page.getByRole('button', { name: '退出登录' }).click();
  await page.getByRole('button', { name: '立即注册' }).click();
  await page.getByRole('radio', { name: '个人' }).click();
  await page.getByPlaceholder('请输入手机号').fill(phone);
  await page.getByPlaceholder('请输入昵称').fill('小李');
  await page.getByRole('button', { name: '获取验证码' }).click();
  await waitForText(page, '该手机号已注册');
});

test('after a login whose key step failed, "立即注册" opens the registration and a new account replaces the session', async (t) => {
  await standIns.captcha('missing');
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await standIns.switches({ failRequests: [] });
    await app.finish('register-after-failed-login');
    await standIns.saveRequests('register-after-failed-login');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await standIns.switches({ failRequests: [{ method: 'PUT', path: '/api/user/wrapped-key', status: 500, error: '托管服务暂不可用' }] });
  await loginThroughPage(page, standIns, '13700000003');
  await waitForText(page, '托管服务暂不可用', 'the key step failure on the login screen');
  const failedSession = (await storage(page)).token;
  assert.match(failedSession ?? '', /\S/, 'the session stays stored');

  // The failed step is not run again for that session: the form shows and stays.
  const profileReads = (await requestsTo(standIns, 'GET', '/api/user/profile')).length;
  await page.getByRole('button', { name: '立即注册' }).click();
  await waitForText(page, '创建您的Veltrin账号');
  await page.getByRole('radio', { name: '个人' }).click();
  const phone = '13700000004';
  await page.getByPlaceholder('请输入手机号').fill(phone);
  await page.getByPlaceholder('请输入昵称').fill('小张');
  assert.equal((await requestsTo(standIns, 'GET', '/api/user/profile')).length, profileReads);

  await standIns.switches({ failRequests: [] });
  await page.getByRole('button', { name: '获取验证码' }).click();
  await page.getByPlaceholder('请输入验证码').fill(await standIns.smsCode(phone));
  await page.getByRole('button', { name: '注册', exact: true }).click();
  await waitForDashboard(page);
  const kept = await storage(page);
  assert.equal(kept.phone, phone);
  assert.notEqual(kept.token, failedSession);
});
