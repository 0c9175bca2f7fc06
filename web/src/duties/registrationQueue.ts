// Every finished backup is registered with the service through a queue in local storage, one list
// per account and device, so a registration survives a lost network, a restart and a switch of
// account. Items of another login stay under its key until that login returns to this device.
import { errorText } from '../api/client';
import type { BackupRegistration, BackupRetention } from '../api/operations';
import { decodeTokenPayload, textClaim } from '../api/token';
import {
  PHONE_KEY,
  REGISTRATION_QUEUE_KEY,
  TOKEN_KEY,
  accountPhonesKey,
  deviceOwnerKey,
  legacyDeviceKey,
  registrationQueueKey,
} from '../lib/storageKeys';
import { BACKUP_RECORDS_CHANGED, dispatchWindowEvent } from '../lib/windowEvents';

export type { BackupRegistration } from '../api/operations';

// What a backup runner hands over; the queue adds the id, the owner and the attempt bookkeeping.
export interface RegistrationInput {
  fileName: string;
  ossKey: string;
  fileSize: number;
  // The native task id: the field carries no checksum.
  checksumSha256: string;
  partsTotal: number;
  complete?: boolean;
  retention?: BackupRetention;
}

export interface FlushSummary {
  attempted: number;
  completed: number;
  failed: number;
  errors: string[];
  completedItems: { id: string; backupId: string }[];
}

// The backup group of the API client fits.
export interface RegistrationApi {
  register(item: BackupRegistration): Promise<{ backupId: string }>;
  complete(backupId: string): Promise<unknown>;
}

export interface FlushOptions {
  // For moments when the service is likely back (the network returned): waiting items go at once.
  ignoreBackoff?: boolean;
}

// The queue's own bookkeeping beside the item; it is never sent.
type QueueItem = BackupRegistration & { nextAttemptAt?: number };

export const RETRY_BASE_DELAY_MS = 60_000;
// An outage may end without an `online` event; then only the minute's flush, which keeps each wait,
// registers what finished meanwhile, so no wait outlasts a few minutes.
export const RETRY_MAX_DELAY_MS = 5 * 60_000;

export const LOGIN_SWITCHED_MESSAGE = '登录账号或设备已切换，等待原设备登录后重试';
export const RETRY_LATER_MESSAGE = '备份记录将在网络恢复后重试';
const NO_BACKUP_ID_MESSAGE = '服务端未返回备份记录编号';

const MOBILE_PHONE = /^1[3-9]\d{9}$/;
const DEVICE_LAYOUT = /^backups\/devices\/([^/]+)\//;
const LEGACY_LAYOUT = /^backups\/([^/]+)\//;

// A failed item waits 60 s, then twice as long after each further failure, at most 5 min.
export function registrationRetryDelay(attempts: number): number {
  return Math.min(RETRY_BASE_DELAY_MS * 2 ** Math.max(attempts - 1, 0), RETRY_MAX_DELAY_MS);
}

// A wait that reaches past the longest one (stored by an older client, or the clock was set back)
// is over.
function waiting(item: QueueItem, now: number): boolean {
  const until = item.nextAttemptAt;
  return typeof until === 'number' && until > now && until - now <= RETRY_MAX_DELAY_MS;
}

interface Login {
  phone: string | null;
  userId: string | null;
  deviceId: string | null;
  key: string;
}

function currentLogin(storage: Storage): Login {
  const claims = decodeTokenPayload(storage.getItem(TOKEN_KEY));
  const userId = textClaim(claims, 'userId');
  const deviceId = textClaim(claims, 'deviceId');
  const phone = storage.getItem(PHONE_KEY)?.trim() || null;
  return { phone, userId, deviceId, key: registrationQueueKey({ userId, phone, deviceId }) };
}

function deviceSegment(ossKey: string): string | null {
  return DEVICE_LAYOUT.exec(ossKey)?.[1] ?? null;
}

function legacySegment(ossKey: string): string | null {
  const segment = LEGACY_LAYOUT.exec(ossKey)?.[1];
  return segment && segment !== 'devices' ? segment : null;
}

