import { flushRegistrationQueue, type RegistrationApi } from '../duties/registrationQueue';
import { BACKUP_RECORDS_CHANGED, dispatchWindowEvent } from '../lib/windowEvents';

// The main screen's flush of the registration queue: on entering it, when the network returns and
// every minute. What a flush registered is announced, so open lists drop their waiting rows and the
// overview counts it; a failed flush only waits for the next one.

export const FLUSH_INTERVAL_MS = 60_000;

export interface RegistrationFlushDeps {
  storage(): Storage | null;
  api: RegistrationApi;
  // Reloads the overview figures.
  onRegistered(): void;
}

// Starts the duty; the returned function stops it, and a flush still running then announces nothing.
export function startRegistrationFlush(deps: RegistrationFlushDeps): () => void {
  let stopped = false;
  const flush = async (ignoreBackoff: boolean) => {
    const storage = deps.storage();
    if (!storage) return;
    try {
      const summary = await flushRegistrationQueue(storage, deps.api, { ignoreBackoff });
      if (stopped || summary.completed === 0) return;
      dispatchWindowEvent(BACKUP_RECORDS_CHANGED);
      deps.onRegistered();
    } catch (failure) {
      console.warn('backup registration flush failed', failure);
    }
  };

  // Entering and a returning network are moments the service is likely reachable: waiting items
  // go at once; the minute's flush keeps each item's backoff.
  void flush(true);
  const online = () => void flush(true);
  window.addEventListener('online', online);
  const timer = window.setInterval(() => void flush(false), FLUSH_INTERVAL_MS);
  return () => {
    stopped = true;
    window.removeEventListener('online', online);
    window.clearInterval(timer);
  };
}
