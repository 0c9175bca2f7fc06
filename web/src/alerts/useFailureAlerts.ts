import { useCallback, useEffect, useRef, useState } from 'react';
import { isDesktopShell, listen, type UnlistenFn } from '../desktop/framework';
import { PAGE_FAILURE_ALERT } from '../lib/windowEvents';
import { defaultAlertHandlingDeps, handleBackupCompletion, handleFailureAlert, showMainWindow } from './failureAlerts';
import { loadFailureHistory, readFailureAlert, type FailureAlert } from './failureHistory';

const ALERT_EVENT = 'backup-failure-alert';
const COMPLETION_EVENTS = ['backup-complete', 'db-backup-complete'];

// Listens while mounted, inside the desktop shell only.
export function useFailureAlerts() {
  const [lastFailure, setLastFailure] = useState<FailureAlert | null>(null);
  const history = useRef<FailureAlert[]>([]);

  useEffect(() => {
    if (!isDesktopShell) return;
    let active = true;
    const removals: UnlistenFn[] = [];
    const storage = window.localStorage;
    const deps = defaultAlertHandlingDeps(storage);
    history.current = loadFailureHistory(storage);

    const keep = (pending: Promise<UnlistenFn>, event: string) => {
      pending.then(
        (unlisten) => (active ? removals.push(unlisten) : unlisten()),
        (error) => console.error(`Failed to listen to ${event}:`, error),
      );
    };
    const onAlert = (payload: unknown) => {
      const alert = readFailureAlert(payload);
      if (!alert) return;
      setLastFailure(alert);
      history.current = handleFailureAlert(alert, history.current, deps);
      if (alert.isScheduled) void showMainWindow();
    };
    keep(listen(ALERT_EVENT, onAlert), ALERT_EVENT);
    const onPageAlert = (event: Event) => onAlert((event as CustomEvent<unknown>).detail);
    window.addEventListener(PAGE_FAILURE_ALERT, onPageAlert);
    for (const event of COMPLETION_EVENTS) {
      keep(
        listen(event, (payload) => handleBackupCompletion(payload, storage, new Date())),
        event,
      );
    }
    return () => {
      active = false;
      window.removeEventListener(PAGE_FAILURE_ALERT, onPageAlert);
      for (const unlisten of removals.splice(0)) unlisten();
    };
  }, []);

  const clearLastFailure = useCallback(() => setLastFailure(null), []);
  return { lastFailure, clearLastFailure, showMainWindow };
}
