// The database tab's logic: its SQL Server sources and their schedules, connection tests, the
// manual backup of the selected source with credential renewal, the resumable backups, and the
// registration of every finished backup. A store for useSyncExternalStore.
import { errorText } from '../../api/client';
import { invokeDbCommand } from '../../api/native';
import type { UnlistenFn } from '../../desktop/framework';
import { backupObjectPrefix, manualBackupName } from '../../lib/format';
import { BACKUP_CONFIG_CHANGED, BACKUP_RECORDS_CHANGED } from '../../lib/windowEvents';
import { asPayloadRecord, payloadText } from '../../lib/payload';
import { rememberInSet } from '../../lib/boundedMemory';
import { manualDbBackupName } from './dbBackupNames';
import { DB_BACKUP_CANCELLED_TEXT, DbBackupRun, type DbBackupRunState } from './dbBackupRun';
import {
  DB_COPY_FULL,
  DB_STS_EXPIRED_EVENT,
  dbRegistrationInput,
  fetchDbUploadCredentials,
  type DbBackupCompletion,
} from './dbBackupTasks';
import {
  canSaveDbSourceForm,
  connectionTestMessage,
  dbSourceInput,
  editDbSourceForm,
  emptyDbSourceForm,
  readDbSource,
  readDbSources,
  readResumableDbBackups,
  scheduleFormOf,
  scheduleUpdate,
  type ConnectionTestResult,
  type DbSource,
  type DbSourceForm,
  type ResumableDbBackup,
  type ScheduleForm,
} from './dbSources';
import { LIST_NOT_LOADED, type ListStatus } from '../../lib/listState';
import { databaseRetention, type BackupRetention } from '../../lib/retentionGroups';
import { defaultScheduledRunnerDeps, type ScheduledRunnerDeps } from '../../duties/scheduledRunnerDeps';
import { StartGuard } from '../shared/startGuard';

export interface DbBackupTabState {
  sources: DbSource[];
  selectedId: string | null;
  addOpen: boolean;
  addForm: DbSourceForm;
  addSaving: boolean;
  // Shown in preference to the run's error.
  pageError: string | null;
  // A list that could not be read is not an empty one.
  sourcesStatus: ListStatus;
  testResults: Readonly<Record<string, ConnectionTestResult>>;
  testingId: string | null;
  resumable: ResumableDbBackup[];
  scheduleForm: ScheduleForm;
  scheduleSaved: boolean;
  run: DbBackupRunState;
  // From the press of "备份选中库" or "续传" (credentials still being fetched) to the run's end.
  runUnderWay: boolean;
}

export interface DbBackupTabDeps
  extends Pick<
    ScheduledRunnerDeps,
    'isDesktopShell' | 'invoke' | 'listen' | 'getSts' | 'registerBackup' | 'recordFailureReport' | 'localStorage' | 'now' | 'dispatch'
  > {
  databaseRetention(sourceId: string, kind: string): Promise<BackupRetention>;
}

export interface DbBackupTabOptions {
  deps?: Partial<DbBackupTabDeps>;
  // The backup page's notice that makes the root refresh the dashboard figures.
  onStatsChanged?(): void;
}

export const SCHEDULE_SAVED_MS = 2000;
// Expiries that arrive before the start answers name their task; other runs' expiries land here too.
export const MAX_EARLY_EXPIRIES = 32;

export const NO_STORAGE_MESSAGE = '无法保存备份登记任务';
export const REGISTRATION_FAILED_MESSAGE = '数据库备份已上传，但服务端记录写入失败';
export const STS_REFRESH_FAILED_PREFIX = 'STS 刷新失败，请手动续传: ';
export const SOURCES_FAILED = '未能读取数据源列表';

// What the registration of the run in progress needs, remembered from its start.
interface RunContext {
  prefix: string | null;
  backupName: string | null;
  retention: Promise<BackupRetention> | null;
  taskId: string | null;
}

const NO_CONTEXT: RunContext = { prefix: null, backupName: null, retention: null, taskId: null };