function nonEmptyText(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

function readQueueItem(entry: unknown): QueueItem | null {
  if (entry === null || typeof entry !== 'object' || Array.isArray(entry)) return null;
  const item = entry as Record<string, unknown>;
  if (![item.id, item.ossKey, item.fileName, item.checksumSha256].every((v) => typeof v === 'string')) return null;
  const attempts = typeof item.attempts === 'number' && item.attempts >= 0 ? item.attempts : 0;
  return { ...item, complete: item.complete !== false, attempts } as QueueItem;
}

function readList(storage: Storage, key: string): QueueItem[] {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(key) ?? '[]');
    if (!Array.isArray(parsed)) return [];
    return parsed.map(readQueueItem).filter((item): item is QueueItem => item !== null);
  } catch {
    return [];
  }
}

function writeList(storage: Storage, key: string, items: QueueItem[]): void {
  if (items.length === 0) storage.removeItem(key);
  else storage.setItem(key, JSON.stringify(items));
}

// The current phone first, then the account's other mobile numbers.
function knownPhones(storage: Storage, login: Login): string[] {
  const phones = login.phone ? [login.phone] : [];
  if (login.userId) {
    try {
      const listed: unknown = JSON.parse(storage.getItem(accountPhonesKey(login.userId)) ?? '[]');
      if (Array.isArray(listed)) {
        phones.push(...listed.filter((p): p is string => typeof p === 'string' && MOBILE_PHONE.test(p)));
      }
    } catch {
      // Unreadable: only the current phone.
    }
  }
  return [...new Set(phones)];
}

function belongsToLogin(storage: Storage, item: QueueItem, login: Login, known: string[]): boolean {
  const ownerUserId = item.ownerUserId as unknown;
  if (ownerUserId !== undefined && ownerUserId !== null && ownerUserId !== '' && ownerUserId !== login.userId) {
    return false;
  }
  const ownerKnown = typeof item.ownerPhone === 'string' && known.includes(item.ownerPhone);
  const device = nonEmptyText(item.deviceId) ?? deviceSegment(item.ossKey);
  if (device !== null) {
    return device === login.deviceId && (ownerKnown || storage.getItem(deviceOwnerKey(device)) === login.phone);
  }
  const legacyPhone = legacySegment(item.ossKey);
  const legacyDeviceMatches =
    login.deviceId === null ||
    (login.phone !== null && storage.getItem(legacyDeviceKey(login.phone)) === login.deviceId);
  return legacyDeviceMatches && (ownerKnown || (legacyPhone !== null && known.includes(legacyPhone)));
}

function stampOwner(item: QueueItem, login: Login): QueueItem {
  return {
    ...item,
    ...(login.phone ? { ownerPhone: login.phone } : {}),
    ...(login.userId ? { ownerUserId: login.userId } : {}),
    ...(login.deviceId ? { deviceId: login.deviceId } : {}),
  };
}

// The current login's items, after moving in those of other keys that belong to it.
export function readRegistrationQueue(storage: Storage): BackupRegistration[] {
  const login = currentLogin(storage);
  const current = readList(storage, login.key);
  if (login.phone === null) return current;

  const known = knownPhones(storage, login);
  const sources = new Set([
    REGISTRATION_QUEUE_KEY,
    ...known.flatMap((phone) => [
      registrationQueueKey({ phone }),
      registrationQueueKey({ phone, deviceId: login.deviceId }),
    ]),
    // Items queued before the session was bound to this device.
    ...(login.userId && login.deviceId ? [registrationQueueKey({ userId: login.userId })] : []),
  ]);
  sources.delete(login.key);

  const taken = new Map<string, QueueItem[]>();
  for (const source of sources) {
    const items = readList(storage, source).filter((item) => belongsToLogin(storage, item, login, known));
    if (items.length > 0) taken.set(source, items);
  }
  if (taken.size === 0) return current;

  const merged = new Map<string, QueueItem>();
  for (const item of [...[...taken.values()].flat(), ...current]) merged.set(item.id, stampOwner(item, login));
  const list = [...merged.values()];
  // Written before the sources lose them: an interruption leaves a copy, never a loss.
  writeList(storage, login.key, list);
  for (const [source, items] of taken) {
    const ids = new Set(items.map((item) => item.id));
    writeList(storage, source, readList(storage, source).filter((item) => !ids.has(item.id)));
  }
  return list;
}

