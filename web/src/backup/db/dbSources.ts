// SQL Server sources as the native side keeps them, the values and checks of the add form and the
// schedule form, and the texts the database tab shows for them. No state.
import { formatBytes } from '../../lib/format';
import { asPayloadRecord, payloadNumber, payloadText, type PayloadRecord } from '../../lib/payload';
import type { DbBackupProgress } from './dbBackupTasks';

export type DbAuthType = 'sql' | 'windows';
export type ScheduleFrequency = 'daily' | 'weekly' | 'monthly' | 'interval';

export interface DbSource {
  id: string;
  name: string;
  // A host name, or host and instance joined by "\".
  host: string;
  port: number;
  database: string;
  authType: DbAuthType;
  username: string | null;
  scheduleEnabled: boolean;
  scheduleFreq: ScheduleFrequency;
  scheduleHour: number;
  scheduleMinute: number;
  intervalMinutes: number;
}

export interface DbSourceInput {
  name: string;
  host: string;
  port: number;
  database: string;
  authType: DbAuthType;
  username?: string;
  password?: string;
}

export interface ResumableDbBackup {
  taskId: string;
  backupName: string;
  sourceId: string;
  kind: string;
  totalBytes: number;
  // Percent of parts uploaded.
  progress: number;
  // The local backup file still exists.
  resumable: boolean;
}

export interface ConnectionTestResult {
  ok: boolean;
  msg: string;
}

export const DEFAULT_DB_PORT = 1433;
export const DEFAULT_DB_HOST = 'localhost';
export const DEFAULT_DB_USERNAME = 'sa';
export const DEFAULT_INTERVAL_MINUTES = 60;
export const MAX_TEST_MESSAGE_CHARS = 60;

export const FREQUENCIES: readonly { value: ScheduleFrequency; label: string }[] = [
  { value: 'daily', label: '每天' },
  { value: 'weekly', label: '每周' },
  { value: 'monthly', label: '每月' },
  { value: 'interval', label: '间隔' },
];

function twoDigits(value: number): string {
  return String(value).padStart(2, '0');
}

export const HOUR_OPTIONS: readonly { value: number; label: string }[] = Array.from({ length: 24 }, (_, h) => ({
  value: h,
  label: twoDigits(h),
}));

export const MINUTE_OPTIONS: readonly { value: number; label: string }[] = Array.from({ length: 12 }, (_, i) => ({
  value: i * 5,
  label: twoDigits(i * 5),
}));

const FREQUENCY_VALUES: ReadonlySet<string> = new Set(FREQUENCIES.map((f) => f.value));

// The native side counts any other frequency text as daily.
function frequencyOf(value: string): ScheduleFrequency {
  return FREQUENCY_VALUES.has(value) ? (value as ScheduleFrequency) : 'daily';
}

function readSource(record: PayloadRecord): DbSource {
  const username = record.username;
  return {
    id: payloadText(record, 'id'),
    name: payloadText(record, 'name'),
    host: payloadText(record, 'host'),
    port: payloadNumber(record, 'port', DEFAULT_DB_PORT),
    database: payloadText(record, 'database'),
    authType: payloadText(record, 'authType') === 'windows' ? 'windows' : 'sql',
    username: typeof username === 'string' ? username : null,
    scheduleEnabled: record.scheduleEnabled === true,
    scheduleFreq: frequencyOf(payloadText(record, 'scheduleFreq', 'daily')),
    scheduleHour: payloadNumber(record, 'scheduleHour'),
    scheduleMinute: payloadNumber(record, 'scheduleMinute'),
    intervalMinutes: payloadNumber(record, 'intervalMinutes', DEFAULT_INTERVAL_MINUTES),
  };
}

// Entries without an id cannot be selected, tested or removed, so they are left out.
export function readDbSources(answer: unknown): DbSource[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .map(asPayloadRecord)
    .filter((r): r is PayloadRecord => r !== null)
    .map(readSource)
    .filter((s) => s.id !== '');
}

export function readDbSource(answer: unknown): DbSource | null {
  const [source] = readDbSources([answer]);
  return source ?? null;
}

export function readResumableDbBackups(answer: unknown): ResumableDbBackup[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .map(asPayloadRecord)
    .filter((r): r is PayloadRecord => r !== null)
    .map((r) => ({
      taskId: payloadText(r, 'taskId'),
      backupName: payloadText(r, 'backupName'),
      sourceId: payloadText(r, 'sourceId'),
      kind: payloadText(r, 'kind'),
      totalBytes: payloadNumber(r, 'totalBytes'),
      progress: payloadNumber(r, 'progress'),
      resumable: r.resumable === true,
    }))
    .filter((item) => item.taskId !== '');
}

