// The user's protection key kept in a desktop keyring that is locked at start: while the keyring
// asks for its password the window goes on painting and answering, and once it is unlocked the
// device identity, which the key protects, is there.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { App, FIXTURE, PATIENCE_MS, freshHome, screenshot, until } from './lib/app.mjs';

// The keyring stand-in on this run's session bus; `prompted` settles when it asks for the password.
async function startKeyring(key) {
  const child = spawn(FIXTURE, ['keyring', key], { stdio: ['pipe', 'pipe', 'inherit'] });
  let output = '';
  const seen = (word) =>
    new Promise((resolve, reject) => {
      const look = () => output.includes(word) && resolve();
      child.stdout.on('data', (chunk) => {
        output += chunk;
        look();
      });
      child.on('exit', (code) => reject(new Error(`keyring stand-in ended with ${code}`)));
      look();
    });
  const ready = seen('ready');
  const prompted = seen('prompting');
  prompted.catch(() => undefined);
  await ready;
  return {
    prompted,
    unlock: () => child.stdin.write('unlock\n'),
    stop: () => child.kill('SIGTERM'),
  };
}

// A window whose thread is held up never answers; this bounds the wait.
function answered(promise, what) {
  let timer;
  const gaveUp = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`gave up waiting for ${what}`)), PATIENCE_MS);
  });
  return Promise.race([promise, gaveUp]).finally(() => clearTimeout(timer));
}

test('while the keyring asks for its password the window keeps painting and answering', async (t) => {
  const keyring = await startKeyring(randomBytes(32).toString('base64'));
  t.after(() => keyring.stop());
  const home = await freshHome();
  // A computer set up before: its protection key lives in the keyring.
  const folder = join(home.env.XDG_DATA_HOME, 'com.veltrin.app');
  await mkdir(folder, { recursive: true });
  await writeFile(join(folder, 'user-protection.place'), 'secret-service\n');
  const app = await App.launch(home, [], { VELTRIN_PROTECTION_KEY_FILE: '' });
  t.after(() => app.finish('data-protection-keyring'));
  const page = await app.page();
  const phone = page.getByPlaceholder('请输入手机号');
  await phone.waitFor();

  // The device identity is protected by the key: asking for it makes the keyring ask the user.
  await answered(
    page.evaluate(() => {
      window.__identity = null;
      window.__veltrinTest.invoke('get_device_identity').then(
        (value) => (window.__identity = { ok: true, value }),
        (error) => (window.__identity = { ok: false, error }),
      );
    }),
    'the page to ask for the device identity',
  );
  await answered(keyring.prompted, 'the keyring to ask for its password');

  // Meanwhile the window takes typing, paints it and answers other commands.
  await answered(phone.fill('13800000000'), 'the phone field to take typing');
  const health = await answered(
    page.evaluate(() => window.__veltrinTest.invoke('get_runtime_health')),
    'a command answered while the keyring waits',
  );
  assert.equal(typeof health, 'object');
  await answered(screenshot(page, 'data-protection-keyring-waiting'), 'a painted window');
  assert.equal(await phone.inputValue(), '13800000000');
  assert.equal(await page.evaluate(() => window.__identity), null);

  keyring.unlock();
  const identity = await until(() => page.evaluate(() => window.__identity), 'the device identity');
  assert.equal(identity.ok, true, JSON.stringify(identity));
  assert.match(identity.value.installationId, /^[0-9a-f]{64}$/);
  // With the key at hand, the same identity comes back at once.
  const again = await answered(page.evaluate(() => window.__veltrinTest.invoke('get_device_identity')), 'the identity again');
  assert.deepEqual(again, identity.value);
});
