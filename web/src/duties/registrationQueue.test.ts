import { describe, expect, it, vi } from 'vitest';
import { backup, type BackupRegistration } from '../api/operations';
import { installFakeBackend, jsonReply, login, okReply } from '../test/fakeBackend';
import {
  LOGIN_SWITCHED_MESSAGE,
  RETRY_LATER_MESSAGE,
  enqueueRegistration,
  flushRegistrationQueue,
  readRegistrationQueue,
  registerBackup,
  registrationRetryDelay,
  type RegistrationApi,
  type RegistrationInput,
} from './registrationQueue';

const BASE = 'veltrin:backup-registration-queue';
const PHONE_A = '13800000000';
const PHONE_B = '13900000000';
const KEY_A = `${BASE}:user:u1:dev-1`;
const KEY_B = `${BASE}:user:u2:dev-1`;

const loginA = () => login({ userId: 'u1', deviceId: 'dev-1' }, PHONE_A);
const loginB = () => login({ userId: 'u2', deviceId: 'dev-1' }, PHONE_B);
function logout() {
  localStorage.removeItem('token');
  localStorage.removeItem('phone');
}

function input(ossKey: string, changes: Partial<RegistrationInput> = {}): RegistrationInput {
  return { fileName: 'n', ossKey, fileSize: 10, checksumSha256: 'task-1', partsTotal: 1, ...changes };
}

function stored(key: string): BackupRegistration[] | null {
  return JSON.parse(localStorage.getItem(key) ?? 'null');
}

interface FakeApi extends RegistrationApi {
  registered: BackupRegistration[];
  completed: string[];
}

// Registers every item as "b-" + its task id unless `fail` says otherwise.
function fakeApi(fail: { register?: string; complete?: string } = {}): FakeApi {
  const api: FakeApi = {
    registered: [],
    completed: [],
    async register(item) {
      api.registered.push(item);
      if (fail.register) throw new Error(fail.register);
      return { backupId: `b-${item.checksumSha256}` };
    },
    async complete(backupId) {
      api.completed.push(backupId);
      if (fail.complete) throw new Error(fail.complete);
    },
  };
  return api;
}

describe('enqueueRegistration', () => {
  it('queues a new item under the login with its owner, id and no attempts', () => {
    loginA();
    const retention = { installationId: 'i', group: 'files:' + 'a'.repeat(64) };
    const list = enqueueRegistration(localStorage, input('backups/devices/dev-1/备份_x/', { retention }));
    const expected = {
      fileName: 'n',
      ossKey: 'backups/devices/dev-1/备份_x/',
      fileSize: 10,
      checksumSha256: 'task-1',
      partsTotal: 1,
      retention,
      ownerPhone: PHONE_A,
      ownerUserId: 'u1',
      deviceId: 'dev-1',
      id: 'backups/devices/dev-1/备份_x/:task-1',
      complete: true,
      attempts: 0,
    };
    expect(list).toEqual([expected]);
    expect(stored(KEY_A)).toEqual([expected]);
    expect(localStorage.getItem('veltrin:device-owner:dev-1')).toBe(PHONE_A);
  });

  it.each([
    ['a complete item upgrades a partial one', false, undefined, { complete: true, id: 'k/:task-2', fileSize: 99 }],
    ['a partial item never replaces a complete one', true, false, { complete: true, id: 'k/:task-1', fileSize: 10 }],
    ['a partial item replaces a partial one', false, false, { complete: false, id: 'k/:task-2', fileSize: 99 }],
  ])('%s', (_name, firstComplete, secondComplete, expected) => {
    loginA();
    localStorage.setItem(
      KEY_A,
      JSON.stringify([{ ...input('k/', { complete: firstComplete }), id: 'k/:task-1', attempts: 3, lastError: 'e' }]),
    );
    const list = enqueueRegistration(
      localStorage,
      input('k/', { checksumSha256: 'task-2', fileSize: 99, complete: secondComplete }),
    );
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ ...expected, attempts: 3, lastError: 'e' });
  });

  it.each([
    ['logged out', logout, input('backups/devices/dev-1/x/'), 1],
    ['a legacy key of another phone', loginA, input(`backups/${PHONE_B}/x/`), 0],
    ['a device key of an unknown device', loginA, input('backups/devices/dev-9/x/'), 0],
  ])('waits under the base key when %s', (_name, session, item, listed) => {
    session();
    expect(enqueueRegistration(localStorage, item)).toHaveLength(listed);
    expect(stored(BASE)).toHaveLength(1);
  });

  it('files a legacy key of one of the account\'s phones under the current phone', () => {
    loginA();
    localStorage.setItem('veltrin:account-phones:u1', JSON.stringify([PHONE_A, '13700000000']));
    const list = enqueueRegistration(localStorage, input('backups/13700000000/x/'));
    expect(list).toEqual([expect.objectContaining({ ownerPhone: PHONE_A, ownerUserId: 'u1', deviceId: 'dev-1' })]);
  });
});

