// A file whose path makes an object key longer than the storage takes (1023 bytes): that file
// alone fails, before anything of it is sent, with "文件路径过长…"; the rest goes up. The error
// shows in three lines, its path cut in the middle so that the reason shows, the whole behind
// "展开", at the window's smallest size too.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { App, freshHome, screenshot, until } from './lib/app.mjs';
import {
  backupMessageBar,
  chooseBackupFolder,
  loginThroughPage,
  openBackupPage,
  registrations,
  requestsTo,
  screenFitsBothSizes,
  waitForDashboard,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

let standIns;
withStandIns((started) => (standIns = started));

// 16 levels of 200 bytes: a relative path of about 3.2 KB.
const LEVELS = Array.from({ length: 16 }, (_, i) => `${String(i).padStart(2, '0')}${'长路径文件夹'.repeat(11)}`);
const LONG_RELATIVE = `${LEVELS.join('/')}/report.txt`;

async function heightOf(locator) {
  return (await locator.boundingBox()).height;
}

test('a path too long for the storage fails that file alone, and its error stays small', async (t) => {
  await standIns.captcha('missing');
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await app.finish('backup-long-path');
    await standIns.saveRequests('backup-long-path');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await loginThroughPage(page, standIns, '13800000242');
  await waitForDashboard(page);
  await openBackupPage(page);

  const tree = await mkdtemp(join(tmpdir(), 'veltrin-e2e-long-'));
  await writeFile(join(tree, 'short.txt'), 'short');
  await mkdir(join(tree, ...LEVELS), { recursive: true });
  await writeFile(join(tree, LONG_RELATIVE), 'long');
  await chooseBackupFolder(page, tree);
  await page.getByRole('button', { name: '立即备份' }).click();

  const bar = backupMessageBar(page);
  const message = bar.getByText(/^1 个文件上传失败：/);
  await message.waitFor();
  // Closed, the path is cut in its middle so that the reason is within the three lines.
  const brief = await message.textContent();
  assert.match(brief, /^1 个文件上传失败：00长路径文件夹.{1,30}….{1,30}（文件路径过长：.*云存储最多接受 1023 字节，请缩短文件夹或文件名后再备份）$/);
  assert.ok([...brief].length < 160, brief);
  await page.setViewportSize({ width: 1100, height: 680 });
  assert.ok(await message.evaluate((el) => el.scrollHeight <= el.clientHeight + 1), 'the reason within three lines');
  await page.setViewportSize({ width: 1180, height: 760 });

  // Nothing of the long file was asked for; the short one went up and is recorded, in part.
  const uploads = (await requestsTo(standIns, 'POST', '/api/oss/upload')).map((r) => JSON.parse(r.body));
  assert.ok(uploads.length > 0);
  assert.ok(uploads.every((u) => u.key === undefined || !u.key.includes('report.txt')), JSON.stringify(uploads.map((u) => u.key)));
  const [registered] = await until(async () => {
    const found = await registrations(standIns);
    return found.length > 0 && found;
  }, 'the partial registration');
  assert.equal(registered.item.complete, false);

  // Three lines and "展开", also at 1100 x 680.
  await page.setViewportSize({ width: 1100, height: 680 });
  assert.ok((await heightOf(bar)) < 130, `message bar ${await heightOf(bar)} px high`);
  await page.setViewportSize({ width: 1180, height: 760 });
  await screenFitsBothSizes(page, 'backup-long-path-error');

  await page.setViewportSize({ width: 1100, height: 680 });
  await bar.getByRole('button', { name: '展开' }).click();
  // Opened, the whole text.
  const text = await message.textContent();
  const shownPath = [...LONG_RELATIVE].slice(0, 256).join('');
  assert.ok(text.startsWith(`1 个文件上传失败：${shownPath}…(${Buffer.byteLength(LONG_RELATIVE)} bytes)（文件路径过长：`), text);
  assert.match(text, /云存储最多接受 1023 字节，请缩短文件夹或文件名后再备份）$/);
  // Opened, it scrolls inside its own box: the page around it stays in view.
  assert.ok((await heightOf(bar)) < 680 * 0.4 + 80, `opened message bar ${await heightOf(bar)} px high`);
  await page.getByRole('button', { name: '立即备份' }).waitFor();
  await screenshot(page, 'backup-long-path-error-opened-minimum');
  await bar.getByRole('button', { name: '收起' }).click();
  assert.ok((await heightOf(bar)) < 130);

  // Another page and back: the message is still the small one.
  await page.locator('nav button', { hasText: '数据总览' }).click();
  await page.locator('nav button', { hasText: '加密备份' }).click();
  await bar.getByRole('button', { name: '展开' }).waitFor();
  await page.setViewportSize({ width: 1180, height: 760 });
});
