// What the open window costs while nothing happens: the real program against the stand-ins under
// Xvfb, logged in, each main screen at rest with nothing focused, a file backup with its progress
// shown, and the window closed to the tray. Prints the CPU of the program and its web engine's
// processes together, as a share of one core. A measurement, not a test: it asserts no figure.
// Run it by hand after a build (it starts its own X server and session bus):
//
//     bash bench/window_idle [--seconds 10] [--settle 5] [--reduced-motion]
//
// --reduced-motion has the page told that the system asks for less motion.
// Each figure is split by thread: the window's share is the web engine's processes, the threads
// that Qt and the web engine name and the program's GUI thread; the run's share is every other
// thread of the program (they keep the program's name).
import { readFile, readdir } from 'node:fs/promises';
import { parseArgs } from 'node:util';
import { App, closeWindow, freshHome, startTrayWatcher, until } from '../tests/e2e/lib/app.mjs';
import { StandIns } from '../tests/e2e/lib/standins.mjs';
import {
  addBackupFolder,
  loginThroughPage,
  openBackupPage,
  waitForDashboard,
  waitForText,
} from '../tests/e2e/lib/page_flows.mjs';

const { values: options } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10' },
    settle: { type: 'string', default: '5' },
    'reduced-motion': { type: 'boolean', default: false },
  },
});
const SECONDS = Number(options.seconds);
const SETTLE_SECONDS = Number(options.settle);
const TICKS_PER_SECOND = 100;

const sleep = (seconds) => new Promise((resolve) => setTimeout(resolve, seconds * 1000));

// utime + stime of a process or thread, in clock ticks; null once it has gone.
async function ticks(statPath) {
  const text = await readFile(statPath, 'utf8').catch(() => null);
  if (text === null) return null;
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

async function processTree(root) {
  const parents = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const text = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => null);
    if (text === null) continue;
    parents.set(Number(name), Number(text.slice(text.lastIndexOf(')') + 2).split(' ')[1]));
  }
  const tree = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (tree.has(parent) && !tree.has(pid)) {
        tree.add(pid);
        grew = true;
      }
    }
  }
  return [...tree];
}

// Every thread of the program and every process below it, keyed so that two readings pair up.
async function sample(root) {
  const out = new Map();
  for (const pid of await processTree(root)) {
    if (pid !== root) {
      out.set(`p${pid}`, { window: true, ticks: await ticks(`/proc/${pid}/stat`) });
      continue;
    }
    for (const tid of await readdir(`/proc/${pid}/task`).catch(() => [])) {
      // The program's own threads keep its name; the web engine's and Qt's threads name
      // themselves, and the GUI thread is the process's own id.
      const name = (await readFile(`/proc/${pid}/task/${tid}/comm`, 'utf8').catch(() => '')).trim();
      const window = Number(tid) === root || name !== 'veltrin';
      out.set(`t${tid}`, { window, name, ticks: await ticks(`/proc/${pid}/task/${tid}/stat`) });
    }
  }
  return out;
}

// CPU over `seconds` as a share of one core: all of it, the window's and the rest.
async function measure(root, seconds) {
  const before = await sample(root);
  const started = process.hrtime.bigint();
  await sleep(seconds);
  const after = await sample(root);
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  let windowTicks = 0;
  let runTicks = 0;
  for (const [key, now] of after) {
    if (now.ticks === null) continue;
    const spent = now.ticks - (before.get(key)?.ticks ?? 0);
    if (now.window) windowTicks += spent;
    else runTicks += spent;
  }
  const share = (t) => t / TICKS_PER_SECOND / elapsed;
  return { total: share(windowTicks + runTicks), window: share(windowTicks), run: share(runTicks) };
}

const percent = (share) => `${(share * 100).toFixed(1)} %`;

const rows = [];
// `page` (null once the window is hidden) is left with nothing focused and the pointer aside.
async function record(name, app, page) {
  if (page) {
    await page.evaluate(() => (document.activeElement instanceof HTMLElement ? document.activeElement.blur() : undefined));
    await page.mouse.move(1, 1);
  }
  await sleep(SETTLE_SECONDS);
  const figure = await measure(app.pid, SECONDS);
  rows.push([name, figure]);
  console.error(`${name}: ${percent(figure.total)}`);
}

const watcher = await startTrayWatcher();
const standIns = await StandIns.start();
let app;
try {
  await standIns.captcha('missing');
  app = await App.launch(await freshHome(), [], standIns.env);
  const page = await app.page();
  await page.setViewportSize({ width: 1180, height: 760 });
  if (options['reduced-motion']) await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.getByPlaceholder('请输入手机号').waitFor();
  await record('login screen', app, page);

  await loginThroughPage(page, standIns, '13800000031');
  await waitForDashboard(page);
  await record('dashboard', app, page);
  await openBackupPage(page);
  await record('backup', app, page);
  await page.locator('nav button', { hasText: '云端下载' }).click();
  await waitForText(page, '从云端存储下载加密备份文件');
  await record('download', app, page);
  await page.locator('nav button', { hasText: '应用配置' }).click();
  await waitForText(page, '应用配置和安全管理');
  await record('settings', app, page);

  // Enough small files, each answer slowed, that the run is still going after the measure.
  await openBackupPage(page);
  const files = Object.fromEntries(Array.from({ length: 400 }, (_, i) => [`file-${i}.bin`, 64 * 1024]));
  await addBackupFolder(page, files);
  await standIns.control('POST', '/__dev/latency', { backend: 150, storage: 150 });
  await page.getByRole('button', { name: '立即备份' }).click();
  await waitForText(page, '正在上传加密备份', 'the backup running');
  const backup = await measure(app.pid, SECONDS);
  rows.push(['backup running, progress shown', backup]);
  await page.getByRole('button', { name: '取消' }).click();
  await standIns.control('POST', '/__dev/latency', { backend: 0, storage: 0 });
  await until(async () => !(await page.getByText('正在上传加密备份').isVisible()), 'the run to end');

  const [shown] = (await app.windows()).filter((w) => w.mapped);
  await closeWindow(shown.id);
  await until(async () => (await app.windows()).every((w) => !w.mapped), 'the window hidden');
  await record('closed to the tray', app, null);
} finally {
  await app?.stop();
  await standIns.stop();
  watcher.stop();
}

console.log(`| what the window shows | program and web engine | of it the window's | the rest |`);
console.log(`|---|---|---|---|`);
for (const [name, f] of rows) console.log(`| ${name} | ${percent(f.total)} | ${percent(f.window)} | ${percent(f.run)} |`);
