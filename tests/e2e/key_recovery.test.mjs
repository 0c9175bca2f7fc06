// Another computer of an account takes the escrowed key over: at once with the login's second
// factor, through the key-sync screen and the SMS dialog without it, and not at all when the
// service refuses.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { test } from 'node:test';
import { App, freshHome, screenshot } from './lib/app.mjs';
import {
  invoker,
  loginThroughPage,
  requestsTo,
  sessionStore,
  waitForDashboard,
  waitForText,
  screenAtBothSizes,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

const PHONE = '13900000001';

let standIns;
let accountId;
withStandIns(async (started) => {
  standIns = started;
  await standIns.captcha('missing');
  // The first computer of the account sets the key up and escrows it.
  const first = await App.launch(await freshHome(), [], standIns.env);
  try {
    const page = await first.page();
    await loginThroughPage(page, standIns, PHONE);
    await waitForDashboard(page);
  } finally {
    await first.stop();
    await first.saveOutput('key-recovery-first-computer');
  }
  accountId = (await standIns.control('GET', `/__dev/accounts?phone=${PHONE}`)).id;
});

async function secondComputer(t, name) {
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await app.finish(name);
    await standIns.saveRequests(name);
    await standIns.switches({ loginChallenge: true, recoverRefused: false });
  });
  return app.page();
}

test('a login that carries a second factor takes the escrowed key over with no further SMS', async (t) => {
  const page = await secondComputer(t, 'key-recovery-at-once');
  const sendsBefore = (await requestsTo(standIns, 'POST', '/api/auth/challenge-send')).length;
  await loginThroughPage(page, standIns, PHONE);
  await waitForDashboard(page);

  const [recover] = (await requestsTo(standIns, 'POST', '/api/user/wrapped-key/recover')).slice(-1);
  assert.match(recover.headers['x-challenge-token'], /\S/);
  assert.equal(recover.status, 200);
  assert.equal((await requestsTo(standIns, 'POST', '/api/auth/challenge-send')).length, sendsBefore);
  assert.equal(
    await invoker(page)('export_master_key_for_escrow', { ownerUserId: accountId }),
    (await standIns.escrow(PHONE)).masterKey,
  );
  assert.equal((await sessionStore(page))['delete-challenge-session'], undefined);
});

test('without a second factor the key-sync screen recovers the key by SMS', async (t) => {
  await standIns.switches({ loginChallenge: false });
  const page = await secondComputer(t, 'key-recovery-by-sms');
  await loginThroughPage(page, standIns, PHONE);
  await waitForText(page, '同步加密密钥', 'the key-sync screen');
  await screenAtBothSizes(page, 'key-sync');

  await page.getByRole('button', { name: '忘记恢复密钥，使用手机验证码找回' }).click();
  await waitForText(page, '手机验证后将从后台托管密钥恢复旧加密密钥。历史备份仍可解密，请在可信设备上操作。');
  await page.getByRole('button', { name: '短信验证找回' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('找回加密密钥', { exact: true }).waitFor();
  await dialog.getByPlaceholder('请输入验证码').waitFor();
  await screenAtBothSizes(page, 'challenge-dialog');

  // A wrong code keeps the dialog open with the service's message.
  await dialog.getByPlaceholder('请输入验证码').fill('0000');
  await dialog.getByRole('button', { name: '确认验证' }).click();
  await dialog.getByText('验证码错误或已过期').waitFor();
  await dialog.getByPlaceholder('请输入验证码').fill(await standIns.smsCode(PHONE));
  await dialog.getByRole('button', { name: '确认验证' }).click();
  await waitForDashboard(page);
  assert.equal(
    await invoker(page)('export_master_key_for_escrow', { ownerUserId: accountId }),
    (await standIns.escrow(PHONE)).masterKey,
  );
});

test('a refused recovery of an account with a wrapped key leads to the key-sync screen', async (t) => {
  await standIns.switches({ recoverRefused: true });
  const page = await secondComputer(t, 'key-recovery-refused-wrapped');
  await loginThroughPage(page, standIns, PHONE);
  await waitForText(page, '同步加密密钥', 'the key-sync screen');
  assert.equal(await invoker(page)('check_setup'), false);
});

test('a refused recovery of an account with only an escrowed key shows the refusal on login', async (t) => {
  const phone = '13900000002';
  await standIns.control('POST', '/__dev/accounts', { phone, masterKey: randomBytes(32).toString('base64') });
  await standIns.switches({ recoverRefused: true });
  const page = await secondComputer(t, 'key-recovery-refused');
  await loginThroughPage(page, standIns, phone);
  // The stand-in's refusal, as the service worded it.
  await waitForText(page, '托管密钥暂时无法找回，请联系管理员', 'the refusal on the login screen');
  await page.getByPlaceholder('请输入手机号').waitFor();
  assert.equal(await invoker(page)('check_setup'), false);
});
