import { useSyncExternalStore } from 'react';
import { FileBackupController, type ManualBackupState } from '../fileBackupController';

// One controller per page document, shared by the backup page and the root; it survives logouts.
let controller: FileBackupController | null = null;

export function fileBackupController(): FileBackupController {
  controller ??= new FileBackupController();
  return controller;
}

export function useFileBackup(): [ManualBackupState, FileBackupController] {
  const own = fileBackupController();
  const state = useSyncExternalStore(own.subscribe, own.getState);
  return [state, own];
}

// While "立即备份" fetches credentials, before the run is marked running.
export function useFileBackupStarting(own: FileBackupController): boolean {
  return useSyncExternalStore(own.subscribe, own.isStarting);
}
