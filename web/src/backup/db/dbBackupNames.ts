// Names of database backups, manual and scheduled. The name becomes one segment of an object key
// and the native side refuses separators and names over 200 bytes, so a database name is cleaned
// and, when it is long in UTF-8, shortened to fit.
import { backupStamp, manualBackupName } from '../../lib/format';

export const MAX_DB_NAME_CHARS = 128;
export const MAX_DB_BACKUP_NAME_BYTES = 200;

const utf8 = new TextEncoder();

function byteLength(text: string): number {
  return utf8.encode(text).length;
}

// Trimmed; "\" and "/" become "_"; control characters go; at most 128 characters (whole code
// points, so no half of a pair is left) and at most `maxBytes` bytes; "database" when empty.
export function cleanDatabaseName(dbName: string, maxBytes: number = Number.POSITIVE_INFINITY): string {
  const chars = Array.from(dbName.trim().replace(/[\\/]/g, '_').replace(/[\u0000-\u001f\u007f]/g, '')).slice(
    0,
    MAX_DB_NAME_CHARS,
  );
  while (chars.length > 0 && byteLength(chars.join('')) > maxBytes) chars.pop();
  const cleaned = chars.join('');
  return cleaned === '' ? 'database' : cleaned;
}

function withDatabaseName(head: string, dbName: string, tail: string): string {
  const room = MAX_DB_BACKUP_NAME_BYTES - byteLength(head) - byteLength(tail);
  return `${head}${cleanDatabaseName(dbName, room)}${tail}`;
}

// "自动DB备份_", the cleaned name, "_" and the stamp.
export function scheduledDbBackupName(dbName: string, time: Date): string {
  return withDatabaseName('自动DB备份_', dbName, `_${backupStamp(time)}`);
}

// The cleaned name, "_" and the manual backup name: erp_备份_20260114-093005-042-1f3a9c2e.
export function manualDbBackupName(dbName: string, time: Date): string {
  return withDatabaseName('', dbName, `_${manualBackupName(time)}`);
}