// --- Add form -------------------------------------------------------------------------------

export interface DbSourceForm {
  name: string;
  host: string;
  // The field's text: digits only.
  port: string;
  database: string;
  authType: DbAuthType;
  username: string;
  password: string;
}

export function emptyDbSourceForm(): DbSourceForm {
  return {
    name: '',
    host: DEFAULT_DB_HOST,
    port: String(DEFAULT_DB_PORT),
    database: '',
    authType: 'sql',
    username: DEFAULT_DB_USERNAME,
    password: '',
  };
}

// What the field keeps as the user types.
export function portFieldText(typed: string): string {
  return typed.replace(/\D/g, '');
}

export function editDbSourceForm(form: DbSourceForm, patch: Partial<DbSourceForm>): DbSourceForm {
  const next = { ...form, ...patch };
  if (patch.port !== undefined) next.port = portFieldText(patch.port);
  return next;
}

export function canSaveDbSourceForm(form: DbSourceForm): boolean {
  const filled = (text: string) => text.trim() !== '';
  return (
    filled(form.name) &&
    filled(form.host) &&
    filled(form.database) &&
    (form.authType !== 'sql' || filled(form.username))
  );
}

// The password goes exactly as typed; Windows logins carry no user name or password.
export function dbSourceInput(form: DbSourceForm): DbSourceInput {
  const port = Number.parseInt(form.port, 10);
  const input: DbSourceInput = {
    name: form.name.trim(),
    host: form.host.trim(),
    port: Number.isFinite(port) && port !== 0 ? port : DEFAULT_DB_PORT,
    database: form.database.trim(),
    authType: form.authType,
  };
  if (form.authType === 'sql') {
    input.username = form.username.trim();
    input.password = form.password;
  }
  return input;
}

// --- Schedule form --------------------------------------------------------------------------

export interface ScheduleForm {
  enabled: boolean;
  frequency: ScheduleFrequency;
  hour: number;
  minute: number;
  // The field's text.
  intervalMinutes: string;
}

export interface ScheduleUpdate {
  sourceId: string;
  scheduleEnabled: boolean;
  scheduleFreq: ScheduleFrequency;
  scheduleHour: number;
  scheduleMinute: number;
  intervalMinutes: number;
}

export function scheduleFormOf(source: DbSource | null): ScheduleForm {
  return {
    enabled: source?.scheduleEnabled ?? false,
    frequency: source?.scheduleFreq ?? 'daily',
    hour: source?.scheduleHour ?? 0,
    minute: source?.scheduleMinute ?? 0,
    intervalMinutes: String(source?.intervalMinutes ?? DEFAULT_INTERVAL_MINUTES),
  };
}

// Anything that is no integer, or 0, becomes 60; the native side limits the rest.
export function intervalFromField(text: string): number {
  const value = Number.parseInt(text, 10);
  return Number.isFinite(value) && value !== 0 ? value : DEFAULT_INTERVAL_MINUTES;
}

export function scheduleUpdate(sourceId: string, form: ScheduleForm): ScheduleUpdate {
  return {
    sourceId,
    scheduleEnabled: form.enabled,
    scheduleFreq: form.frequency,
    scheduleHour: form.hour,
    scheduleMinute: form.minute,
    intervalMinutes: intervalFromField(form.intervalMinutes),
  };
}

// The form says what the source's timer would do once saved; until then the timer keeps the
// stored schedule, so a switch turned on and left unsaved must not pass for a running schedule.
export function scheduleFormUnsaved(source: DbSource, form: ScheduleForm): boolean {
  const shown = scheduleUpdate(source.id, form);
  const stored = scheduleUpdate(source.id, scheduleFormOf(source));
  return (Object.keys(shown) as (keyof ScheduleUpdate)[]).some((key) => shown[key] !== stored[key]);
}

export const SCHEDULE_UNSAVED_TEXT = '更改尚未保存，定时备份仍按已保存的设置执行';

export function scheduleCardTitle(source: DbSource): string {
  return `定时备份 · ${source.name}`;
}

// --- Texts ----------------------------------------------------------------------------------

// What keeps a stored password safe where the program runs: DPAPI on Windows; on Linux a key of
// the user's own, in the desktop's keyring or, without one, in a file only the user can read.
export function passwordProtectionNote(onLinux: boolean): string {
  return onLinux
    ? '密码将加密保存在本机，密钥由系统密钥环（Secret Service）保管，没有密钥环时存于仅当前用户可读的密钥文件，不会明文存储或上传。'
    : '密码将通过 Windows DPAPI 加密保存在本机，不会明文存储或上传。';
}