describe('readRegistrationQueue', () => {
  it.each([['{oops'], ['{"id":"x"}'], ['[1,null,{"id":"x","ossKey":"k/","fileName":"n"}]']])(
    'reads %s as an empty list',
    (text) => {
      loginA();
      localStorage.setItem(KEY_A, text);
      expect(readRegistrationQueue(localStorage)).toEqual([]);
    },
  );

  it('moves items queued while logged out to the login they belong to', () => {
    localStorage.setItem('veltrin:device-owner:dev-1', PHONE_A);
    enqueueRegistration(localStorage, input('backups/devices/dev-1/x/'));
    loginA();
    expect(readRegistrationQueue(localStorage)).toEqual([
      expect.objectContaining({ ossKey: 'backups/devices/dev-1/x/', ownerPhone: PHONE_A, ownerUserId: 'u1' }),
    ]);
    expect(stored(KEY_A)).toHaveLength(1);
    expect(localStorage.getItem(BASE)).toBeNull();
  });

  it('moves a legacy item of another phone only to that phone\'s login on its legacy device', () => {
    loginA();
    enqueueRegistration(localStorage, input(`backups/${PHONE_B}/x/`));
    expect(readRegistrationQueue(localStorage)).toEqual([]);

    loginB();
    expect(readRegistrationQueue(localStorage)).toEqual([]);
    localStorage.setItem(`veltrin:legacy-device:${PHONE_B}`, 'dev-1');
    expect(readRegistrationQueue(localStorage)).toEqual([expect.objectContaining({ ownerUserId: 'u2' })]);
  });

  it.each([
    ['another user id', { ownerPhone: PHONE_A, ownerUserId: 'u2' }, 'backups/devices/dev-1/x/'],
    ['another device', { ownerPhone: PHONE_A, deviceId: 'dev-9' }, 'backups/devices/dev-9/x/'],
    ['another device in its key', { ownerPhone: PHONE_A }, 'backups/devices/dev-9/x/'],
    ['an unknown owner', { ownerPhone: PHONE_B }, 'backups/devices/dev-1/x/'],
  ])('never moves an item of %s', (_name, owner, ossKey) => {
    const item = { ...input(ossKey), ...owner, id: `${ossKey}:task-1`, complete: true, attempts: 0 };
    localStorage.setItem(BASE, JSON.stringify([item]));
    localStorage.setItem(`${BASE}:${PHONE_A}`, JSON.stringify([item]));
    loginA();
    expect(readRegistrationQueue(localStorage)).toEqual([]);
    expect(stored(BASE)).toEqual([item]);
  });

  it('moves items queued before the session was bound to this device', () => {
    login({ userId: 'u1' }, PHONE_A);
    enqueueRegistration(localStorage, input(`backups/${PHONE_A}/x/`));
    localStorage.setItem(`veltrin:legacy-device:${PHONE_A}`, 'dev-1');
    loginA();
    expect(readRegistrationQueue(localStorage)).toHaveLength(1);
    expect(localStorage.getItem(`${BASE}:user:u1`)).toBeNull();
  });
});

