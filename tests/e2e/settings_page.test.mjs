// The settings page as a user meets it: the bound phone, this computer and another device with
// the revocation behind the SMS second factor, the notification settings, the default folder,
// the company record, and a phone change held back while a backup waits to be registered.
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, randomUUID, sign } from 'node:crypto';
import { test } from 'node:test';
import { App, freshHome, screenshot, until } from './lib/app.mjs';
import { loginThroughPage, requestsTo, screenFitsBothSizes, storage, visible, waitForDashboard, waitForText } from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

const HEARTBEAT = '/api/device/heartbeat';
const sha256 = (text) => createHash('sha256').update(text).digest('hex');

// Another computer of the account, signing as the native side does.
function otherComputer() {
  const { privateKey, publicKey } = generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const signed = (...lines) => sign(null, Buffer.from(lines.join('\n')), privateKey).toString('base64');
  return { publicKey: raw.toString('base64'), installationId: sha256(raw), signed };
}

async function loginElsewhere(device, phone) {
  await standIns.control('POST', '/api/auth/sms-send', { phone, purpose: 'login' });
  const code = await standIns.smsCode(phone);
  const stamp = String(Date.now());
  const reply = await standIns.control('POST', '/api/auth/sms-verify', {
    phone,
    code,
    installationId: device.installationId,
    devicePublicKey: device.publicKey,
    deviceTimestamp: stamp,
    deviceSignature: device.signed('veltrin-device-login-v1', phone, device.installationId, stamp),
  });
  return reply.token;
}

// A heartbeat that names the computer, so the list shows it with its installation.
async function heartbeatElsewhere(device, token, report) {
  const text = JSON.stringify({ installationId: device.installationId, devicePublicKey: device.publicKey, ...report });
  const stamp = String(Date.now());
  const nonce = randomUUID();
  const tokenHash = sha256(token);
  const headers = {
    'X-Device-Timestamp': stamp,
    'X-Device-Nonce': nonce,
    'X-Device-Signature': device.signed('veltrin-device-request-v1', 'POST', HEARTBEAT, tokenHash, stamp, nonce),
    'X-Backup-Client-Key': device.publicKey,
    'X-Backup-Client-Time': stamp,
    'X-Backup-Client-Nonce': nonce,
    'X-Backup-Client-Signature': device.signed('veltrin-backup-client-v1', 'POST', HEARTBEAT, tokenHash, stamp, nonce, sha256(text)),
  };
  const reply = await standIns.call('POST', HEARTBEAT, JSON.parse(text), token, headers);
  assert.equal(reply.success, true, reply.error);
}

async function openSettings(app, phone) {
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await loginThroughPage(page, standIns, phone);
  await waitForDashboard(page);
  await page.locator('nav button', { hasText: '应用配置' }).click();
  await waitForText(page, '应用配置和安全管理');
  await waitForText(page, phone, 'the bound phone');
  return page;
}

async function launch(t, name) {
  await standIns.captcha('missing');
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await standIns.switches({ failRequests: [] });
    await app.finish(name);
    await standIns.saveRequests(name);
  });
  return app;
}

// The code is read once the dialog shows its field, that is once its code was sent: the stand-in
// keeps showing the login code after it was used, so an earlier read would get that one.
async function enterChallengeCode(dialog, phone) {
  const field = dialog.getByPlaceholder('请输入验证码');
  await field.waitFor();
  await field.fill(await standIns.smsCode(phone));
}

const row = (page, title) => page.getByRole('button', { name: new RegExp(`^${title}`) });

