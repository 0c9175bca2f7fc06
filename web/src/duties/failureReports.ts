// Short coded records of failures, kept per phone and device until the heartbeat has delivered
// them. Separate from the alerts the user sees.
import { decodeTokenPayload, textClaim } from '../api/token';
import { monitorFailuresKey, readPhone, readToken } from '../lib/storageKeys';
import { BACKUP_RUNTIME_FAILED, dispatchWindowEvent } from '../lib/windowEvents';
import { isRetentionGroup, type BackupRetention } from '../lib/retentionGroups';

export type FailureCode = 'backup_failed' | 'registration_failed' | 'schedule_sync_failed';

export interface FailureReport {
  id: string;
  code: FailureCode;
  // "client" or a retention group.
  sourceGroup: string;
  occurredAt: string;
}

export type FailureGroup = string | BackupRetention;

// A key is filled only while its account and device are logged in; if the service stays away,
// or the account never returns, the oldest reports give way.
export const MAX_STORED_FAILURE_REPORTS = 100;

const CODES: ReadonlySet<string> = new Set<FailureCode>([
  'backup_failed',
  'registration_failed',
  'schedule_sync_failed',
]);

// What this page life last stored, or tried to store, per key: reports survive a failed write.
const inMemory = new Map<string, FailureReport[]>();

export function failureReportKey(): string {
  return monitorFailuresKey(readPhone(), textClaim(decodeTokenPayload(readToken()), 'deviceId'));
}

function isStoredReport(entry: unknown): entry is FailureReport {
  if (entry === null || typeof entry !== 'object') return false;
  const { id, code, sourceGroup, occurredAt } = entry as Record<string, unknown>;
  return (
    typeof id === 'string' &&
    typeof code === 'string' &&
    CODES.has(code) &&
    (sourceGroup === 'client' || isRetentionGroup(sourceGroup)) &&
    typeof occurredAt === 'string' &&
    !Number.isNaN(Date.parse(occurredAt))
  );
}

function readStored(key: string): FailureReport[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(key) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter(isStoredReport) : [];
  } catch {
    return [];
  }
}

// Stored reports, then this page life's copy; one entry per id, at its first place with its last
// value. Only the newest reports are kept.
export function readFailureReports(key: string = failureReportKey()): FailureReport[] {
  const byId = new Map<string, FailureReport>();
  for (const report of [...readStored(key), ...(inMemory.get(key) ?? [])]) byId.set(report.id, report);
  return [...byId.values()].slice(-MAX_STORED_FAILURE_REPORTS);
}

function store(key: string, reports: FailureReport[]): void {
  inMemory.set(key, reports);
  try {
    if (reports.length === 0) localStorage.removeItem(key);
    else localStorage.setItem(key, JSON.stringify(reports));
  } catch {
    console.warn('设备故障报告暂未持久化，将在本次运行内重试');
  }
}

function groupText(group: FailureGroup | undefined): string {
  if (typeof group === 'string') return group;
  return typeof group?.group === 'string' ? group.group : 'client';
}

function isPending<T>(value: T | PromiseLike<T>): value is PromiseLike<T> {
  return typeof (value as { then?: unknown } | null)?.then === 'function';
}

// The key and time are those of the call; a pending group (that fails: "client") delays only the
// storing. The event goes out only while the same phone and device are still logged in.
export function recordFailureReport(
  code: FailureCode = 'backup_failed',
  group: FailureGroup | PromiseLike<FailureGroup> = 'client',
): Promise<FailureReport> {
  const key = failureReportKey();
  const id = crypto.randomUUID();
  const occurredAt = new Date().toISOString();
  const finish = (known: FailureGroup | undefined): FailureReport => {
    const report: FailureReport = { id, code, sourceGroup: groupText(known), occurredAt };
    const reports = readFailureReports(key);
    if (!reports.some((r) => r.id === id)) reports.push(report);
    store(key, reports.slice(-MAX_STORED_FAILURE_REPORTS));
    if (failureReportKey() === key) dispatchWindowEvent(BACKUP_RUNTIME_FAILED);
    return report;
  };
  if (!isPending(group)) return Promise.resolve(finish(group));
  return Promise.resolve(group).then(finish, () => finish('client'));
}

// After the heartbeat delivered them.
export function removeFailureReports(ids: Iterable<string>, key: string = failureReportKey()): void {
  const delivered = new Set(ids);
  store(key, readFailureReports(key).filter((report) => !delivered.has(report.id)));
}
