import { useCallback, useEffect, useRef, useState } from 'react';
import { backup } from './api/operations';
import { LoginScreen } from './auth/LoginScreen';
import { recordFailureReport } from './duties/failureReports';
import { manualRegistrationDue, registerManualBackup, type ManualRegistrationEffects } from './backup/file/manualRegistration';
import { registerBackup } from './duties/registrationQueue';
import type { ScheduledRunEnd } from './backup/file/scheduledFileBackupRunner';
import { backupAlert, scheduledRunStatus, type ScheduledRunStatus } from './backup/file/backupHealth';
import { uploadTrouble } from './backup/file/backupProgress';
import { BackupPage } from './backup/BackupPage';
import { fileBackupController, useFileBackup } from './backup/file/ui/useFileBackup';
import { RegisterScreen } from './auth/RegisterScreen';
import { Dashboard } from './dashboard/Dashboard';
import { DownloadPage } from './download/ui/DownloadPage';
import { EMPTY_STATS, addImmediate, refreshDashboardStats } from './dashboard/stats';
import type { DashboardStats } from './dashboard/stats';
import { KeySyncScreen } from './keys/KeySyncScreen';
import { useKeySetup } from './keys/useKeySetup';
import type { Screen } from './keys/keyFlow';
import { LIST_NOT_LOADED, type ListStatus } from './lib/listState';
import { AUTH_EXPIRED, dispatchWindowEvent } from './lib/windowEvents';
import { AppShell, KeptPage } from './shell/AppShell';
import { BackgroundDuties } from './shell/BackgroundDuties';
import { CheckingScreen } from './ui/CheckingScreen';
import { MainOverlays } from './shell/MainOverlays';
import { SettingsPage } from './settings/SettingsPage';
import type { PageId } from './shell/navigation';

export type { Screen };

// The overview figures held for the whole page; a reload that fails keeps them and says so.
function useDashboardStats() {
  const [stats, setStats] = useState<DashboardStats>(EMPTY_STATS);
  const [status, setStatus] = useState<ListStatus>(LIST_NOT_LOADED);
  const latest = useRef(stats);
  latest.current = stats;
  const sequence = useRef(0);
  const reload = useCallback(async () => {
    const own = ++sequence.current;
    const before = latest.current;
    const next = await refreshDashboardStats(before);
    if (own !== sequence.current) return;
    // Only the newest reload lands, and a failed one never undoes a change made meanwhile.
    if (next.failure === null) setStats(next.stats);
    setStatus((current) => ({ loaded: current.loaded || next.failure === null, failure: next.failure }));
  }, []);
  const add = useCallback((files: number, bytes: number) => setStats((current) => addImmediate(current, files, bytes)), []);
  return [stats, reload, add, status] as const;
}

function pageStorage(): Storage | null {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

// A finished manual file backup is registered whatever screen is shown: the controller outlives
// the main screen, and its result must not wait for the user to return to it.
function useManualRegistration(addToDashboard: (files: number, bytes: number) => void, reloadDashboard: () => void) {
  const [state, controller] = useFileBackup();
  const effects = useRef<ManualRegistrationEffects | null>(null);
  effects.current = {
    registerBackup: (storage, input) => registerBackup(storage, input, backup),
    localStorage: pageStorage,
    recordFailureReport,
    addToDashboard,
    reloadDashboard,
    dispatch: dispatchWindowEvent,
  };
  const handled = useRef(state);
  useEffect(() => {
    // Each state at most once, also under the double effects of development builds.
    if (handled.current === state || !manualRegistrationDue(state) || !effects.current) return;
    handled.current = state;
    void registerManualBackup(state, controller, effects.current);
  }, [state, controller]);
  return state;
}

// The page's entry: decides which screen is shown and holds what outlives a screen.
export function AppRoot() {
  const keys = useKeySetup();
  const { screen, checkSetup, requireLogin } = keys;
  // Kept across logout and a new login while the page stays loaded.
  const [activePage, setActivePage] = useState<PageId>('dashboard');
  const [stats, reloadStats, addToStats, statsStatus] = useDashboardStats();
  const backupState = useManualRegistration(addToStats, () => void reloadStats());
  const backupProgress = backupState.isRunning && backupState.progress ? backupState.progress.overallProgress : null;
  const backupTrouble = backupState.isRunning ? uploadTrouble(backupState.progress) : null;
  // The scheduled runs speak in the status too; the later of them and the manual run decides.
  const [scheduledRun, setScheduledRun] = useState<ScheduledRunStatus | null>(null);
  const onScheduledRunEnded = useCallback(
    (end: ScheduledRunEnd) => setScheduledRun(scheduledRunStatus(end, fileBackupController().getState())),
    [],
  );
  const alert = backupAlert(backupState, scheduledRun);

  // One session check per page, also under the double mount of development builds.
  const checked = useRef(false);
  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    void checkSetup();
  }, [checkSetup]);

  useEffect(() => {
    const onExpired = () => requireLogin();
    window.addEventListener(AUTH_EXPIRED, onExpired);
    return () => window.removeEventListener(AUTH_EXPIRED, onExpired);
  }, [requireLogin]);

  // The figures are reloaded on entering the main screen and whenever the overview is opened.
  const previous = useRef<{ screen: Screen; activePage: PageId }>({ screen, activePage });
  useEffect(() => {
    const before = previous.current;
    previous.current = { screen, activePage };
    if (screen !== 'main') return;
    const entered = before.screen !== 'main';
    const dashboardOpened = activePage === 'dashboard' && before.activePage !== 'dashboard';
    if (entered || dashboardOpened) void reloadStats();
  }, [screen, activePage, reloadStats]);

  switch (screen) {
    case 'checking':
      return <CheckingScreen />;
    case 'login':
      return <LoginScreen onSuccess={keys.onLoginSuccess} onGoToRegister={keys.goToRegister} systemError={keys.error} />;
    case 'register':
      return <RegisterScreen onSuccess={keys.onLoginSuccess} onGoToLogin={keys.goToLogin} />;
    case 'import_key':
      return (
        <KeySyncScreen
          onImport={(recoveryKey) => void keys.importKey(recoveryKey)}
          onRecover={(challengeToken) => void keys.recoverDeviceKey(challengeToken)}
          onLogout={() => void keys.logoutApp()}
          loading={keys.loading}
          error={keys.error}
        />
      );
    case 'main':
      return (
        <>
          <AppShell
            activePage={activePage}
            onNavigate={setActivePage}
            onLogout={() => void keys.logoutApp()}
            backupAlert={alert}
            backupRunning={backupState.isRunning}
            overlays={<MainOverlays activePage={activePage} backupProgress={backupProgress} backupTrouble={backupTrouble} />}
          >
            {activePage === 'dashboard' && (
              <Dashboard
                stats={stats}
                statsStatus={statsStatus}
                onRetryStats={() => void reloadStats()}
                backupAlert={alert}
                onNavigateBackup={() => setActivePage('backup')}
                onNavigateDownload={() => setActivePage('download')}
              />
            )}
            {/* The backup page stays mounted so a running backup and its messages survive navigation. */}
            <KeptPage active={activePage === 'backup'}>
              <BackupPage active={activePage === 'backup'} reloadStats={() => void reloadStats()} />
            </KeptPage>
            {activePage === 'download' && <DownloadPage />}
            {activePage === 'settings' && <SettingsPage />}
          </AppShell>
          <BackgroundDuties
            onRegistered={() => void reloadStats()}
            onScheduledRunEnded={onScheduledRunEnded}
            backupRunning={backupState.isRunning}
          />
        </>
      );
  }
}