test('this computer and another device are listed, and the other is revoked with an SMS code', async (t) => {
  const phone = '13800000061';
  const app = await launch(t, 'settings-devices');
  const page = await openSettings(app, phone);

  const laptop = otherComputer();
  const laptopToken = await loginElsewhere(laptop, phone);
  await heartbeatElsewhere(laptop, laptopToken, { deviceName: '笔记本', clientVersion: '0.1.42' });
  await page.getByRole('button', { name: '刷新设备状态' }).click();

  const devices = page.getByRole('region', { name: '我的设备' });
  const own = devices.getByRole('article').filter({ hasText: '（本机）' });
  const other = devices.getByRole('article', { name: '笔记本' });
  await other.waitFor();
  await own.first().waitFor();
  assert.equal(await own.count(), 1, 'one block of this computer');
  assert.equal(await own.getByRole('button', { name: '停用设备' }).count(), 0, 'this computer cannot be revoked');
  // This computer's own heartbeat names it, marked as this installation.
  await until(async () => /（本机）[\s\S]*（本机）\s*(在线 · 正常|在线 · 需关注|离线)/.test(await own.innerText()), "this computer's heartbeat");
  assert.match(await other.innerText(), new RegExp(`安装编号：${laptop.installationId.slice(0, 16)} · 版本 0\\.1\\.42`));
  assert.match(await other.innerText(), /最近心跳：\d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}/);
  await screenFitsBothSizes(page, 'settings-page');

  const account = await standIns.control('GET', `/__dev/accounts?phone=${phone}`);
  const laptopRecord = account.devices.find((d) => d.installationId === laptop.installationId);
  await other.getByRole('button', { name: '停用设备' }).click();
  const dialog = page.getByRole('dialog', { name: '停用设备' });
  await enterChallengeCode(dialog, phone);
  assert.match(await dialog.innerText(), new RegExp(`停用 笔记本（${laptopRecord.id.slice(0, 8)}）后该设备不能继续访问，文件保留。请验证手机号。`));
  await screenshot(page, 'settings-device-revoke-dialog');
  await dialog.getByRole('button', { name: '确认验证' }).click();
  await until(async () => (await dialog.count()) === 0, 'the dialog to close');
  await until(async () => (await other.innerText()).includes('已停用'), 'the revoked device');
  assert.equal(await other.getByRole('button', { name: '停用设备' }).count(), 0);

  const [revoke] = (await standIns.requests()).filter((r) => r.method === 'POST' && /^\/api\/device\/[^/]+\/revoke$/.test(r.path));
  assert.equal(revoke.status, 200);
  assert.ok(revoke.headers['x-challenge-token'], 'the revocation carries the challenge token');
  assert.equal(revoke.path, `/api/device/${encodeURIComponent(laptopRecord.id)}/revoke`);
});

