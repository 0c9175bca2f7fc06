// What a user does on the page, step by step, and what the tests read back from it.
import assert from 'node:assert/strict';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App, freshHome, screenshot, until } from './app.mjs';

export const DASHBOARD_HEADING = '数据保护概览';

export function invoker(page) {
  return (name, args) => page.evaluate(([n, a]) => window.__veltrinTest.invoke(n, a), [name, args ?? {}]);
}

// The outcome of a native command called from the page: {ok, value}.
export function tryInvoke(page, name, args) {
  return page.evaluate(
    async ([n, a]) => {
      try {
        return { ok: true, value: await window.__veltrinTest.invoke(n, a) };
      } catch (e) {
        return { ok: false, value: e instanceof Error ? e.message : e };
      }
    },
    [name, args ?? {}],
  );
}

export function storage(page) {
  return page.evaluate(() => ({ ...localStorage }));
}

export function sessionStore(page) {
  return page.evaluate(() => ({ ...sessionStorage }));
}

export async function visible(page, text) {
  return page.getByText(text, { exact: true }).first().isVisible();
}

export async function waitForText(page, text, what = text) {
  await until(() => visible(page, text), what);
}

export async function waitForDashboard(page) {
  await waitForText(page, DASHBOARD_HEADING, 'the dashboard');
}

// Phone step up to the code step; the captcha popup of the stand-in is solved when it shows.
export async function requestLoginCode(page, phone, { solveCaptcha = false } = {}) {
  await page.getByPlaceholder('请输入手机号').fill(phone);
  await page.getByRole('button', { name: '获取验证码' }).click();
  if (solveCaptcha) await page.getByRole('button', { name: '完成验证' }).click();
  await page.getByPlaceholder('请输入验证码').waitFor({ timeout: 30_000 });
}

export async function enterLoginCode(page, standIns, phone) {
  await page.getByPlaceholder('请输入验证码').fill(await standIns.smsCode(phone));
  await page.getByRole('button', { name: '登录', exact: true }).click();
}

export async function loginThroughPage(page, standIns, phone, options = {}) {
  await requestLoginCode(page, phone, options);
  await enterLoginCode(page, standIns, phone);
}

// The API requests of one path (and method), in order.
export async function requestsTo(standIns, method, path) {
  return (await standIns.requests()).filter((r) => r.method === method && r.path === path);
}

// Elements that reach past the window's right or bottom edge at the page's current size, apart
// from the insides of panes that scroll on their own.
function overflowing(page) {
  return page.evaluate(() => {
    const scrolls = (el) => {
      for (let up = el.parentElement; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (/(auto|scroll)/.test(style.overflowY + style.overflowX)) return true;
      }
      return false;
    };
    const out = [];
    for (const el of document.querySelectorAll('#root *')) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || scrolls(el)) continue;
      if (box.right > innerWidth + 0.5 || box.bottom > innerHeight + 0.5) {
        out.push(`${el.tagName.toLowerCase()} "${(el.textContent ?? '').trim().slice(0, 24)}"`);
      }
    }
    return out;
  });
}

// The screen as it is, and at the window's smallest size, where nothing may stick out.
export async function screenAtBothSizes(page, name) {
  await screenshot(page, name);
  await page.setViewportSize({ width: 1100, height: 680 });
  try {
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
    const out = await overflowing(page);
    await screenshot(page, `${name}-minimum`);
    if (out.length > 0) throw new Error(`${name} overflows at 1100 x 680: ${out.join(', ')}`);
  } finally {
    await page.setViewportSize({ width: 1180, height: 760 });
  }
}

// Anything reaching past the window's right edge, inside the scrolling page area too: that area
// hides horizontal overflow, so it would be cut off rather than scrolled to.
function cutOffAtRight(page) {
  return page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('#root *')) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      if (box.right > innerWidth + 0.5) out.push(`${el.tagName.toLowerCase()} "${(el.textContent ?? '').trim().slice(0, 24)}"`);
    }
    return out;
  });
}

// The screen at both window sizes, and nothing of it cut off at the smaller one.
export async function screenFitsBothSizes(page, name) {
  await screenAtBothSizes(page, name);
  await page.setViewportSize({ width: 1100, height: 680 });
  try {
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
    assert.deepEqual(await cutOffAtRight(page), [], `${name} is cut off at 1100 x 680`);
  } finally {
    await page.setViewportSize({ width: 1180, height: 760 });
  }
}