function givenFields(input: RegistrationInput): Partial<RegistrationInput> {
  const fields: Partial<RegistrationInput> = {
    fileName: input.fileName,
    ossKey: input.ossKey,
    fileSize: input.fileSize,
    checksumSha256: input.checksumSha256,
    partsTotal: input.partsTotal,
  };
  if (input.complete !== undefined) fields.complete = input.complete;
  if (input.retention !== undefined) fields.retention = input.retention;
  return fields;
}

// Places the item under its owner's key (the base key when it cannot be placed under this login)
// and returns the current login's list. A partial registration never replaces a complete one.
export function enqueueRegistration(storage: Storage, input: RegistrationInput): BackupRegistration[] {
  const login = currentLogin(storage);
  const { phone, deviceId, userId } = login;
  if (phone !== null && deviceId !== null) storage.setItem(deviceOwnerKey(deviceId), phone);

  const keyDevice = deviceSegment(input.ossKey);
  const keyPhoneSegment = legacySegment(input.ossKey);
  const keyPhone =
    keyPhoneSegment !== null && phone !== null && knownPhones(storage, login).includes(keyPhoneSegment)
      ? phone
      : keyPhoneSegment;
  const owner = keyPhone ?? ((keyDevice !== null ? storage.getItem(deviceOwnerKey(keyDevice)) : phone) || null);
  const ownerDevice = keyDevice ?? (owner === phone ? deviceId : null);
  const ownerUser = owner === phone && (keyDevice === null || keyDevice === deviceId) ? userId : null;
  const target =
    phone === null || (keyPhone !== null && keyPhone !== phone)
      ? REGISTRATION_QUEUE_KEY
      : registrationQueueKey({ userId: ownerUser, phone: owner, deviceId: ownerDevice });

  const list = target === login.key ? (readRegistrationQueue(storage) as QueueItem[]) : readList(storage, target);
  const ownerFields = {
    ...(owner !== null ? { ownerPhone: owner } : {}),
    ...(ownerUser !== null ? { ownerUserId: ownerUser } : {}),
    ...(ownerDevice !== null ? { deviceId: ownerDevice } : {}),
  };
  const id = `${input.ossKey}:${input.checksumSha256}`;
  const index = list.findIndex((item) => item.ossKey === input.ossKey);
  if (index >= 0) {
    const stored = list[index];
    if (stored.complete && input.complete === false) return list;
    // A new registration from a runner is tried at once; its failures so far stay counted.
    const rest: QueueItem = { ...stored };
    delete rest.nextAttemptAt;
    list[index] = {
      ...rest,
      ...givenFields(input),
      ...ownerFields,
      id,
      complete: stored.complete || input.complete !== false,
    };
  } else {
    const complete = input.complete !== false;
    list.push({ ...givenFields(input), ...ownerFields, id, complete, attempts: 0 } as QueueItem);
  }
  writeList(storage, target, list);
  return readRegistrationQueue(storage);
}

function requestBody(item: QueueItem): BackupRegistration {
  const body: QueueItem = { ...item };
  delete body.nextAttemptAt;
  return body;
}

async function registerItem(storage: Storage, api: RegistrationApi, key: string, item: QueueItem): Promise<string> {
  // Checked right before each request, which reads the session token as it starts: an item is
  // never sent with another login's session.
  const ensureSameLogin = () => {
    if (currentLogin(storage).key !== key) throw new Error(LOGIN_SWITCHED_MESSAGE);
  };
  ensureSameLogin();
  const reply = await api.register(requestBody(item));
  const backupId: unknown = reply?.backupId;
  if ((typeof backupId !== 'string' || backupId === '') && typeof backupId !== 'number') {
    throw new Error(NO_BACKUP_ID_MESSAGE);
  }
  if (item.complete) {
    ensureSameLogin();
    await api.complete(String(backupId));
  }
  return String(backupId);
}