test('notification settings, the default folder and the company record are kept', async (t) => {
  const phone = '13800000062';
  const app = await launch(t, 'settings-general');
  const page = await openSettings(app, phone);

  // Notifications: nothing stored yet, so the panel shows the defaults.
  await row(page, '通知设置').click();
  const panel = page.getByRole('region', { name: '备份失败通知' });
  await panel.waitFor();
  const everyFailure = panel.getByRole('switch', { name: '每次失败都通知' });
  assert.equal(await everyFailure.getAttribute('aria-checked'), 'true');
  assert.equal(await panel.getByLabel('连续失败次数阈值').count(), 0);
  await panel.getByRole('switch', { name: '启用邮件通知' }).click();
  const recipients = panel.getByLabel('收件人（逗号分隔，最多 5 个）');
  const save = panel.getByRole('button', { name: '保存设置' });

  // Refused with the reason, and nothing written.
  for (const [typed, reason] of [
    ['a@example.com, b@example, c@example.com', '邮箱地址格式不正确：b@example'],
    [Array.from({ length: 6 }, (_, i) => `u${i}@example.com`).join(','), '最多填写 5 个收件人邮箱'],
  ]) {
    await recipients.fill(typed);
    await save.click();
    await waitForText(page, reason);
  }
  await recipients.fill('ops@example.com,, admin@example.com');
  await panel.getByRole('switch', { name: '启用 Webhook' }).click();
  await panel.getByLabel('Webhook URL', { exact: true }).fill('http://hooks.example.com/notify');
  await save.click();
  await waitForText(page, 'Webhook URL 必须以 https:// 开头');
  assert.equal((await storage(page))['notification-config'], undefined);

  await panel.getByRole('switch', { name: '启用 Webhook' }).click();
  await everyFailure.click();
  await panel.getByLabel('连续失败次数阈值').fill('3');
  await screenFitsBothSizes(page, 'settings-notifications');
  await save.click();
  const saved = JSON.parse(await until(async () => (await storage(page))['notification-config'], 'the saved settings'));
  assert.deepEqual(
    { ...saved },
    {
      emailEnabled: true,
      emailRecipients: ['ops@example.com', 'admin@example.com'],
      smsEnabled: false,
      smsRecipients: [],
      webhookEnabled: false,
      webhookUrl: 'http://hooks.example.com/notify',
      notifyOnEveryFailure: false,
      notifyAfterConsecutiveFailures: 3,
      quietHoursEnabled: false,
    },
  );
  assert.equal(await recipients.inputValue(), 'ops@example.com, admin@example.com');

  // The test mail goes through the service; a refusal shows its message, the settings stay saved.
  const sendTest = panel.getByRole('button', { name: '发送测试邮件' });
  await standIns.switches({ failRequests: [{ method: 'POST', path: '/api/notify/backup-failure', status: 502, error: '邮件服务暂不可用', times: 1 }] });
  await recipients.fill('ops@example.com');
  await sendTest.click();
  await waitForText(page, '邮件服务暂不可用');
  assert.deepEqual(JSON.parse((await storage(page))['notification-config']).emailRecipients, ['ops@example.com']);
  await sendTest.click();
  await waitForText(page, '测试邮件已发送，请查收（含垃圾邮件箱）');
  const mails = (await standIns.control('GET', '/__dev/mail')).filter((m) => m.test === true);
  assert.deepEqual(mails.map(({ recipients: to, error, test: isTest }) => ({ to, error, isTest })), [
    { to: ['ops@example.com'], error: '测试邮件', isTest: true },
  ]);
  assert.equal(
    await panel.getByText('测试邮件已发送，请查收（含垃圾邮件箱）').evaluate((el) => getComputedStyle(el).color),
    'rgb(22, 163, 74)',
  );
  // Closing the panel drops it; opened again, it shows what was saved.
  await row(page, '通知设置').click();
  await row(page, '通知设置').click();
  assert.equal(await panel.getByLabel('连续失败次数阈值').inputValue(), '3');

  // The default folder, through the test build's folder dialog.
  const folder = '/home/user/Veltrin 下载';
  await page.evaluate((answer) => {
    window.__veltrinTestFolderDialog = ({ title }) => {
      window.__folderDialogTitle = title;
      return `  ${answer}  `;
    };
  }, folder);
  await row(page, '默认存储路径').click();
  await waitForText(page, folder, 'the chosen folder');
  assert.equal(await page.evaluate(() => window.__folderDialogTitle), '选择默认存储路径');
  assert.equal((await storage(page))['default-storage-path'], folder);
  assert.match(await row(page, '默认存储路径').innerText(), /已设置/);
  await row(page, '清除默认路径').scrollIntoViewIfNeeded();
  await screenshot(page, 'settings-folder-set');
  await page.evaluate(() => {
    window.__veltrinTestFolderDialog = () => null;
  });
  await row(page, '默认存储路径').click();
  assert.equal((await storage(page))['default-storage-path'], folder, 'a cancel changes nothing');
  await row(page, '清除默认路径').click();
  await waitForText(page, '下载和恢复文件默认保存位置');
  assert.equal((await storage(page))['default-storage-path'], undefined);
  assert.equal(await row(page, '清除默认路径').count(), 0);

  // The company record: the address is required, spaces are not enough.
  await row(page, '公司信息').click();
  const dialog = page.getByRole('dialog', { name: '公司信息' });
  await dialog.waitFor();
  const company = {
    公司名称: '杭州示例科技有限公司',
    联系人: '王工',
    联系电话: '0571-88886666',
    所属行业: '制造业',
    公司地址: '   ',
  };
  for (const [label, text] of Object.entries(company)) await dialog.getByLabel(label, { exact: true }).fill(text);
  const saveCompany = dialog.getByRole('button', { name: '保存公司信息' });
  assert.equal(await saveCompany.isDisabled(), true);
  await dialog.getByLabel('公司地址', { exact: true }).fill('浙江省杭州市西湖区文三路 1 号');
  await screenFitsBothSizes(page, 'settings-company');
  await saveCompany.click();
  await dialog.getByRole('button', { name: '已保存' }).waitFor();
  const [patch] = await requestsTo(standIns, 'PATCH', '/api/user/profile');
  assert.deepEqual(JSON.parse(patch.body).company, {
    companyName: '杭州示例科技有限公司',
    unifiedSocialCreditCode: '',
    contactName: '王工',
    contactPhone: '0571-88886666',
    email: '',
    address: '浙江省杭州市西湖区文三路 1 号',
    industry: '制造业',
  });
  await dialog.getByRole('button', { name: '关闭' }).click();
  assert.match(await row(page, '公司信息').innerText(), /杭州示例科技有限公司[\s\S]*已绑定/);
  assert.equal((await standIns.control('GET', `/__dev/accounts?phone=${phone}`)).company.address, '浙江省杭州市西湖区文三路 1 号');

  // The update row checks on a click, offers a newer client and lets it be put aside.
  await standIns.control('POST', '/__dev/update-offer', {
    version: '0.2.0',
    downloadUrl: 'https://downloads.example.com/veltrin-0.2.0.exe',
    notes: '修复若干问题',
    mandatory: false,
  });
  await row(page, '(检查更新|已是最新版本)').click();
  await waitForText(page, '新版本 v0.2.0 可用');
  const offer = page.getByRole('region', { name: '新版本' });
  assert.match(await offer.innerText(), /v0\.2\.0 可用[\s\S]*修复若干问题[\s\S]*下载更新[\s\S]*稍后提醒/);
  await row(page, '关于Veltrin').click();
  const about = page.getByRole('region', { name: '关于Veltrin' });
  assert.match(await about.innerText(), /Veltrin · v0\.1\.43[\s\S]*加密算法\s*AES-256-GCM[\s\S]*运行框架\s*Qt 6/);
  await about.scrollIntoViewIfNeeded();
  await screenFitsBothSizes(page, 'settings-about');
  await offer.getByRole('button', { name: '稍后提醒' }).click();
  assert.equal(await offer.count(), 0);
  await standIns.control('POST', '/__dev/update-offer', null);
  await row(page, '检查更新').click();
  await waitForText(page, '无需更新，当前已是最新');
  assert.match(await row(page, '已是最新版本').innerText(), /最新/);
});