// The animations on screen that never end, as "name on tag": a window at rest shows none, since
// each one has the window painted again at every frame.
export function endlessMotion(page) {
  return page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime === Infinity)
      .map((a) => `${a.animationName ?? 'transition'} on ${a.effect?.target?.tagName.toLowerCase()}`),
  );
}

export async function openBackupPage(page) {
  await page.locator('nav button', { hasText: '加密备份' }).click();
  await waitForText(page, '备份管理');
}

// A fresh program logged in as `phone` and on the backup page, as { app, page }. At the test's
// end `reset` puts the stand-ins' switches back before the program is finished.
export async function launchOnBackupPage(t, standIns, name, phone, { env = {}, reset }) {
  await standIns.captcha('missing');
  const app = await App.launch(await freshHome(), [], { ...standIns.env, ...env });
  t.after(async () => {
    await reset();
    await app.finish(name);
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  await loginThroughPage(page, standIns, phone);
  await waitForDashboard(page);
  await openBackupPage(page);
  return { app, page };
}

// How many file uploads the backup service has completed.
export async function uploadCompletions(standIns) {
  const uploads = await requestsTo(standIns, 'POST', '/api/oss/upload');
  return uploads.filter((r) => JSON.parse(r.body).action === 'complete').length;
}

// A new folder holding `files` ({name: byte count}), added through the folder dialog of the test
// build; answers the folder's path.
export async function addBackupFolder(page, files) {
  const tree = await mkdtemp(join(tmpdir(), 'veltrin-e2e-folder-'));
  for (const [i, [name, size]] of Object.entries(files).entries()) {
    await writeFile(join(tree, name), Buffer.alloc(size, i + 1));
  }
  await chooseBackupFolder(page, tree);
  return tree;
}

// Adds `folder` through the folder dialog of the test build.
export async function chooseBackupFolder(page, folder) {
  await page.evaluate((chosen) => {
    window.__veltrinTestFolderDialog = () => chosen;
  }, folder);
  await page.getByRole('button', { name: '添加文件夹' }).click();
  await waitForText(page, folder, 'the chosen folder');
}

// The sidebar's status line: "安全运行中" while all is well.
export function sidebarStatus(page) {
  return page.getByRole('navigation', { name: '主导航' }).getByRole('status');
}

export async function waitForSidebarStatus(page, text) {
  await until(async () => (await sidebarStatus(page).innerText()) === text, `the sidebar saying "${text}"`);
}

// The overview's top band, whose badge says "系统正常" while all is well.
export function overviewBand(page) {
  return page.locator('section').filter({ has: page.getByRole('heading', { name: DASHBOARD_HEADING }) });
}

// The message bar of the backup page's file tab.
export function backupMessageBar(page) {
  return page.locator('#backup-tab-file [role="alert"]');
}

// The registrations the service was sent, their bodies parsed; a refusal by a test switch comes
// before the body is read, so its item is null.
export async function registrations(standIns) {
  return (await requestsTo(standIns, 'POST', '/api/backup/register')).map((r) => ({
    ...r,
    item: r.body ? JSON.parse(r.body) : null,
  }));
}

// A second-factor dialog that came back within the service's minute between codes had its new
// code refused ("验证码发送过于频繁"); once its countdown has run out, "重新发送验证码" sends one.
// Returns once the service has answered it, so the code read next is the new one, not one sent
// before and never used.
export async function resendChallengeCode(dialog, standIns) {
  const resend = dialog.getByRole('button', { name: '重新发送验证码' });
  await until(async () => (await resend.count()) === 1 && (await resend.isEnabled()), 'the resend button', 120_000);
  const sends = async () => (await requestsTo(standIns, 'POST', '/api/auth/challenge-send')).filter((r) => r.status === 200);
  const before = (await sends()).length;
  await resend.click();
  await until(async () => (await sends()).length > before, 'the new code sent');
}

// Adds the stand-in's Sales database as "销售库" through the page's dialog, with a SQL login.
export async function addDbSourceThroughDialog(page, port, { username = 'sa' } = {}) {
  await page.getByRole('button', { name: '添加数据源' }).click();
  const dialog = page.getByRole('dialog', { name: '添加 SQL Server 数据源' });
  await dialog.getByLabel('显示名称').fill('销售库');
  await dialog.getByLabel('主机 / 实例').fill('127.0.0.1');
  await dialog.getByLabel('端口').fill(String(port));
  await dialog.getByLabel('数据库名').fill('Sales');
  if (username) await dialog.getByLabel('用户名').fill(username);
  await dialog.getByLabel('密码').fill('Passw0rd!');
  await dialog.getByRole('button', { name: '保存数据源' }).click();
  await dialog.waitFor({ state: 'detached' });
}
