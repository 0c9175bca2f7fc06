// The update banner of the main screen: an offer of a newer client shows a few seconds after
// entering, "忽略" puts it away until the next two-hourly check, which brings it back; a mandatory
// offer cannot be put away; a second-factor dialog covers the card.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { App, freshHome, screenshot, until } from './lib/app.mjs';
import { loginThroughPage, requestsTo, waitForDashboard, waitForText } from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

const HOUR = 3_600_000;
const OFFER = { version: '9.1.0', downloadUrl: 'https://downloads.example.com/veltrin-9.1.0.exe', notes: '修复若干问题' };

let standIns;
withStandIns(async (started) => {
  standIns = started;
  await standIns.captcha('missing');
});

const checks = async () => (await requestsTo(standIns, 'GET', '/api/app/update-check')).length;

// The banner fades in on a timer, which the test's clock only runs when told; a screenshot before
// that would show it transparent.
async function faded(page, banner) {
  await page.clock.runFor(1_000);
  await until(async () => (await banner.evaluate((el) => getComputedStyle(el).opacity)) === '1', 'the banner shown');
}

test('a newer version is offered, put away until the next check, and offered again; a mandatory one stays', async (t) => {
  await standIns.control('POST', '/__dev/update-offer', { ...OFFER, mandatory: false });
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await app.finish('update-banner');
    await standIns.saveRequests('update-banner');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await page.clock.install();
  await loginThroughPage(page, standIns, '13800000121');
  await waitForDashboard(page);

  const banner = page.getByRole('dialog', { name: '客户端更新' });
  await page.clock.fastForward(3_000);
  await banner.waitFor();
  assert.match(await banner.innerText(), /v9\.1\.0 可用[\s\S]*修复若干问题/);
  await faded(page, banner);
  await screenshot(page, 'update-banner');

  // A second-factor dialog stands above the banner: its backdrop covers the card, so a press on
  // "立即更新" lands on the backdrop. Here, while the page's clock is still near the service's,
  // which checks the time of signed requests.
  await page.locator('nav button', { hasText: '应用配置' }).click();
  await waitForText(page, '13800000121', 'the bound phone');
  await page.getByRole('button', { name: '更换手机号' }).click();
  const challenge = page.getByRole('dialog', { name: '验证原手机号' });
  await challenge.getByPlaceholder('请输入验证码').waitFor();
  const update = await banner.getByRole('button', { name: '立即更新' }).boundingBox();
  const pressed = await page.evaluate(
    ({ x, y }) => {
      const hit = document.elementFromPoint(x, y);
      return { inBanner: hit?.closest('[aria-label="客户端更新"]') != null, role: hit?.getAttribute('role') ?? null };
    },
    { x: update.x + update.width / 2, y: update.y + update.height / 2 },
  );
  assert.deepEqual(pressed, { inBanner: false, role: 'presentation' });
  await screenshot(page, 'update-banner-under-challenge');
  await challenge.getByRole('button', { name: '关闭' }).click();
  await page.locator('nav button', { hasText: '数据总览' }).click();
  await waitForDashboard(page);

  await banner.getByRole('button', { name: '忽略' }).click();
  await until(async () => (await banner.count()) === 0, 'the banner put away');
  // An hour on, still away; the check two hours after the first offers it again.
  await page.clock.fastForward(HOUR);
  assert.equal(await banner.count(), 0);
  const before = await checks();
  await page.clock.fastForward(HOUR + 5_000);
  await until(async () => (await checks()) > before, 'the next two-hourly check');
  await banner.waitFor();

  // A mandatory offer has neither "忽略" nor the close button.
  await standIns.control('POST', '/__dev/update-offer', { ...OFFER, version: '9.2.0', mandatory: true });
  const seen = await checks();
  await page.clock.fastForward(2 * HOUR);
  await until(async () => (await checks()) > seen, 'the next check');
  await until(async () => /v9\.2\.0 可用/.test(await banner.innerText()), 'the mandatory offer');
  assert.equal(await banner.getByRole('button', { name: '忽略' }).count(), 0);
  assert.equal(await banner.getByRole('button', { name: '关闭' }).count(), 0);
  await faded(page, banner);
  await screenshot(page, 'update-banner-mandatory');
});