function defaultDeps(): DbBackupTabDeps {
  return {
    ...defaultScheduledRunnerDeps(invokeDbCommand),
    databaseRetention: (sourceId, kind) => databaseRetention(sourceId, kind),
  };
}

// A retention that cannot be had leaves the registration without one, never unregistered.
function settledRetention(retention: Promise<BackupRetention> | null): Promise<BackupRetention | undefined> {
  return retention ? retention.catch(() => undefined) : Promise.resolve(undefined);
}

export function selectedDbSource(state: DbBackupTabState): DbSource | null {
  return state.sources.find((s) => s.id === state.selectedId) ?? null;
}

// The error card shows only while no run is under way.
export function dbTabError(state: DbBackupTabState): string | null {
  return state.runUnderWay ? null : (state.pageError ?? state.run.error);
}

export function canBackupSelected(state: DbBackupTabState): boolean {
  return !state.runUnderWay && selectedDbSource(state) !== null;
}

export function canResumeDbBackup(state: DbBackupTabState, item: ResumableDbBackup): boolean {
  return !state.runUnderWay && item.resumable;
}

export class DbBackupTabController {
  private readonly deps: DbBackupTabDeps;
  private onStatsChanged: (() => void) | undefined;
  readonly run: DbBackupRun;

  private tab: Omit<DbBackupTabState, 'run' | 'runUnderWay'> = {
    sources: [],
    selectedId: null,
    addOpen: false,
    addForm: emptyDbSourceForm(),
    addSaving: false,
    pageError: null,
    sourcesStatus: LIST_NOT_LOADED,
    testResults: {},
    testingId: null,
    resumable: [],
    scheduleForm: scheduleFormOf(null),
    scheduleSaved: false,
  };
  private readonly startGuard = new StartGuard(() => this.publish());
  private snapshot: DbBackupTabState;
  private readonly subscribers = new Set<() => void>();

  private context: RunContext = NO_CONTEXT;
  private readonly earlyExpiries = new Set<string>();
  private savedTimer: ReturnType<typeof setTimeout> | null = null;
  private expiryUnlisten: UnlistenFn | null = null;
  // Bumped by every mount and unmount, so a listener set up for an older mount is removed.
  private mountGeneration = 0;

  constructor(options: DbBackupTabOptions = {}) {
    this.deps = { ...defaultDeps(), ...options.deps };
    this.onStatsChanged = options.onStatsChanged;
    this.run = new DbBackupRun(this.deps, { onComplete: (completion) => this.onRunComplete(completion) });
    this.snapshot = this.build();
    this.run.subscribe(() => this.publish());
  }