async function runFlush(storage: Storage, api: RegistrationApi, options: FlushOptions): Promise<FlushSummary> {
  const summary: FlushSummary = { attempted: 0, completed: 0, failed: 0, errors: [], completedItems: [] };
  const key = currentLogin(storage).key;
  // The base key holds items no login could claim; only the login they belong to moves them out,
  // so a session without a known account never registers them.
  if (key === REGISTRATION_QUEUE_KEY) return summary;

  const items = readRegistrationQueue(storage) as QueueItem[];
  const remembered = new Map(items.map((item) => [item.id, JSON.stringify(item)]));
  const now = Date.now();
  // In list order: failed copies and items whose wait has not ended.
  const staying: QueueItem[] = [];
  for (const item of items) {
    if (!options.ignoreBackoff && waiting(item, now)) {
      staying.push(item);
      continue;
    }
    summary.attempted += 1;
    try {
      const backupId = await registerItem(storage, api, key, item);
      summary.completed += 1;
      summary.completedItems.push({ id: item.id, backupId });
    } catch (failure) {
      const message = errorText(failure);
      const attempts = (item.attempts ?? 0) + 1;
      summary.failed += 1;
      summary.errors.push(message);
      const nextAttemptAt = Date.now() + registrationRetryDelay(attempts);
      staying.push({ ...item, attempts, lastError: message, nextAttemptAt });
    }
  }

  // Items queued or changed while the flush ran win over what the flush kept of them.
  const changed = readList(storage, key).filter((item) => remembered.get(item.id) !== JSON.stringify(item));
  const changedIds = new Set(changed.map((item) => item.id));
  const changedKeys = new Set(changed.map((item) => item.ossKey));
  writeList(storage, key, [
    ...staying.filter((item) => !changedIds.has(item.id) && !changedKeys.has(item.ossKey)),
    ...changed,
  ]);
  return summary;
}

const runningFlushes = new WeakMap<Storage, Promise<FlushSummary>>();
const flushesAfterRunning = new WeakMap<Storage, Promise<FlushSummary>>();

// One flush per storage at a time; a call while one runs shares its result. Items are never
// dropped: a failed item waits (see `registrationRetryDelay`) and is tried again until it registers.
// A call that ignores the backoff (the network came back) while a flush runs gets one more flush
// after it: the running one may have started before the service was back, and its failures would
// otherwise make every item wait out its backoff.
export function flushRegistrationQueue(
  storage: Storage,
  api: RegistrationApi,
  options: FlushOptions = {},
): Promise<FlushSummary> {
  const running = runningFlushes.get(storage);
  if (running && options.ignoreBackoff) {
    let after = flushesAfterRunning.get(storage);
    if (!after) {
      after = running
        .catch(() => undefined)
        .then(() => {
          flushesAfterRunning.delete(storage);
          return flushRegistrationQueue(storage, api, options);
        });
      flushesAfterRunning.set(storage, after);
    }
    return after;
  }
  if (running) return running;
  const flush = runFlush(storage, api, options).finally(() => runningFlushes.delete(storage));
  runningFlushes.set(storage, flush);
  return flush;
}

// Queues one backup, announces it and registers it; the item stays queued when that fails.
export async function registerBackup(
  storage: Storage,
  input: RegistrationInput,
  api: RegistrationApi,
): Promise<string> {
  const queued = enqueueRegistration(storage, input).find((item) => item.ossKey === input.ossKey);
  dispatchWindowEvent(BACKUP_RECORDS_CHANGED);
  const registered = (summary: FlushSummary) =>
    queued && summary.completedItems.find((done) => done.id === queued.id)?.backupId;

  // A flush already running took its items before this one was queued. Asking whether another
  // item completed instead would, after this item failed, flush again while it waits out its
  // backoff and hide its error.
  const joined = runningFlushes.has(storage);
  let summary = await flushRegistrationQueue(storage, api);
  let backupId = registered(summary);
  if (backupId === undefined && queued && joined) {
    summary = await flushRegistrationQueue(storage, api);
    backupId = registered(summary);
  }
  if (backupId) return backupId;
  throw new Error(summary.errors[0] ?? RETRY_LATER_MESSAGE);
}
