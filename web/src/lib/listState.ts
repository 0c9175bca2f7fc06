// A list loaded from the backup service: one that could not be loaded is not an empty one, and
// a failed reload keeps what was shown before.
import { errorText } from '../api/client';

export type ListShows = 'loading' | 'failed' | 'empty' | 'rows';

export interface ListStatus {
  // A load has worked at least once.
  loaded: boolean;
  // The newest load's failure, null when it worked or none has ended yet.
  failure: string | null;
}

export const LIST_NOT_LOADED: ListStatus = Object.freeze({ loaded: false, failure: null });

// What a list's place shows, given how many rows there are to show.
export function listShows(rows: number, status: ListStatus): ListShows {
  if (rows > 0) return 'rows';
  if (status.failure !== null) return 'failed';
  return status.loaded ? 'empty' : 'loading';
}

// The failure above rows still shown: when they are the last load's, it says so.
export function keptRowsNotice(status: ListStatus): string | null {
  if (status.failure === null) return null;
  return status.loaded ? `${status.failure}（显示的是上次加载的内容）` : status.failure;
}

// "What failed" and the failure's own reason, when it gives one.
export function loadFailureText(what: string, failure: unknown): string {
  const reason = failure === null || failure === undefined ? '' : errorText(failure).trim();
  return reason === '' ? what : `${what}：${reason}`;
}

// The records of the last complete load, for the loads that fail after it.
export class KeptRecords<T extends { id: string }> {
  private kept: T[] | null = null;

  get loaded(): boolean {
    return this.kept !== null;
  }

  // Null before a complete load.
  get records(): readonly T[] | null {
    return this.kept;
  }

  // The records to show after a load: `fresh` alone when the load was complete; otherwise
  // `fresh` (what could be fetched before the failure) followed by the kept ones it lacks.
  settle(fresh: readonly T[], complete: boolean): T[] {
    if (complete) {
      this.kept = [...fresh];
      return [...fresh];
    }
    const seen = new Set(fresh.map((record) => record.id));
    return [...fresh, ...(this.kept ?? []).filter((record) => !seen.has(record.id))];
  }

  // A record deleted here must not come back with a failed load.
  forget(id: string): void {
    if (this.kept) this.kept = this.kept.filter((record) => record.id !== id);
  }
}
