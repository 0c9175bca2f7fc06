// The retention group names a backup source, so the service keeps the newest backups of each
// source apart: a kind word and the SHA-256 of the source's text.
import { getDeviceIdentityCached, sha256Hex } from '../api/identity';
import type { BackupRetention } from '../api/operations';
import { runsOnLinux } from '../desktop/platform';

export type { BackupRetention } from '../api/operations';

export type RetentionKind = 'files' | 'db-copy-full' | 'db-full' | 'db-diff' | 'db-log';

const RETENTION_GROUP = /^(files|db-copy-full|db-full|db-diff|db-log):[0-9a-f]{64}$/;

export function isRetentionGroup(value: unknown): value is string {
  return typeof value === 'string' && RETENTION_GROUP.test(value);
}

// Linux file names are case-sensitive and may hold "\", so there a path is taken as written.
export function pathsAreCaseSensitive(): boolean {
  return runsOnLinux();
}

// The same folders in any order, trailing separators (and, where names ignore case, in any case or
// separator style) give the same text.
export function folderSetText(folders: readonly string[], caseSensitive: boolean = pathsAreCaseSensitive()): string {
  const paths = folders.map((folder) => {
    const path = caseSensitive ? folder : folder.replace(/\\/g, '/');
    const trimmed = path.replace(/\/+$/, '');
    return caseSensitive ? trimmed : trimmed.toLowerCase();
  });
  // Default sort order is by UTF-16 code units.
  return JSON.stringify([...new Set(paths)].sort());
}

// "copy_full" when no kind is given; every kind the table does not name is a full backup.
export function databaseKindWord(kind?: string | null): RetentionKind {
  switch (kind || 'copy_full') {
    case 'copy_full':
      return 'db-copy-full';
    case 'diff':
    case 'differential':
      return 'db-diff';
    case 'log':
      return 'db-log';
    default:
      return 'db-full';
  }
}

// Fails when the device identity cannot be had.
export async function retentionGroup(kind: RetentionKind, sourceText: string): Promise<BackupRetention> {
  const { installationId } = await getDeviceIdentityCached();
  return { installationId, group: `${kind}:${await sha256Hex(sourceText)}` };
}

export function fileRetention(
  folders: readonly string[],
  caseSensitive: boolean = pathsAreCaseSensitive(),
): Promise<BackupRetention> {
  return retentionGroup('files', folderSetText(folders, caseSensitive));
}

export function databaseRetention(sourceId: string, kind?: string | null): Promise<BackupRetention> {
  return retentionGroup(databaseKindWord(kind), sourceId);
}