describe('flushRegistrationQueue', () => {
  it('reports nothing attempted for an empty queue and leaves no key', async () => {
    loginA();
    const summary = await flushRegistrationQueue(localStorage, fakeApi());
    expect(summary).toEqual({ attempted: 0, completed: 0, failed: 0, errors: [], completedItems: [] });
    expect(localStorage.getItem(KEY_A)).toBeNull();
  });

  it('registers and completes each item in order, sending the item as queued', async () => {
    loginA();
    enqueueRegistration(localStorage, input('a/', { checksumSha256: 't-a' }));
    enqueueRegistration(localStorage, input('b/', { checksumSha256: 't-b', complete: false }));
    const queued = readRegistrationQueue(localStorage);
    const api = fakeApi();
    const summary = await flushRegistrationQueue(localStorage, api);
    expect(summary).toMatchObject({
      attempted: 2,
      completed: 2,
      completedItems: [
        { id: 'a/:t-a', backupId: 'b-t-a' },
        { id: 'b/:t-b', backupId: 'b-t-b' },
      ],
    });
    expect(api.registered).toEqual(queued);
    expect(api.completed).toEqual(['b-t-a']);
    expect(localStorage.getItem(KEY_A)).toBeNull();
  });

  it.each([
    ['register', { register: '服务暂不可用' }, '服务暂不可用', []],
    ['complete', { complete: '记录不存在' }, '记录不存在', ['b-task-1']],
  ] as [string, { register?: string; complete?: string }, string, string[]][])(
    'keeps the item when %s fails, and registers it again later',
    async (_step, fail, message, completed) => {
      vi.useFakeTimers({ toFake: ['Date'] });
      vi.setSystemTime(1_000_000);
      loginA();
      enqueueRegistration(localStorage, input('k/'));
      const failing = fakeApi(fail);
      const summary = await flushRegistrationQueue(localStorage, failing);
      expect(summary).toMatchObject({ attempted: 1, completed: 0, failed: 1, errors: [message] });
      expect(failing.registered).toHaveLength(1);
      expect(failing.completed).toEqual(completed);
      expect(stored(KEY_A)).toEqual([
        expect.objectContaining({ complete: true, attempts: 1, lastError: message, nextAttemptAt: 1_060_000 }),
      ]);

      vi.setSystemTime(1_060_000);
      const healthy = fakeApi();
      expect(await flushRegistrationQueue(localStorage, healthy)).toMatchObject({ completed: 1 });
      expect(healthy.registered[0]).not.toHaveProperty('nextAttemptAt');
      expect(localStorage.getItem(KEY_A)).toBeNull();
    },
  );

  it.each([
    [1, 60_000],
    [2, 120_000],
    [3, 240_000],
    [4, 300_000],
    [5, 300_000],
    [40, 300_000],
  ])('waits after %i failures %i ms', (attempts, delay) => {
    expect(registrationRetryDelay(attempts)).toBe(delay);
  });

  it.each([
    ['a wait longer than the longest (stored by an older client)', 30 * 60_000, 1],
    ['the longest wait', 5 * 60_000, 0],
  ])('%s, %i ms: the next flush tries the item %i times', async (_name, wait, attempted) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_000_000);
    loginA();
    localStorage.setItem(
      KEY_A,
      JSON.stringify([{ ...input('k/'), id: 'k/:task-1', attempts: 9, nextAttemptAt: 1_000_000 + wait }]),
    );
    expect(await flushRegistrationQueue(localStorage, fakeApi())).toMatchObject({ attempted });
  });

  it('backs off between failures, never drops an item, and goes at once when asked or queued anew', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    let now = 0;
    vi.setSystemTime(now);
    loginA();
    enqueueRegistration(localStorage, input('k/'));
    const down = fakeApi({ register: '网络错误' });
    for (let failure = 1; failure <= 8; failure += 1) {
      await flushRegistrationQueue(localStorage, down);
      const delay = registrationRetryDelay(failure);
      vi.setSystemTime(now + delay - 1);
      expect(await flushRegistrationQueue(localStorage, down)).toMatchObject({ attempted: 0 });
      now += delay;
      vi.setSystemTime(now);
    }
    expect(down.registered).toHaveLength(8);
    expect(stored(KEY_A)).toEqual([expect.objectContaining({ attempts: 8, lastError: '网络错误' })]);

    vi.setSystemTime(now - 1);
    expect(await flushRegistrationQueue(localStorage, down)).toMatchObject({ attempted: 0 });
    expect(await flushRegistrationQueue(localStorage, down, { ignoreBackoff: true })).toMatchObject({ attempted: 1 });
    enqueueRegistration(localStorage, input('k/', { checksumSha256: 'task-2' }));
    expect(await flushRegistrationQueue(localStorage, fakeApi())).toMatchObject({ attempted: 1, completed: 1 });
    expect(localStorage.getItem(KEY_A)).toBeNull();
  });

  it('keeps items queued or changed while it runs', async () => {
    loginA();
    enqueueRegistration(localStorage, input('a/', { checksumSha256: 't-a', complete: false }));
    enqueueRegistration(localStorage, input('b/', { checksumSha256: 't-b' }));
    const api = fakeApi();
    const register = api.register;
    api.register = async (item) => {
      if (item.ossKey === 'a/') {
        enqueueRegistration(localStorage, input('a/', { checksumSha256: 't-a2' }));
        enqueueRegistration(localStorage, input('c/', { checksumSha256: 't-c' }));
      }
      return register(item);
    };
    expect(await flushRegistrationQueue(localStorage, api)).toMatchObject({ attempted: 2, completed: 2 });
    expect(stored(KEY_A)?.map((item) => item.id)).toEqual(['a/:t-a2', 'c/:t-c']);
  });

  it('stops sending when the login changes mid-way, keeping the rest under the old key', async () => {
    loginA();
    enqueueRegistration(localStorage, input('a/', { checksumSha256: 't-a' }));
    enqueueRegistration(localStorage, input('b/', { checksumSha256: 't-b' }));
    const api = fakeApi();
    const register = api.register;
    api.register = async (item) => {
      const reply = await register(item);
      loginB();
      return reply;
    };
    const summary = await flushRegistrationQueue(localStorage, api);
    expect(summary).toMatchObject({
      attempted: 2,
      failed: 2,
      errors: [LOGIN_SWITCHED_MESSAGE, LOGIN_SWITCHED_MESSAGE],
    });
    expect(api.registered.map((item) => item.id)).toEqual(['a/:t-a']);
    expect(api.completed).toEqual([]);
    expect(stored(KEY_A)?.map((item) => item.id)).toEqual(['a/:t-a', 'b/:t-b']);
    expect(readRegistrationQueue(localStorage)).toEqual([]);
  });

  it('never registers the base key\'s items, whatever session is stored', async () => {
    localStorage.setItem('token', 'x.e30.y');
    enqueueRegistration(localStorage, input(`backups/${PHONE_B}/x/`));
    const api = fakeApi();
    expect(await flushRegistrationQueue(localStorage, api)).toMatchObject({ attempted: 0 });
    expect(api.registered).toEqual([]);
    expect(stored(BASE)).toHaveLength(1);
  });

  it('counts a reply without a backup id as a failure', async () => {
    loginA();
    enqueueRegistration(localStorage, input('k/'));
    const api: RegistrationApi = {
      register: async () => ({}) as { backupId: string },
      complete: async () => undefined,
    };
    expect(await flushRegistrationQueue(localStorage, api)).toMatchObject({ failed: 1 });
    expect(stored(KEY_A)).toHaveLength(1);
  });
});