  getState = (): DbBackupTabState => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.subscribers.add(listener);
    return () => {
      this.subscribers.delete(listener);
    };
  };

  setStatsChangedListener(listener: (() => void) | undefined): void {
    this.onStatsChanged = listener;
  }

  private build(): DbBackupTabState {
    const run = this.run.getState();
    return { ...this.tab, run, runUnderWay: this.startGuard.isHeld() || run.isRunning };
  }

  private publish(): void {
    this.snapshot = this.build();
    for (const listener of [...this.subscribers]) listener();
  }

  private set(patch: Partial<DbBackupTabController['tab']>): void {
    this.tab = { ...this.tab, ...patch };
    this.publish();
  }

  // For an effect: `useEffect(() => controller.mount(), [controller])`.
  mount(): () => void {
    const generation = ++this.mountGeneration;
    void this.run.attach();
    if (this.deps.isDesktopShell) void this.listenForExpiry(generation);
    void this.loadSources();
    void this.loadResumable();
    return () => this.unmount(generation);
  }

  private unmount(generation: number): void {
    if (generation !== this.mountGeneration) return;
    this.mountGeneration += 1;
    this.expiryUnlisten?.();
    this.expiryUnlisten = null;
    this.run.detach();
    if (this.savedTimer !== null) clearTimeout(this.savedTimer);
    this.savedTimer = null;
  }

  private async listenForExpiry(generation: number): Promise<void> {
    try {
      const unlisten = await this.deps.listen(DB_STS_EXPIRED_EVENT, (payload) => this.onStsExpired(payload));
      if (generation === this.mountGeneration) this.expiryUnlisten = unlisten;
      else unlisten();
    } catch (failure) {
      console.error('数据库备份凭证过期监听失败', failure);
    }
  }

  // --- Sources ------------------------------------------------------------------------------

  async loadSources(): Promise<void> {
    let sources: DbSource[];
    try {
      sources = readDbSources(await this.deps.invoke('list_db_sources', {}));
    } catch (failure) {
      // The reason shows as the page's error; the list's place only says it could not be read.
      this.set({ pageError: errorText(failure), sourcesStatus: { loaded: this.tab.sourcesStatus.loaded, failure: SOURCES_FAILED } });
      return;
    }
    this.tab = { ...this.tab, sourcesStatus: { loaded: true, failure: null } };
    const kept = sources.some((s) => s.id === this.tab.selectedId);
    if (kept) this.set({ sources });
    else this.setSelection(sources, sources[0]?.id ?? null);
  }

  // Failures are ignored: the list stays as it was.
  async loadResumable(): Promise<void> {
    try {
      this.set({ resumable: readResumableDbBackups(await this.deps.invoke('list_resumable_db_backups', {})) });
    } catch {
      // Offered again at the next load.
    }
  }

  private setSelection(sources: DbSource[], selectedId: string | null): void {
    const source = sources.find((s) => s.id === selectedId) ?? null;
    const changed = selectedId !== this.tab.selectedId;
    this.set({
      sources,
      selectedId: source ? source.id : null,
      ...(changed ? { scheduleForm: scheduleFormOf(source), scheduleSaved: false } : {}),
    });
  }

  selectSource(id: string): void {
    if (id === this.tab.selectedId || !this.tab.sources.some((s) => s.id === id)) return;
    this.setSelection(this.tab.sources, id);
  }

  openAddDialog(): void {
    if (this.snapshot.runUnderWay) return;
    this.set({ addOpen: true, addForm: emptyDbSourceForm() });
  }

  closeAddDialog(): void {
    this.set({ addOpen: false });
  }

  editAddForm(patch: Partial<DbSourceForm>): void {
    this.set({ addForm: editDbSourceForm(this.tab.addForm, patch) });
  }

  async saveNewSource(): Promise<void> {
    const form = this.tab.addForm;
    if (this.tab.addSaving || !canSaveDbSourceForm(form)) return;
    this.set({ addSaving: true });
    let source: DbSource | null;
    try {
      source = readDbSource(await this.deps.invoke('add_db_source', { input: dbSourceInput(form) }));
    } catch (failure) {
      this.set({ addSaving: false, pageError: errorText(failure) });
      return;
    }
    this.deps.dispatch(BACKUP_CONFIG_CHANGED);
    this.set({ addSaving: false, addOpen: false, addForm: emptyDbSourceForm() });
    if (source) this.setSelection([...this.tab.sources.filter((s) => s.id !== source.id), source], source.id);
    await this.loadSources();
    if (source) await this.testConnection(source.id);
  }

  async removeSource(id: string): Promise<void> {
    try {
      await this.deps.invoke('remove_db_source', { id });
    } catch (failure) {
      this.set({ pageError: errorText(failure) });
      return;
    }
    this.deps.dispatch(BACKUP_CONFIG_CHANGED);
    const { [id]: _dropped, ...testResults } = this.tab.testResults;
    this.set({ testResults });
    if (this.tab.selectedId === id) this.setSelection(this.tab.sources, null);
    await this.loadSources();
  }

  async testConnection(id: string): Promise<void> {
    this.set({ testingId: id });
    let result: ConnectionTestResult;
    try {
      const version = await this.deps.invoke<unknown>('test_db_connection', { id });
      result = { ok: true, msg: connectionTestMessage(typeof version === 'string' ? version : String(version ?? '')) };
    } catch (failure) {
      result = { ok: false, msg: errorText(failure) };
    }
    this.set({
      testResults: { ...this.tab.testResults, [id]: result },
      // A test of another source started meanwhile keeps its mark.
      testingId: this.tab.testingId === id ? null : this.tab.testingId,
    });
  }

  // --- Schedule -----------------------------------------------------------------------------

  editScheduleForm(patch: Partial<ScheduleForm>): void {
    this.set({ scheduleForm: { ...this.tab.scheduleForm, ...patch } });
  }

  async saveSchedule(): Promise<void> {
    const sourceId = this.tab.selectedId;
    if (sourceId === null) return;
    const form = this.tab.scheduleForm;
    let stored: DbSource | null;
    try {
      stored = readDbSource(await this.deps.invoke('update_db_source_schedule', { ...scheduleUpdate(sourceId, form) }));
    } catch (failure) {
      this.set({ pageError: errorText(failure) });
      return;
    }
    this.deps.dispatch(BACKUP_CONFIG_CHANGED);
    if (this.savedTimer !== null) clearTimeout(this.savedTimer);
    this.savedTimer = setTimeout(() => {
      this.savedTimer = null;
      this.set({ scheduleSaved: false });
    }, SCHEDULE_SAVED_MS);
    // The native side limits the numbers: the form shows what it stored, unless edited meanwhile.
    const unchanged = this.tab.scheduleForm === form && this.tab.selectedId === sourceId;
    this.set({ scheduleSaved: true, ...(stored?.id === sourceId && unchanged ? { scheduleForm: scheduleFormOf(stored) } : {}) });
    await this.loadSources();
  }

  // --- Backups ------------------------------------------------------------------------------

  async backupSelected(): Promise<void> {
    const source = selectedDbSource(this.snapshot);
    if (!source || this.snapshot.runUnderWay) return;
    this.set({ pageError: null });
    await this.startGuard.run(async () => {
      const backupName = manualDbBackupName(source.database, new Date(this.deps.now()));
      const retention = this.deps.databaseRetention(source.id, DB_COPY_FULL);
      retention.catch(() => undefined);
      try {
        const { sts, prefix } = await fetchDbUploadCredentials(this.deps.getSts);
        if (this.run.takeCancelBeforeStart()) return;
        const context: RunContext = { prefix, backupName, retention, taskId: null };
        this.context = context;
        const taskId = await this.run.startBackup(source.id, DB_COPY_FULL, backupName, sts);
        if (this.context === context) context.taskId = taskId;
        this.takeEarlyExpiry(taskId);
      } catch (failure) {
        this.startFailed(failure, retention);
      }
    }, undefined);
  }

  async resumeItem(item: ResumableDbBackup): Promise<void> {
    if (!canResumeDbBackup(this.snapshot, item)) return;
    this.set({ pageError: null });
    await this.startGuard.run(async () => {
      const retention = this.deps.databaseRetention(item.sourceId, item.kind || DB_COPY_FULL);
      retention.catch(() => undefined);
      try {
        const { sts, prefix } = await fetchDbUploadCredentials(this.deps.getSts);
        if (this.run.takeCancelBeforeStart()) return;
        this.context = { prefix, backupName: item.backupName, retention, taskId: item.taskId };
        await this.run.resumeBackup(item.taskId, sts);
      } catch (failure) {
        this.startFailed(failure, retention);
      }
    }, undefined);
  }

  private startFailed(failure: unknown, retention: Promise<BackupRetention>): void {
    // A cancel pressed meanwhile has nothing left to stop.
    this.run.end();
    this.deps.recordFailureReport('backup_failed', retention);
    this.context = NO_CONTEXT;
    this.set({ pageError: errorText(failure) });
  }

  cancelBackup(): Promise<void> {
    return this.run.cancelBackup(this.startGuard.isHeld());
  }

  async discardItem(taskId: string): Promise<void> {
    try {
      await this.deps.invoke('discard_db_backup', { taskId });
    } catch (failure) {
      this.set({ pageError: errorText(failure) });
      return;
    }
    await this.loadResumable();
  }

  // "关闭" of the error card.
  dismissError(): void {
    if (this.snapshot.runUnderWay) return;
    this.run.reset();
    this.set({ pageError: null });
  }

  // --- Credential expiry --------------------------------------------------------------------

  private onStsExpired(payload: unknown): void {
    const taskId = payloadText(asPayloadRecord(payload), 'taskId');
    if (taskId === '') return;
    if (taskId !== this.context.taskId) {
      // The start may not have answered yet; without this the run would wait for ever.
      rememberInSet(this.earlyExpiries, taskId, MAX_EARLY_EXPIRIES);
      return;
    }
    void this.renewCredentials(taskId);
  }

  private takeEarlyExpiry(taskId: string): void {
    if (!this.earlyExpiries.delete(taskId)) return;
    if (this.context.taskId === taskId && this.run.getState().isRunning) void this.renewCredentials(taskId);
  }

  // One attempt per notice; a failure leaves the task for "续传".
  private async renewCredentials(taskId: string): Promise<void> {
    const context = this.context;
    try {
      const { sts, prefix } = await fetchDbUploadCredentials(this.deps.getSts);
      if (this.context !== context) return;
      // Cancelled while the credentials were renewed: the task, already stopped, stays listed.
      if (this.run.getState().cancelling) {
        this.run.end(DB_BACKUP_CANCELLED_TEXT);
        void this.loadResumable();
        return;
      }
      context.prefix = prefix;
      await this.run.resumeBackup(taskId, sts);
    } catch (failure) {
      if (this.context !== context) return;
      this.run.end();
      this.deps.recordFailureReport('backup_failed', context.retention ?? 'client');
      this.set({ pageError: `${STS_REFRESH_FAILED_PREFIX}${errorText(failure)}` });
      void this.loadResumable();
    }
  }

  // --- Registration -------------------------------------------------------------------------

  private onRunComplete(completion: DbBackupCompletion): void {
    if (!completion.success) {
      // A run that stopped half-way may be offered for "续传".
      void this.loadResumable();
      return;
    }
    const context = this.context;
    const progress = this.run.getState().progress;
    const backupName = context.backupName ?? manualBackupName(new Date(this.deps.now()));
    const prefix = context.prefix ?? '';
    this.context = { ...NO_CONTEXT, prefix: context.prefix };
    this.run.reset();
    void this.register(completion, backupName, prefix, progress, context.retention);
  }

  private async register(
    completion: DbBackupCompletion,
    backupName: string,
    prefix: string,
    progress: DbBackupRunState['progress'],
    pendingRetention: Promise<BackupRetention> | null,
  ): Promise<void> {
    const retention = await settledRetention(pendingRetention);
    try {
      const input = dbRegistrationInput({
        taskId: completion.taskId,
        backupName,
        ossKey: completion.ossKey || backupObjectPrefix(prefix, backupName),
        progress,
        retention,
      });
      const storage = this.deps.localStorage();
      if (!storage) throw new Error(NO_STORAGE_MESSAGE);
      console.log('[Manual DB Backup] Registration payload:', {
        partsTotal: input.partsTotal,
        fileSize: input.fileSize,
        fileName: input.fileName,
      });
      await this.deps.registerBackup(storage, input);
    } catch (failure) {
      console.error('[Manual DB Backup] Registration failed:', failure);
      this.deps.recordFailureReport('registration_failed', retention ?? 'client');
      const message = errorText(failure);
      this.set({ pageError: message ? `${REGISTRATION_FAILED_MESSAGE}：${message}` : REGISTRATION_FAILED_MESSAGE });
      return;
    }
    this.onStatsChanged?.();
    void this.loadResumable();
    this.deps.dispatch(BACKUP_RECORDS_CHANGED);
  }
}
