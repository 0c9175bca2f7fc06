// How the page shows sizes and times, and how it names the backups it starts.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  // Sizes below one byte and beyond the last unit stay in the nearest unit there is.
  const i = Math.min(Math.max(Math.floor(Math.log(n) / Math.log(1024)), 0), UNITS.length - 1);
  const v = n / Math.pow(1024, i);
  return `${v < 10 ? v.toFixed(2) : v.toFixed(1)} ${UNITS[i]}`;
}

export function formatRelativeTime(time: Date | number, now: number = Date.now()): string {
  const at = time instanceof Date ? time.getTime() : time;
  if (!Number.isFinite(at)) return '';
  const minutes = Math.floor((now - at) / 60_000);
  if (minutes < 1) return '刚刚';
  if (minutes < 60) return `${minutes} 分钟前`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} 小时前`;
  return `${Math.floor(hours / 24)} 天前`;
}

const SPACED_UTC = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$/;
const ISO_WITHOUT_ZONE = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?$/;

// The service writes its times without a zone; they are UTC.
export function parseServerTime(text: string | null | undefined): Date | null {
  if (!text) return null;
  let value = text.trim();
  if (value === '') return null;
  if (SPACED_UTC.test(value)) value = value.replace(' ', 'T') + 'Z';
  else if (ISO_WITHOUT_ZONE.test(value)) value += 'Z';
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

const FULL_FORMAT: Intl.DateTimeFormatOptions = {
  year: 'numeric',
  month: 'numeric',
  day: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
};

const fullFormat = new Intl.DateTimeFormat('zh-CN', { ...FULL_FORMAT, timeZone: 'Asia/Shanghai' });

const shortFormat = new Intl.DateTimeFormat('zh-CN', {
  timeZone: 'Asia/Shanghai',
  month: 'numeric',
  day: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});

function toDate(t: Date | string | null | undefined): Date | null {
  if (t instanceof Date) return Number.isNaN(t.getTime()) ? null : t;
  return parseServerTime(t);
}

export function formatDateTime(t: Date | string | null | undefined): string {
  const date = toDate(t);
  return date ? fullFormat.format(date) : '';
}

// In the computer's own zone, the one its schedulers fire in: a schedule's times are local, so
// its forecast must be too. Made per call, since the zone may change while the page runs.
export function formatLocalDateTime(t: Date | string | null | undefined): string {
  const date = toDate(t);
  return date ? new Intl.DateTimeFormat('zh-CN', FULL_FORMAT).format(date) : '';
}

export function formatShortDateTime(t: Date | string | null | undefined): string {
  const date = toDate(t);
  return date ? shortFormat.format(date) : '';
}

function pad(value: number, width = 2): string {
  return String(value).padStart(width, '0');
}

// Local time to the millisecond plus a random tail, so two backups never share a name.
export function backupStamp(time: Date): string {
  const date = `${pad(time.getFullYear(), 4)}${pad(time.getMonth() + 1)}${pad(time.getDate())}`;
  const clock = `${pad(time.getHours())}${pad(time.getMinutes())}${pad(time.getSeconds())}`;
  return `${date}-${clock}-${pad(time.getMilliseconds(), 3)}-${crypto.randomUUID().slice(0, 8)}`;
}

export function manualBackupName(time: Date): string {
  return `备份_${backupStamp(time)}`;
}

export function scheduledBackupName(time: Date): string {
  return `自动备份_${backupStamp(time)}`;
}

export function backupObjectPrefix(prefix: string, name: string): string {
  return `${prefix.endsWith('/') ? prefix : prefix + '/'}${name}/`;
}