describe('registerBackup', () => {
  it('announces the queued item, then answers its backup id', async () => {
    loginA();
    const announced: number[] = [];
    const listener = () => announced.push(readRegistrationQueue(localStorage).length);
    window.addEventListener('backup-records-changed', listener);
    const backupId = await registerBackup(localStorage, input('k/'), fakeApi());
    window.removeEventListener('backup-records-changed', listener);
    expect(backupId).toBe('b-task-1');
    expect(announced).toEqual([1]);
  });

  it.each([
    ['the service\'s message', fakeApi({ register: '服务暂不可用' }), '服务暂不可用'],
    ['the retry text when it could not be tried', fakeApi(), RETRY_LATER_MESSAGE],
  ])('fails with %s and keeps the item', async (_name, api, message) => {
    if (message === RETRY_LATER_MESSAGE) logout();
    else loginA();
    await expect(registerBackup(localStorage, input('backups/devices/dev-1/x/'), api)).rejects.toThrow(message);
    expect(stored(message === RETRY_LATER_MESSAGE ? BASE : KEY_A)).toHaveLength(1);
  });

  it('fails with its own item\'s error when another item registered', async () => {
    loginA();
    enqueueRegistration(localStorage, input('a/', { checksumSha256: 't-a' }));
    const api = fakeApi();
    const register = api.register;
    api.register = async (item) => {
      if (item.ossKey === 'b/') throw new Error('备份记录冲突');
      return register(item);
    };
    await expect(registerBackup(localStorage, input('b/', { checksumSha256: 't-b' }), api)).rejects.toThrow(
      '备份记录冲突',
    );
    expect(stored(KEY_A)).toEqual([expect.objectContaining({ id: 'b/:t-b', attempts: 1 })]);
  });

  it('shares a running flush and runs another for an item that came too late for it', async () => {
    loginA();
    const api = fakeApi();
    const [first, second] = await Promise.all([
      registerBackup(localStorage, input('a/', { checksumSha256: 't-a' }), api),
      registerBackup(localStorage, input('b/', { checksumSha256: 't-b' }), api),
    ]);
    expect([first, second]).toEqual(['b-t-a', 'b-t-b']);
    expect(api.registered.map((item) => item.id)).toEqual(['a/:t-a', 'b/:t-b']);
    expect(localStorage.getItem(KEY_A)).toBeNull();
  });
  it('flushes once more, ignoring the backoff, when the network returns during a flush', async () => {
    loginA();
    let serviceUp = false;
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    const api = fakeApi();
    const register = api.register;
    api.register = async (item) => {
      if (!serviceUp) {
        await held;
        throw new Error('服务暂不可用');
      }
      return register(item);
    };
    enqueueRegistration(localStorage, input('a/', { checksumSha256: 't-a' }));
    const before = flushRegistrationQueue(localStorage, api);
    serviceUp = true;
    const afterOnline = flushRegistrationQueue(localStorage, api, { ignoreBackoff: true });
    release();
    await expect(before).resolves.toMatchObject({ completed: 0 });
    await expect(afterOnline).resolves.toMatchObject({ completed: 1 });
    expect(localStorage.getItem(KEY_A)).toBeNull();
  });
});

