// The duties the root runs while the main screen is shown: the scheduled file and database
// backup runners, the device heartbeat, the registration-queue flush (on entry, on `online`,
// every 60 s) and the automatic retry of failed file backups. Each starts when this mounts and
// stops when the main screen is left. None is built yet.
export function BackgroundDuties() {
  return null;
}
