// Whether the two scheduled-run listeners are registered; the heartbeat counts it into the
// scheduler health it reports.
import { BACKUP_LISTENER_HEALTH_CHANGED, dispatchWindowEvent } from '../lib/windowEvents';

export interface ListenerHealth {
  files: boolean;
  database: boolean;
}

export type ListenerKind = keyof ListenerHealth;

const health: ListenerHealth = { files: false, database: false };

export function getListenerHealth(): ListenerHealth {
  return { ...health };
}

export function listenersHealthy(): boolean {
  return health.files && health.database;
}

// Announced even when the value stays: the heartbeat reports on every call.
export function setListenerHealth(kind: ListenerKind, healthy: boolean): void {
  health[kind] = healthy;
  dispatchWindowEvent(BACKUP_LISTENER_HEALTH_CHANGED);
}