describe('two accounts on one computer', () => {
  it('each registers only its own items, with its own session', async () => {
    let serviceUp = false;
    const sent = installFakeBackend((request) => {
      if (!serviceUp) return jsonReply({ success: false, error: '服务暂不可用' }, 503);
      const body = request.body ? JSON.parse(request.body) : {};
      return okReply(request.path === '/api/backup/register' ? { backupId: `b-${body.checksumSha256}` } : undefined);
    });
    const tokenA = loginA();
    const itemA = input('backups/devices/dev-1/备份_a/', { checksumSha256: 't-a' });
    await expect(registerBackup(localStorage, itemA, backup)).rejects.toThrow('服务暂不可用');

    logout();
    const tokenB = loginB();
    serviceUp = true;
    expect(readRegistrationQueue(localStorage)).toEqual([]);
    const itemB = input('backups/devices/dev-1/备份_b/', { checksumSha256: 't-b' });
    await expect(registerBackup(localStorage, itemB, backup)).resolves.toBe('b-t-b');
    await flushRegistrationQueue(localStorage, backup, { ignoreBackoff: true });
    const registeredBy = (token: string) =>
      sent
        .filter((r) => r.path === '/api/backup/register' && r.headers.Authorization === `Bearer ${token}`)
        .map((r) => JSON.parse(r.body ?? '{}').checksumSha256);
    expect(registeredBy(tokenB)).toEqual(['t-b']);
    expect(stored(KEY_A)).toEqual([expect.objectContaining({ checksumSha256: 't-a', attempts: 1 })]);

    logout();
    loginA();
    await flushRegistrationQueue(localStorage, backup, { ignoreBackoff: true });
    expect(registeredBy(tokenA)).toEqual(['t-a', 't-a']);
    expect(localStorage.getItem(KEY_A)).toBeNull();
    expect(localStorage.getItem(KEY_B)).toBeNull();
  });
});
