// Runs the real veltrin executable in the X server and session bus of this test run, each
// launch with its own home and XDG folders, and reaches it the way a user's desktop would: the
// page over the DevTools protocol, the window through X, the tray over D-Bus.
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const run = promisify(execFile);

export const APP = process.env.VELTRIN_APP;
export const FIXTURE = process.env.VELTRIN_E2E_FIXTURE;
export const ARTEFACTS = process.env.VELTRIN_E2E_ARTEFACTS ?? join(tmpdir(), 'veltrin-e2e-artefacts');

// Only a bound on a hang, never a measure of speed.
export const PATIENCE_MS = 60_000;

export async function until(probe, what, patience = PATIENCE_MS) {
  const deadline = Date.now() + patience;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export async function freshHome() {
  const root = await mkdtemp(join(tmpdir(), 'veltrin-e2e-'));
  const folders = {
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
  };
  for (const folder of Object.values(folders)) await mkdir(folder, { recursive: true, mode: 0o700 });
  return {
    root,
    env: { ...folders, VELTRIN_PROTECTION_KEY_FILE: join(root, 'protection.key') },
  };
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function gdbus(...args) {
  const { stdout } = await run('gdbus', ['call', '--session', ...args]);
  return stdout.trim();
}

function quoted(text) {
  return [...text.matchAll(/'([^']*)'/g)].map((m) => m[1]);
}

// The tray host stand-in; it must own its name before any app creates its tray icon.
export async function startTrayWatcher() {
  const child = spawn(FIXTURE, ['watcher'], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`tray watcher ended with ${code}`)));
    child.stdout.on('data', (chunk) => {
      if (String(chunk).includes('ready')) resolve();
    });
  });
  return { stop: () => child.kill('SIGTERM') };
}

async function registeredTrayItems() {
  const reply = await gdbus(
    '--dest', 'org.kde.StatusNotifierWatcher', '--object-path', '/StatusNotifierWatcher',
    '--method', 'org.freedesktop.DBus.Properties.Get',
    'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems');
  return quoted(reply);
}

async function busPeerPid(name) {
  try {
    const reply = await gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
      '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name);
    return Number(reply.match(/uint32 (\d+)/)[1]);
  } catch {
    return null;
  }
}