test('a test mail to a corrected address clears the refusal of the address it replaced', async (t) => {
  const app = await launch(t, 'settings-mail-corrected');
  const page = await openSettings(app, '13800000065');
  await row(page, '通知设置').click();
  const panel = page.getByRole('region', { name: '备份失败通知' });
  await panel.getByRole('switch', { name: '启用邮件通知' }).click();
  const recipients = panel.getByLabel('收件人（逗号分隔，最多 5 个）');
  await recipients.fill('ops@example');
  await panel.getByRole('button', { name: '保存设置' }).click();
  await waitForText(page, '邮箱地址格式不正确：ops@example');

  await recipients.fill('ops@example.com');
  await panel.getByRole('button', { name: '发送测试邮件' }).click();
  await waitForText(page, '测试邮件已发送，请查收（含垃圾邮件箱）');
  assert.equal(await visible(page, '邮箱地址格式不正确：ops@example'), false);
  assert.deepEqual(JSON.parse((await storage(page))['notification-config']).emailRecipients, ['ops@example.com']);
  await screenshot(page, 'settings-mail-corrected');
});

test('a phone change is refused while a backup waits to be registered', async (t) => {
  const phone = '13800000063';
  const app = await launch(t, 'settings-phone-queue');
  const page = await openSettings(app, phone);

  // A finished backup the service could not register yet waits in this login's queue.
  await standIns.switches({ failRequests: [{ method: 'POST', path: '/api/backup/register', status: 503 }] });
  await page.evaluate(() => {
    const claims = JSON.parse(atob(localStorage.getItem('token').split('.')[1].replace(/-/g, '+').replace(/_/g, '/')));
    const key = `veltrin:backup-registration-queue:user:${encodeURIComponent(claims.userId)}:${encodeURIComponent(claims.deviceId)}`;
    const item = {
      id: 'queued-1',
      fileName: '备份_20260101-000000-000-00000000',
      ossKey: `backups/devices/${claims.deviceId}/备份_20260101-000000-000-00000000/`,
      fileSize: 1024,
      checksumSha256: '0'.repeat(64),
      partsTotal: 1,
      complete: true,
      ownerPhone: localStorage.getItem('phone'),
      ownerUserId: claims.userId,
      deviceId: claims.deviceId,
      attempts: 0,
    };
    localStorage.setItem(key, JSON.stringify([item]));
  });
  const challengesBefore = (await requestsTo(standIns, 'POST', '/api/auth/challenge-send')).length;
  await page.getByRole('button', { name: '更换手机号' }).click();
  await waitForText(page, '有备份等待登记，请完成同步后再更换手机号');
  assert.equal(await page.getByRole('dialog').count(), 0, 'no verification opens');
  assert.equal((await requestsTo(standIns, 'POST', '/api/auth/challenge-send')).length, challengesBefore);
  assert.equal(await visible(page, '验证原手机号'), false);

  // With the queue empty the change goes through: the bound phone verified, then the new one.
  await page.evaluate(() => {
    for (const key of Object.keys(localStorage)) if (key.startsWith('veltrin:backup-registration-queue')) localStorage.removeItem(key);
  });
  await page.getByRole('button', { name: '更换手机号' }).click();
  const verify = page.getByRole('dialog', { name: '验证原手机号' });
  await enterChallengeCode(verify, phone);
  assert.match(await verify.innerText(), new RegExp(`原手机号：${phone}`));
  await verify.getByRole('button', { name: '确认验证' }).click();
  const change = page.getByRole('dialog', { name: '绑定新手机号' });
  await change.waitFor();
  const newPhoneField = change.getByLabel('新手机号', { exact: true });
  const send = change.getByRole('button', { name: '发送验证码' });
  for (const typed of ['12912345678', '1391234567', phone]) {
    await newPhoneField.fill(typed);
    assert.equal(await send.isDisabled(), true, `no code for ${typed}`);
  }
  const newPhone = '13900000063';
  await newPhoneField.fill('abc');
  assert.equal(await newPhoneField.inputValue(), '', 'letters vanish');
  await newPhoneField.fill(newPhone);
  await send.click();
  await until(async () => /^\d+ 秒$/.test(await change.getByRole('button', { name: /秒$/ }).innerText()), 'the countdown');
  assert.equal(await newPhoneField.isDisabled(), true, 'the number is locked while the countdown runs');
  const confirm = change.getByRole('button', { name: '确认更换' });
  const codeField = change.getByLabel('新手机号验证码');
  const code = await standIns.smsCode(newPhone);
  await codeField.fill(code.slice(0, 3));
  assert.equal(await confirm.isDisabled(), true, 'three digits are not enough');
  await codeField.fill(code);
  await screenFitsBothSizes(page, 'settings-phone-change');
  await confirm.click();

  // The page starts again under the new session.
  // The reload replaces the page's context, so a read may fail while it happens.
  await until(async () => (await storage(page).catch(() => ({}))).phone === newPhone, 'the new phone stored');
  await waitForDashboard(page);
  const [confirmed] = await requestsTo(standIns, 'POST', '/api/user/phone/confirm');
  assert.ok(confirmed.headers['x-challenge-token']);
  assert.equal((await storage(page)).token !== undefined, true);
  assert.equal((await standIns.control('GET', `/__dev/accounts?phone=${newPhone}`)).phone, newPhone);
  await page.locator('nav button', { hasText: '应用配置' }).click();
  await waitForText(page, newPhone, 'the new bound phone');
});

test('a phone change the service refuses starts again at the bound phone', async (t) => {
  const phone = '13800000064';
  const app = await launch(t, 'settings-phone-refused');
  const page = await openSettings(app, phone);
  await standIns.switches({ phoneChangeRefused: true });
  t.after(() => standIns.switches({ phoneChangeRefused: false }));

  await page.getByRole('button', { name: '更换手机号' }).click();
  const verify = page.getByRole('dialog', { name: '验证原手机号' });
  await enterChallengeCode(verify, phone);
  await verify.getByRole('button', { name: '确认验证' }).click();
  const change = page.getByRole('dialog', { name: '绑定新手机号' });
  await change.getByLabel('新手机号', { exact: true }).fill('13900000064');
  await change.getByRole('button', { name: '发送验证码' }).click();
  await until(async () => (await change.count()) === 0, 'the dialog to close');
  await waitForText(page, '当前账户暂不允许更换手机号');

  // The next attempt verifies the bound phone again.
  await page.getByRole('button', { name: '更换手机号' }).click();
  await verify.waitFor();
  await verify.getByRole('button', { name: '关闭' }).click();
  assert.equal(await page.getByRole('dialog').count(), 0);
});
