import { useEffect, useRef } from 'react';

import { backup } from '../api/operations';
import { ScheduledDbBackupRunner } from '../backup/db/scheduledDbBackupRunner';
import { ScheduledFileBackupRunner, type ScheduledRunEnd } from '../backup/file/scheduledFileBackupRunner';
import { fileBackupController } from '../backup/file/ui/useFileBackup';
import { startDeviceHeartbeat } from '../device/heartbeat';
import { startRegistrationFlush } from './registrationFlush';

// The duties the root runs while the main screen is shown: the scheduled file and database
// backup runners, the registration-queue flush (on entry, on `online`, every 60 s) and the
// automatic retry of failed file backups and the device heartbeat. Each starts when this mounts
// and stops when the main screen is left.

// Built once for the page's life, so that a run started before the main screen was left is
// still known when it is shown again.
let runners: { files: ScheduledFileBackupRunner; db: ScheduledDbBackupRunner } | null = null;

function pageStorage(): Storage | null {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

export interface BackgroundDutiesProps {
  // Reloads the overview figures after a backup was registered.
  onRegistered?: () => void;
  // Each scheduled file run that ended or could not start (the root's status follows it).
  onScheduledRunEnded?: (end: ScheduledRunEnd) => void;
  // Whether the file-backup controller runs something (a manual run or a retried task).
  backupRunning: boolean;
}

export function BackgroundDuties({ onRegistered, onScheduledRunEnded, backupRunning }: BackgroundDutiesProps) {
  const registered = useRef(onRegistered);
  registered.current = onRegistered;
  const runEnded = useRef(onScheduledRunEnded);
  runEnded.current = onScheduledRunEnded;

  useEffect(() => {
    runners ??= {
      files: new ScheduledFileBackupRunner({
        onRegistered: () => registered.current?.(),
        onEnded: (end) => runEnded.current?.(end),
      }),
      db: new ScheduledDbBackupRunner(),
    };
    runners.files.setEnabled(true);
    runners.db.setEnabled(true);
    return () => {
      runners?.files.setEnabled(false);
      runners?.db.setEnabled(false);
    };
  }, []);

  // A fresh heartbeat run for each stay on the main screen.
  useEffect(() => startDeviceHeartbeat(), []);

  useEffect(
    () => startRegistrationFlush({ storage: pageStorage, api: backup, onRegistered: () => registered.current?.() }),
    [],
  );

  // Each time the main screen shows with nothing running (entering it, and after every run), and
  // whenever the network returns; going offline makes the tasks due again for when it does.
  useEffect(() => {
    if (backupRunning) return;
    void fileBackupController().retryFailedBackups();
  }, [backupRunning]);
  useEffect(() => {
    const controller = fileBackupController();
    const online = () => void controller.retryFailedBackups();
    const offline = () => controller.resetAutomaticRetryAttempts();
    window.addEventListener('online', online);
    window.addEventListener('offline', offline);
    return () => {
      window.removeEventListener('online', online);
      window.removeEventListener('offline', offline);
    };
  }, []);

  return null;
}
