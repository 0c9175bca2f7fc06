// The device heartbeat of the running app, read back from the backup service's stand-in: a beat
// on entering the main screen and one a minute, what it reports, the remembered next run of a
// schedule, and a service that does not answer within 15 s.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { App, freshHome, screenshot, until } from './lib/app.mjs';
import {
  addBackupFolder,
  invoker,
  loginThroughPage,
  openBackupPage,
  requestsTo,
  screenFitsBothSizes,
  storage,
  waitForDashboard,
  waitForText,
} from './lib/page_flows.mjs';
import { withStandIns } from './lib/standins.mjs';

const PHONE = '13800000108';
const MINUTE = 60_000;
const NEXT_RUN_PREFIX = 'backup-monitor-schedule:';

let standIns;
withStandIns(async (started) => {
  standIns = started;
  await standIns.captcha('missing');
});

async function beats() {
  return (await requestsTo(standIns, 'POST', '/api/device/heartbeat')).map((r) => ({ ...r, report: JSON.parse(r.body) }));
}

// The beats after the first `seen`, once at least one has come.
async function beatsAfter(seen, what) {
  return until(async () => {
    const all = await beats();
    return all.length > seen && all.slice(seen);
  }, what);
}

// The page's clock, which the installed fake moves only when the test does.
function pageNow(page) {
  return page.evaluate(() => Date.now());
}

const stamp = (beat) => Number(beat.headers['x-backup-client-time']);

// Skips the page's clock a minute on; gives the beats the page stamped from then on, once one
// has come. A beat triggered earlier and still on its way carries an earlier stamp, and takes
// the minute's turn (one beat at a time): the minute after is skipped to then.
async function beatsOfNextMinute(page, what) {
  let from = 0;
  let known = 0;
  const skip = async () => {
    known = (await beats()).length;
    from = (await pageNow(page)) + MINUTE;
    await page.clock.fastForward(MINUTE);
  };
  await skip();
  return until(async () => {
    const all = await beats();
    const found = all.filter((b) => stamp(b) >= from);
    if (found.length > 0) return found;
    if (all.slice(known).some((b) => stamp(b) < from)) await skip();
    return false;
  }, what);
}

async function nextRunEntries(page) {
  return Object.entries(await storage(page)).filter(([key]) => key.startsWith(NEXT_RUN_PREFIX));
}

