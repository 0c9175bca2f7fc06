// Schedules on a computer whose clock is neither UTC nor UTC+8: the times a user sets and the
// file schedule's "下次执行：" are read in the computer's own zone, the one both native schedulers
// fire in, for the file schedule and a database source's alike.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { App, freshHome, screenshot, until } from './lib/app.mjs';
import {
  addBackupFolder,
  addDbSourceThroughDialog,
  invoker,
  loginThroughPage,
  openBackupPage,
  visible,
  waitForDashboard,
  waitForText,
} from './lib/page_flows.mjs';
import { sqlServerOf, withStandIns } from './lib/standins.mjs';

// UTC+05:30 all year: half an hour off any whole-hour reading of the clock.
const ZONE = 'Asia/Kolkata';
const OFFSET = '+05:30';
const MIB = 1024 * 1024;
// The database form offers minutes in steps of five, so the run is up to five minutes and a
// margin away; this bounds the wait for both runs.
const FIRE_PATIENCE_MS = 480_000;

let standIns;
let sql;
withStandIns(async (started) => {
  standIns = started;
  sql = await sqlServerOf(standIns);
});

function sqlScenario(body) {
  return sql.control('POST', '/scenario', body);
}

// A moment as the computer in ZONE reads it.
function local(time) {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat('en-GB', {
      timeZone: ZONE,
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      hourCycle: 'h23',
    })
      .formatToParts(time)
      .map((p) => [p.type, Number(p.value)]),
  );
  const two = (n) => String(n).padStart(2, '0');
  return {
    hour: parts.hour,
    minute: parts.minute,
    clock: `${two(parts.hour)}:${two(parts.minute)}`,
    // As the page writes a full date and time, and as an RFC 3339 time starts.
    shown: `${parts.year}/${parts.month}/${parts.day} ${two(parts.hour)}:${two(parts.minute)}:00`,
    stamp: `${parts.year}-${two(parts.month)}-${two(parts.day)}T${two(parts.hour)}:${two(parts.minute)}:`,
  };
}

// The first whole five minutes at least 75 s ahead: time to set both schedules first.
function nextRunTime() {
  const step = 5 * 60_000;
  return new Date(Math.ceil((Date.now() + 75_000) / step) * step);
}

test('the file and database schedules are set, forecast and fired in the computer’s zone', async (t) => {
  await sqlScenario({ encryption: 'tls', user: 'sa', password: 'Passw0rd!', databases: { Sales: { backupSize: MIB } } });
  await standIns.captcha('missing');
  const app = await App.launch(await freshHome(), [], { ...standIns.env, TZ: ZONE });
  t.after(async () => {
    await app.finish('next-run');
    await standIns.saveRequests('next-run');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  // TZ reaches the page's own clock too: the program is one process.
  assert.equal(await page.evaluate(() => new Date().getTimezoneOffset()), -330);
  await loginThroughPage(page, standIns, '13800000091');
  await waitForDashboard(page);
  await page.evaluate(async () => {
    window.__triggers = [];
    for (const name of ['scheduled-backup-trigger', 'db-backup-scheduled-trigger']) {
      await window.__veltrinTest.listen(name, (payload) => window.__triggers.push({ name, payload }));
    }
  });

  await openBackupPage(page);
  await addBackupFolder(page, { 'daily.txt': 2048 });
  const run = nextRunTime();
  const at = local(run);
  const fileTab = page.getByRole('tabpanel', { name: '文件备份' });
  await fileTab.getByRole('switch', { name: '定时备份' }).click();
  await fileTab.getByRole('combobox', { name: '小时' }).selectOption(String(at.hour));
  await fileTab.getByRole('combobox', { name: '分钟' }).selectOption(String(at.minute));
  await waitForText(page, `每日 ${at.clock} 自动备份`);
  await waitForText(page, `下次执行：${at.shown}`, 'the forecast in the computer’s zone');
  await page.getByText(/^下次执行：/).scrollIntoViewIfNeeded();
  await screenshot(page, 'next-run-file-forecast');

  // A database source scheduled for the same local time.
  await page.getByRole('tab', { name: '数据库备份' }).click();
  await addDbSourceThroughDialog(page, sql.port, { username: '' });
  await waitForText(page, '定时备份 · 销售库');
  const dbTab = page.getByRole('tabpanel', { name: '数据库备份' });
  await dbTab.getByRole('switch', { name: '定时备份' }).click();
  await dbTab.getByRole('combobox', { name: '小时' }).selectOption(String(at.hour));
  await dbTab.getByRole('combobox', { name: '分钟' }).selectOption(String(at.minute));

  // Left unsaved, the switch says so, also after the user has been on another page.
  const unsaved = '更改尚未保存，定时备份仍按已保存的设置执行';
  await waitForText(page, unsaved);
  await page.locator('nav button', { hasText: '数据总览' }).click();
  await waitForDashboard(page);
  await openBackupPage(page);
  await waitForText(page, unsaved, 'the unsaved mark after coming back');
  assert.equal(await dbTab.getByRole('switch', { name: '定时备份' }).getAttribute('aria-checked'), 'true');
  await screenshot(page, 'next-run-db-unsaved');
  const [before] = await invoker(page)('list_db_sources');
  assert.equal(before.scheduleEnabled, false);

  await dbTab.getByRole('button', { name: '保存', exact: true }).click();
  await waitForText(page, '已保存');
  assert.equal(await visible(page, unsaved), false);
  const [saved] = await invoker(page)('list_db_sources');
  assert.deepEqual(
    [saved.scheduleEnabled, saved.scheduleFreq, saved.scheduleHour, saved.scheduleMinute],
    [true, 'daily', at.hour, at.minute],
  );
  await screenshot(page, 'next-run-db-saved');

  // Both native schedulers fire at that local time, and say so with the zone's offset.
  const fired = await until(async () => {
    const seen = await page.evaluate(() => window.__triggers);
    return seen.length >= 2 && seen;
  }, 'both scheduled runs', FIRE_PATIENCE_MS);
  assert.deepEqual(fired.map((f) => f.name).sort(), ['db-backup-scheduled-trigger', 'scheduled-backup-trigger']);
  for (const { name, payload } of fired) {
    assert.ok(payload.triggeredAt.startsWith(at.stamp), `${name} fired at ${payload.triggeredAt}, set for ${at.stamp}`);
    assert.ok(payload.triggeredAt.endsWith(OFFSET), payload.triggeredAt);
  }
  assert.ok(Date.now() >= run.getTime());

  // Once run, the forecast moves on to the same time tomorrow.
  await page.getByRole('tab', { name: '文件备份' }).click();
  const tomorrow = local(new Date(run.getTime() + 24 * 3600_000));
  await waitForText(page, `下次执行：${tomorrow.shown}`, 'tomorrow’s forecast');
  await page.getByText(/^下次执行：/).scrollIntoViewIfNeeded();
  await screenshot(page, 'next-run-file-after-run');
});