// A named instance ("host\instance") is reached without a port.
export function dbSourceAddress(source: DbSource): string {
  return source.host.includes('\\') ? source.host : `${source.host}:${source.port}`;
}

export function dbSourceAuthText(source: DbSource): string {
  return source.authType === 'windows' ? 'Windows 认证' : `SQL 账号 ${source.username ?? ''}`;
}

// Second line of a source row: address, then the login.
export function dbSourceDetail(source: DbSource): string {
  return `${dbSourceAddress(source)} · ${dbSourceAuthText(source)}`;
}

export function dbSourceTitle(source: DbSource): string {
  return `${source.name} · ${source.database}`;
}

// The server's version text runs over several lines; its first line names it.
export function connectionTestMessage(versionText: string): string {
  const [firstLine = ''] = String(versionText).split(/\r?\n/);
  return Array.from(firstLine).slice(0, MAX_TEST_MESSAGE_CHARS).join('');
}

export type ConnectionStatus = 'testing' | 'connected' | 'failed' | 'untested';

export function connectionStatus(testing: boolean, result: ConnectionTestResult | undefined): ConnectionStatus {
  if (testing) return 'testing';
  if (!result) return 'untested';
  return result.ok ? 'connected' : 'failed';
}

export const CONNECTION_STATUS_TEXT: Readonly<Record<ConnectionStatus, string>> = {
  testing: '连接中…',
  connected: '已连接',
  failed: '连接失败',
  untested: '未测试',
};

export function connectionResultText(result: ConnectionTestResult): string {
  return `${result.ok ? '连接成功：' : '连接失败：'}${result.msg}`;
}

export function resumableDbBackupText(item: ResumableDbBackup): string {
  const lost = item.resumable ? '' : ' · 临时文件已丢失，无法续传';
  return `已传 ${item.progress.toFixed(1)}% · ${formatBytes(item.totalBytes)}${lost}`;
}

// What the running card shows: the upload with its figures, or SQL Server still writing the file.
export type DbRunView =
  | {
      phase: 'uploading';
      title: string;
      percentText: string;
      // For the bar's width, 0 to 100.
      percent: number;
      framesText: string;
      bytesText: string;
    }
  | { phase: 'preparing'; title: string; hint: string };

export const DB_CANCELLING_TITLE = '正在取消备份...';

// While a cancel waits for SQL Server, the hint says that nothing will be sent.
export function dbRunView(progress: DbBackupProgress | null, cancelling = false): DbRunView {
  if (!progress) {
    if (cancelling) {
      return { phase: 'preparing', title: DB_CANCELLING_TITLE, hint: 'SQL Server 写完备份文件后即取消，不会上传' };
    }
    return { phase: 'preparing', title: '正在准备备份...', hint: 'SQL Server 正在生成备份文件，请稍候...' };
  }
  return {
    phase: 'uploading',
    title: cancelling ? DB_CANCELLING_TITLE : '正在备份数据库（加密上传中）',
    percentText: `${progress.overallProgress.toFixed(1)}%`,
    percent: Math.min(100, Math.max(0, progress.overallProgress)),
    framesText: `分片: ${progress.framesDone}/${progress.framesTotal}`,
    bytesText: `${formatBytes(progress.uploadedBytes)}/${formatBytes(progress.totalBytes)}`,
  };
}

const PULSE_RULE = '@keyframes pulse { 0% { opacity: 0.6; } 50% { opacity: 1; } 100% { opacity: 0.6; } }';
export const PULSE_ANIMATION = 'pulse 1.5s infinite';

function hasPulse(sheet: CSSStyleSheet): boolean {
  try {
    return Array.from(sheet.cssRules).some((rule) => rule instanceof CSSKeyframesRule && rule.name === 'pulse');
  } catch {
    // Rules of a sheet from another origin cannot be read; assume none there.
    return false;
  }
}

// The preparing bar pulses; the rule goes into the page's first style sheet once.
export function ensurePulseKeyframes(doc: Document = document): void {
  const sheets = Array.from(doc.styleSheets);
  if (sheets.some(hasPulse)) return;
  let sheet = sheets[0];
  if (!sheet) {
    const style = doc.createElement('style');
    doc.head.appendChild(style);
    sheet = style.sheet as CSSStyleSheet;
  }
  try {
    sheet.insertRule(PULSE_RULE, sheet.cssRules.length);
  } catch {
    // Without the rule the bar is only still.
  }
}