test('beats at start and every minute, with the settings, the health and the next run', async (t) => {
  const app = await App.launch(await freshHome(), [], standIns.env);
  t.after(async () => {
    await standIns.switches({ stallRequests: [] });
    await app.finish('heartbeat');
    await standIns.saveRequests('heartbeat');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  // Before the main screen starts its timers, so the minute can be skipped.
  await page.clock.install();
  await loginThroughPage(page, standIns, PHONE);
  await waitForDashboard(page);

  const [first] = await beatsAfter(0, 'the first heartbeat');
  const identity = await invoker(page)('get_device_identity');
  const report = first.report;
  assert.deepEqual(Object.keys(report), [
    'installationId',
    'devicePublicKey',
    'deviceName',
    'clientVersion',
    'settings',
    'runtime',
    'failures',
  ]);
  assert.equal(report.installationId, identity.installationId);
  assert.equal(report.devicePublicKey, identity.devicePublicKey);
  assert.ok(report.deviceName.length > 0 && report.deviceName.length <= 128);
  assert.equal(report.clientVersion, '0.1.43');
  assert.equal(report.settings.retentionCount, 10);
  // No configuration stored: the file source with the defaults, no folder and no next run.
  assert.equal(report.settings.sources.length, 1);
  const [fileSource] = report.settings.sources;
  assert.equal(fileSource.label, '文件来源（0 个目录）');
  assert.match(fileSource.group, /^files:[0-9a-f]{64}$/);
  assert.equal(fileSource.enabled, false);
  assert.equal(fileSource.nextBackupAt, null);
  assert.equal('weekday' in fileSource || 'monthDay' in fileSource, false);
  assert.deepEqual(Object.keys(report.runtime), ['nativeOk', 'schedulerOk', 'pendingRegistrations', 'tasks']);
  assert.equal(report.runtime.nativeOk, true);
  assert.equal(report.runtime.pendingRegistrations, 0);
  assert.deepEqual(report.runtime.tasks, []);
  assert.deepEqual(report.failures, []);
  for (const header of ['x-backup-client-key', 'x-backup-client-time', 'x-backup-client-nonce', 'x-backup-client-signature']) {
    assert.match(first.headers[header], /\S/, header);
  }
  assert.equal(first.status, 200);

  // A minute on: one more beat, and the scheduler healthy once the listeners are up. The listeners
  // still starting at the first beat were no lost schedule.
  const [minute] = await beatsOfNextMinute(page, 'the beat a minute later');
  assert.equal(minute.report.runtime.nativeOk, true);
  assert.equal(minute.report.runtime.schedulerOk, true);
  for (const beat of await beats()) {
    assert.deepEqual(beat.report.failures.filter((f) => f.code === 'schedule_sync_failed'), [], 'no schedule_sync_failed');
  }

  // A schedule saved on the backup page goes out at once, with its next run remembered under one
  // key for the source.
  await openBackupPage(page);
  await addBackupFolder(page, { 'a.txt': 100 });
  await page.getByRole('switch', { name: '定时备份' }).click();
  await page.getByRole('button', { name: '间隔' }).click();
  await page.getByRole('spinbutton').nth(1).fill('15');
  await waitForText(page, '每 15 分钟自动备份');
  const scheduled = await until(async () => {
    const found = (await beats()).map((b) => b.report.settings.sources[0]);
    return found.find((s) => s.enabled && s.frequency === 'interval' && s.intervalMinutes === 15);
  }, 'a beat with the 15-minute schedule');
  assert.equal(scheduled.label, '文件来源（1 个目录）');
  assert.equal(new Date(scheduled.nextBackupAt).toISOString(), scheduled.nextBackupAt);
  let entries = await nextRunEntries(page);
  assert.deepEqual(entries.map(([key]) => key), [NEXT_RUN_PREFIX + scheduled.group]);
  assert.equal(JSON.parse(entries[0][1]).nextBackupAt, scheduled.nextBackupAt);

  // The remembered run stays put from beat to beat.
  const [later] = await beatsOfNextMinute(page, 'the next minute beat');
  assert.equal(later.report.settings.sources[0].nextBackupAt, scheduled.nextBackupAt);

  // Changed settings replace the entry rather than adding one.
  await page.getByRole('spinbutton').nth(1).fill('30');
  await waitForText(page, '每 30 分钟自动备份');
  await until(async () => {
    const found = (await beats()).map((b) => b.report.settings.sources[0]);
    return found.some((s) => s.intervalMinutes === 30);
  }, 'a beat with the 30-minute schedule');
  entries = await nextRunEntries(page);
  assert.equal(entries.length, 1);
  assert.equal(JSON.parse(entries[0][1]).settings.includes('"intervalMinutes":30'), true);
  await waitForText(page, '保留策略已同步：每个来源保留 10 次成功备份');

  // A service that holds the heartbeat: the request is given up after 15 s and the line says so.
  await standIns.switches({ stallRequests: [{ method: 'POST', path: '/api/device/heartbeat', seconds: 300 }] });
  await page.clock.fastForward(MINUTE);
  await until(async () => (await standIns.control('GET', '/__dev/backend/switches')).stalled >= 1, 'the stalled beat');
  await page.clock.fastForward(15_000);
  await waitForText(page, '保留策略同步失败，将自动重试；请检查网络或客户端版本', 'the line of the given-up beat');
  await screenFitsBothSizes(page, 'heartbeat-sync-failed');

  // The next beat, with the service answering again, brings the line back. The stalled one,
  // given up by the page, is handled once the stall ends: it is waited for, so that it is not
  // taken for a beat on its way at the next skip.
  const beforeRelease = (await beats()).length;
  await standIns.switches({ stallRequests: [] });
  await until(async () => (await beats()).length > beforeRelease, 'the stalled beat handled');
  const [back] = await beatsOfNextMinute(page, 'the beat with the service back');
  await waitForText(page, '保留策略已同步：每个来源保留 10 次成功备份', 'the line after the service is back');
  assert.equal(back.status, 200);
  await screenshot(page, 'heartbeat-synced');
});

test('a native side that does not answer within 8 s is reported as nativeOk false', async (t) => {
  // The test build holds the health answer longer than the heartbeat waits for it.
  const env = { ...standIns.env, VELTRIN_TEST_SLOW_COMMANDS: 'get_runtime_health=20000' };
  const app = await App.launch(await freshHome(), [], env);
  t.after(async () => {
    await app.finish('heartbeat-slow-native');
  });
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  const seen = (await beats()).length;
  await loginThroughPage(page, standIns, '13800000109');
  await waitForDashboard(page);
  const [first] = await beatsAfter(seen, 'the first heartbeat');
  assert.equal(first.report.runtime.nativeOk, false);
  assert.deepEqual(first.report.runtime.tasks, []);
  assert.equal(first.status, 200);
  await openBackupPage(page);
  await waitForText(page, '设备已上报，但本机服务异常，配置等待同步', 'the degraded line');
});