// Every X top-level window of the app, with what a window manager would be told about it.
// Windows that vanish while they are being looked at (an app quitting) make X refuse the query;
// the look is then taken again.
export async function appWindows(pid) {
  for (let attempt = 1; ; ++attempt) {
    try {
      const windows = await lookAtWindows();
      return pid === undefined ? windows : windows.filter((w) => w.pid === pid);
    } catch (error) {
      if (attempt === 5) throw error;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

async function lookAtWindows() {
  const { stdout } = await run('xwininfo', ['-root', '-tree']);
  const ids = [...stdout.matchAll(/^\s*(0x[0-9a-f]+) "[^"]*": \("veltrin" "Veltrin"\)/gm)].map((m) => m[1]);
  const windows = [];
  for (const id of ids) {
    const info = (await run('xwininfo', ['-id', id])).stdout;
    const hints = (await run('xprop', ['-id', id, 'WM_NORMAL_HINTS', 'WM_NAME', '_NET_WM_PID'])).stdout;
    const number = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
    const min = hints.match(/program specified minimum size: (\d+) by (\d+)/);
    windows.push({
      id,
      pid: Number((hints.match(/_NET_WM_PID\(CARDINAL\) = (\d+)/) ?? [])[1]),
      mapped: /Map State: IsViewable/.test(info),
      x: number('Absolute upper-left X'),
      y: number('Absolute upper-left Y'),
      width: number('Width'),
      height: number('Height'),
      minWidth: min ? Number(min[1]) : null,
      minHeight: min ? Number(min[2]) : null,
      title: (hints.match(/WM_NAME\(\w+\) = "([^"]*)"/) ?? [])[1],
    });
  }
  return windows;
}

export async function screenshot(page, name) {
  await mkdir(ARTEFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTEFACTS, `${name}.png`) });
}

export class App {
  constructor(child, port, home) {
    this.child = child;
    this.port = port;
    this.home = home;
    this.output = '';
    this.browser = null;
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => resolve({ code, signal }));
    });
    child.stdout.on('data', (chunk) => (this.output += chunk));
    child.stderr.on('data', (chunk) => (this.output += chunk));
  }

  // `launcher`: a command, with its arguments, that starts the app (the app's path and `args`
  // follow them); it must exec the app in its own process.
  static async launch(home, args = [], env = {}, launcher = []) {
    const port = await freePort();
    const fullEnv = {
      ...process.env,
      ...home.env,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      ...env,
    };
    delete fullEnv.LOCALAPPDATA;
    const [command, ...before] = [...launcher, APP];
    const child = spawn(command, [...before, ...args], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    return new App(child, port, home);
  }

  get pid() {
    return this.child.pid;
  }

  windows() {
    return appWindows(this.pid);
  }

  running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // The page, once the shell has loaded it and its script has run.
  async page() {
    if (this.browser) return this.pageObject;
    await until(async () => {
      if (!this.running()) throw new Error(`app ended early:\n${this.output}`);
      try {
        const targets = await (await fetch(`http://127.0.0.1:${this.port}/json/list`)).json();
        return targets.some((t) => t.type === 'page' && t.url.startsWith('app://'));
      } catch {
        return false;
      }
    }, 'the page target');
    this.browser = await chromium.connectOverCDP(`http://127.0.0.1:${this.port}`, { noDefaults: true });
    this.pageObject = this.browser.contexts()[0].pages().find((p) => p.url().startsWith('app://'));
    // Playwright's own waits get the same bound on a hang as every other wait here: a loaded
    // machine makes a state take longer, never makes it wrong.
    this.pageObject.setDefaultTimeout(PATIENCE_MS);
    // Polled on a timer: a window started hidden in the tray draws no frames to poll on.
    await this.pageObject.waitForFunction(() => window.__veltrinTest !== undefined, null, { polling: 100 });
    return this.pageObject;
  }

  async trayItem() {
    const service = await until(async () => {
      for (const item of await registeredTrayItems()) {
        if ((await busPeerPid(item.split('/')[0])) === this.pid) return item;
      }
      return null;
    }, 'the tray item');
    const [name, path = '/StatusNotifierItem'] = service.split(/(?=\/)/);
    return new TrayItem(name, path);
  }

  async quitFromTray() {
    const tray = await this.trayItem();
    await tray.click('退出Veltrin');
    return this.exited;
  }

  async stop() {
    if (this.browser) await this.browser.close().catch(() => undefined);
    this.browser = null;
    if (this.running()) this.child.kill('SIGTERM');
    return this.exited;
  }

  // The window's last state and the program's output, kept for whoever reads a failed run.
  async finish(name) {
    if (this.pageObject && this.running()) await screenshot(this.pageObject, `${name}-last`).catch(() => undefined);
    await this.stop();
    await this.saveOutput(name);
  }

  async saveOutput(name) {
    await mkdir(ARTEFACTS, { recursive: true });
    await writeFile(join(ARTEFACTS, `${name}.log`), this.output);
  }
}

export class TrayItem {
  constructor(service, path) {
    this.service = service;
    this.path = path;
  }

  property(name) {
    return gdbus('--dest', this.service, '--object-path', this.path,
      '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', name);
  }

  async toolTip() {
    return quoted(await this.property('ToolTip'));
  }

  // A left click on the icon, as the desktop's tray reports it.
  async activate() {
    await gdbus('--dest', this.service, '--object-path', this.path,
      '--method', 'org.kde.StatusNotifierItem.Activate', '0', '0');
  }

  async menuPath() {
    return (await this.property('Menu')).match(/objectpath '([^']+)'/)[1];
  }

  // The menu's entries in order: {id, label} or {id, separator: true}.
  async menu() {
    const path = await this.menuPath();
    const layout = await gdbus('--dest', this.service, '--object-path', path,
      '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]');
    const entries = [...layout.matchAll(/<\((\d+), \{([^}]*)\}, (?:@av )?\[\]\)>/g)];
    return entries
      .map(([, id, props]) => ({
        id: Number(id),
        label: (props.match(/'label': <'([^']*)'>/) ?? [])[1],
        separator: /'type': <'separator'>/.test(props),
        visible: !/'visible': <false>/.test(props),
      }))
      .filter((entry) => entry.visible)
      .map(({ id, label, separator }) => (separator ? { id, separator } : { id, label }));
  }

  async click(label) {
    const entry = (await this.menu()).find((e) => e.label === label);
    if (!entry) throw new Error(`no tray menu item ${label}`);
    const path = await this.menuPath();
    await gdbus('--dest', this.service, '--object-path', path,
      '--method', 'com.canonical.dbusmenu.Event', '--', String(entry.id), 'clicked', '<int32 0>', '0');
  }
}

export async function closeWindow(id) {
  await run(FIXTURE, ['close-window', id]);
}

// Summaries and bodies of the notifications dunst has shown on this bus.
export async function notifications() {
  await run('dunstctl', ['close-all']);
  const { stdout } = await run('dunstctl', ['history']);
  const history = JSON.parse(stdout).data.flat();
  return history.map((n) => ({ summary: n.summary?.data, body: n.body?.data }));
}
