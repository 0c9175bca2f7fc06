// The stand-ins of dev/ for a test run, and a login the way the page does it: SMS code, signed
// with the app's own device identity.
import { spawn } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { ARTEFACTS, startTrayWatcher, until } from './app.mjs';

export class StandIns {
  static async start() {
    const folder = await mkdtemp(join(tmpdir(), 'veltrin-e2e-standins-'));
    const file = join(folder, 'addresses.json');
    const child = spawn(process.env.VELTRIN_DEV, ['--addresses', file], { stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    child.stderr.on('data', (chunk) => (log += chunk));
    const addresses = await until(async () => {
      if (child.exitCode !== null) throw new Error(`veltrin-dev ended:\n${log}`);
      return JSON.parse(await readFile(file, 'utf8').catch(() => 'null'));
    }, 'the stand-ins');
    return new StandIns(child, folder, addresses);
  }

  constructor(child, folder, addresses) {
    this.child = child;
    this.folder = folder;
    this.backend = addresses.backend;
    this.env = addresses.env;
  }

  async call(method, path, body, token, extraHeaders = {}) {
    const headers = { 'Content-Type': 'application/json', ...extraHeaders };
    if (token) headers.Authorization = `Bearer ${token}`;
    const reply = await fetch(this.backend + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return reply.json();
  }

  // `invoke` calls a native command of the app's page; it then signs the session's requests.
  async login(invoke, phone = '13800000000') {
    this.invoke = invoke;
    await this.call('POST', '/api/auth/sms-send', { phone, purpose: 'login' });
    const { code } = (await this.call('GET', `/__dev/sms?phone=${phone}`)).data;
    const identity = await invoke('get_device_identity');
    const stamp = String(Date.now());
    const message = ['veltrin-device-login-v1', phone, identity.installationId, stamp].join('\n');
    const signature = await invoke('sign_device_message', { message });
    const reply = await this.call('POST', '/api/auth/sms-verify', {
      phone,
      code,
      installationId: identity.installationId,
      devicePublicKey: identity.devicePublicKey,
      deviceTimestamp: stamp,
      deviceSignature: signature,
    });
    return reply.data.token;
  }

  // The stand-in's answer's data, or a thrown error with its text.
  async control(method, path, body) {
    const reply = await this.call(method, path, body);
    if (!reply.success) throw new Error(`${method} ${path}: ${reply.error}`);
    return reply.data;
  }

  switches(values) {
    return this.control('POST', '/__dev/backend/switches', values);
  }

  captcha(mode) {
    return this.control('POST', '/__dev/captcha', { mode });
  }

  // The code last sent to a phone. A click on the send button only starts the request, so the
  // code is waited for rather than expected at once.
  async smsCode(phone, { timeoutMs = 10000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const reply = await this.call('GET', `/__dev/sms?phone=${phone}`);
      if (reply.success) return reply.data.code;
      if (Date.now() > deadline) throw new Error(`GET /__dev/sms?phone=${phone}: ${reply.error}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  escrow(phone) {
    return this.control('GET', `/__dev/escrow?phone=${phone}`);
  }

  // The API requests seen so far, bodies decoded as text.
  async requests() {
    const list = await this.control('GET', '/__dev/requests');
    return list.map((r) => ({ ...r, body: Buffer.from(r.body, 'base64').toString('utf8') }));
  }

  // The device proof that a session of the app's device carries on every request.
  async deviceProof(method, path, token) {
    const stamp = String(Date.now());
    const nonce = randomUUID();
    const tokenHash = createHash('sha256').update(token).digest('hex');
    const message = ['veltrin-device-request-v1', method, path, tokenHash, stamp, nonce].join('\n');
    const signature = await this.invoke('sign_device_message', { message });
    return { 'X-Device-Timestamp': stamp, 'X-Device-Nonce': nonce, 'X-Device-Signature': signature };
  }

  // What the backup service was asked, a line per request, for whoever reads a failed run.
  async saveRequests(name) {
    const lines = (await this.requests()).map((r) => `${r.status} ${r.method} ${r.target ?? r.path}`);
    await mkdir(ARTEFACTS, { recursive: true });
    await writeFile(join(ARTEFACTS, `${name}-requests.txt`), `${lines.join('\n')}\n`);
  }

  // The credentials as the page hands them to the backup commands.
  async sts(token) {
    const proof = await this.deviceProof('POST', '/api/oss/sts', token);
    const data = (await this.call('POST', '/api/oss/sts', undefined, token, proof)).data;
    return {
      access_key_id: data.accessKeyId,
      access_key_secret: data.accessKeySecret,
      security_token: data.securityToken,
      bucket: data.bucket,
      region: data.region,
      prefix: data.prefix,
      api_base: this.backend,
      auth_token: token,
    };
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      await new Promise((resolve) => this.child.on('exit', resolve));
    }
    await rm(this.folder, { recursive: true, force: true });
  }
}

// The SQL Server stand-in that runs beside the others: its port and its control routes. The lib
// keeps only the backend's addresses; the SQL Server stand-in's are in the same file.
export async function sqlServerOf(standIns) {
  const { sqlserver } = JSON.parse(await readFile(join(standIns.folder, 'addresses.json'), 'utf8'));
  const control = async (method, path, body) => {
    const reply = await fetch(sqlserver.control + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!reply.ok) throw new Error(`${method} ${path}: ${await reply.text()}`);
    return reply.json();
  };
  return { port: sqlserver.port, control };
}

// One set of stand-ins and the tray watcher for a whole test file: started before its first test,
// handed to `onStarted` (which keeps them and may set them up), stopped after its last test.
export function withStandIns(onStarted) {
  let watcher;
  let started;
  before(async () => {
    watcher = await startTrayWatcher();
    started = await StandIns.start();
    await onStarted(started);
  });
  after(async () => {
    await started?.stop();
    watcher?.stop();
  });
}
