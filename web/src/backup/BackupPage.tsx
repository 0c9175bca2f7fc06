import { Check, CircleStop, CloudUpload, Save, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { ReactNode } from 'react';
import { errorText } from '../api/client';
import { backup, oss, user, type UserProfile } from '../api/operations';
import { ChallengeDialog } from '../auth/ChallengeDialog';
import { clearChallengeSession, getChallengeToken } from '../api/challenge';
import { formatLocalDateTime } from '../lib/format';
import { LIST_NOT_LOADED, loadFailureText, type ListStatus } from '../lib/listState';
import { BACKUP_RECORDS_CHANGED, SCHEDULED_BACKUP_COMPLETE, SCHEDULED_BACKUP_ERROR } from '../lib/windowEvents';
import { SecondaryButton } from '../ui/Button';
import { useAliveRef, useHover, useNow, useShownInterval } from '../ui/hooks';
import { scanFailureNames } from './file/scanFailure';
import { loadBackupConfig, nextScheduledRun, saveBackupConfig, type BackupConfig } from './file/backupConfig';
import { storageUsage, withFolder } from './file/backupPageFigures';
import { createBackupRecordLoader, type BackupRecordRow } from './file/backupRecords';
import { recordFailureReport } from '../duties/failureReports';
import { startManualBackup } from './file/fileBackupController';
import { readRegistrationQueue } from '../duties/registrationQueue';
import { fileRetention } from '../lib/retentionGroups';
import { DbBackupTab } from './db/ui/DbBackupTab';
import { DbStatsChangedContext } from './db/ui/DbStatsContext';
import { FolderCard, MessageBar, ProgressCard, RecordsCard, SettingsCard, StorageCard } from './file/ui/FileBackupCards';
import { chooseBackupFolder } from '../desktop/folderChoice';
import { useFileBackup, useFileBackupStarting } from './file/ui/useFileBackup';
import { ModalFrame } from '../ui/ModalFrame';

export interface BackupPageProps {
  // Whether the page is the one shown; it stays mounted while hidden.
  active: boolean;
  reloadStats?: () => void;
}

type TabId = 'file' | 'db';

const REFRESH_MS = 30_000;
const SAVED_FLASH_MS = 2_000;
const SCHEDULED_REGISTRATION_FAILED = '自动备份已上传，但服务端记录写入失败';
const REFUSED_TOKEN = /验证令牌|二次验证/;
const STORAGE_FAILED = '存储容量加载失败';

function pageStorage(): Storage | null {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

// The settings as saved: saving normalises, so a clamped entry shows as it was kept.
function useBackupConfig() {
  const [config, setConfig] = useState<BackupConfig>(loadBackupConfig);
  const current = useRef(config);
  const save = useCallback((changes: Partial<BackupConfig>) => {
    const saved = saveBackupConfig({ ...current.current, ...changes });
    current.current = saved;
    setConfig(saved);
  }, []);
  // Once when first built, so the native scheduler holds the stored schedule.
  const savedOnce = useRef(false);
  useEffect(() => {
    if (savedOnce.current) return;
    savedOnce.current = true;
    save({});
  }, [save]);
  return [config, save, current] as const;
}

export function BackupPage({ active, reloadStats }: BackupPageProps) {
  const [tab, setTab] = useState<TabId>('file');
  const [state, controller] = useFileBackup();
  // The folders and the start stay shut from the click on, not only once the run is marked running.
  const runUnderWay = useFileBackupStarting(controller) || state.isRunning;
  const busy = () => controller.getState().isRunning || controller.isStarting();
  const [config, saveConfig, currentConfig] = useBackupConfig();
  const [message, setMessage] = useState<string | null>(null);
  const [savedFlash, setSavedFlash] = useState(false);
  const [rows, setRows] = useState<BackupRecordRow[]>([]);
  const [listStatus, setListStatus] = useState<ListStatus>(LIST_NOT_LOADED);
  const [listLoading, setListLoading] = useState(false);
  const [retention, setRetention] = useState<unknown>(undefined);
  const [profile, setProfile] = useState<UserProfile | null>(null);
  const alive = useAliveRef();
  const now = useNow(REFRESH_MS);
  const stats = useRef(reloadStats);
  stats.current = reloadStats;
  // One function for the page's life, so the database tab never sees its listener change.
  const statsChanged = useCallback(() => stats.current?.(), []);

  const recordLoader = useMemo(
    () =>
      createBackupRecordLoader({
        listBackups: () => backup.list(),
        readQueue: () => {
          const storage = pageStorage();
          return storage ? readRegistrationQueue(storage) : [];
        },
        now: () => Date.now(),
      }),
    [],
  );
  const loadRecords = useCallback(async () => {
    setListLoading(true);
    const list = await recordLoader.load();
    // A newer load has begun: it clears the flag when it lands.
    if (!list || !alive.current) return;
    setRows(list.rows);
    setRetention(list.retention);
    setListStatus(list.status);
    setListLoading(false);
  }, [recordLoader, alive]);

  const [profileFailure, setProfileFailure] = useState<string | null>(null);
  const loadProfile = useCallback(() => {
    user
      .getProfile()
      .then((reply) => {
        if (!alive.current || !reply || typeof reply !== 'object') return;
        setProfile(reply);
        setProfileFailure(null);
      })
      .catch((failure: unknown) => {
        if (alive.current) setProfileFailure(loadFailureText(STORAGE_FAILED, failure));
      });
  }, [alive]);

  useEffect(() => {
    void loadRecords();
    const reload = () => void loadRecords();
    const scheduledError = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      setMessage(typeof detail === 'string' && detail !== '' ? detail : SCHEDULED_REGISTRATION_FAILED);
    };
    const scheduledComplete = () => {
      setMessage(null);
      void loadRecords();
    };
    window.addEventListener(BACKUP_RECORDS_CHANGED, reload);
    window.addEventListener(SCHEDULED_BACKUP_ERROR, scheduledError);
    window.addEventListener(SCHEDULED_BACKUP_COMPLETE, scheduledComplete);
    return () => {
      window.removeEventListener(BACKUP_RECORDS_CHANGED, reload);
      window.removeEventListener(SCHEDULED_BACKUP_ERROR, scheduledError);
      window.removeEventListener(SCHEDULED_BACKUP_COMPLETE, scheduledComplete);
    };
  }, [loadRecords]);

  // A page that is not shown does not poll the list.
  useShownInterval(() => void loadRecords(), REFRESH_MS, active);
  useShownInterval(loadProfile, REFRESH_MS);
  // Rows reloaded unchanged are no change.
  const rowsKey = rows.map((row) => `${row.id}:${row.status}`).join('|');
  useEffect(loadProfile, [loadProfile, rowsKey, state.isRunning]);

  useEffect(() => {
    if (!savedFlash) return;
    const timer = window.setTimeout(() => setSavedFlash(false), SAVED_FLASH_MS);
    return () => window.clearTimeout(timer);
  }, [savedFlash]);

  const startBackup = async () => {
    const folders = currentConfig.current.sourceFolders;
    if (folders.length === 0 || busy()) return;
    setMessage(null);
    const failure = await startManualBackup(controller, folders, {
      getSts: (requireWrite) => oss.getSts(requireWrite),
      fileRetention: (chosen) => fileRetention(chosen),
      recordFailureReport,
      now: () => Date.now(),
    });
    if (failure && alive.current) setMessage(failure);
  };

  const addFolder = async () => {
    if (busy()) return;
    let chosen: string | null;
    try {
      chosen = await chooseBackupFolder();
    } catch (failure) {
      setMessage(errorText(failure));
      return;
    }
    const folders = withFolder(currentConfig.current.sourceFolders, chosen);
    if (folders) saveConfig({ sourceFolders: folders });
  };

  const removeFolder = (folder: string) => {
    if (busy()) return;
    saveConfig({ sourceFolders: currentConfig.current.sourceFolders.filter((f) => f !== folder) });
    // What a scan said of that folder leaves with it.
    setMessage((shown) => (scanFailureNames(shown, folder) ? null : shown));
    if (scanFailureNames(controller.getState().error, folder)) controller.reset();
  };

  const deletion = useRecordDeletion({
    onDeleted: (row) => {
      recordLoader.forget(row.id);
      setRows((list) => list.filter((r) => r.id !== row.id));
      stats.current?.();
    },
    onFailed: setMessage,
    // Only the deletion's own message: one shown since, of a run or a scheduled backup, stays.
    onResolved: (text) => setMessage((shown) => (shown === text ? null : shown)),
  });

  const shownMessage = runUnderWay ? null : (message ?? state.error);
  const forecast = nextScheduledRun(config, new Date(now));

  return (
    <div style={{ maxWidth: 1120, margin: '0 auto', padding: '24px 24px 32px', display: 'flex', flexDirection: 'column', gap: 16 }}>
      <header style={{ display: 'flex', alignItems: 'flex-start', gap: 16 }}>
        <div style={{ flex: 1, minWidth: 0 }}>
          <h1 style={{ fontSize: 22, fontWeight: 700, color: '#0f172a' }}>备份管理</h1>
          <p style={{ marginTop: 4, fontSize: 13, color: '#64748b' }}>配置备份源、定时策略，管理备份历史</p>
        </div>
        {tab === 'file' && (
          <div style={{ display: 'flex', gap: 10, flexShrink: 0 }}>
            <SecondaryButton
              onClick={() => {
                saveConfig({});
                setSavedFlash(true);
              }}
              style={{ height: 38 }}
            >
              {savedFlash ? <Check size={15} color="#16a34a" /> : <Save size={15} />}
              {savedFlash ? '已保存' : '保存设置'}
            </SecondaryButton>
            {state.isRunning ? (
              <HeaderAction tone="stop" onClick={() => void controller.cancelBackup()}>
                <CircleStop size={16} />
                取消备份
              </HeaderAction>
            ) : (
              <HeaderAction disabled={config.sourceFolders.length === 0 || runUnderWay} onClick={() => void startBackup()}>
                <CloudUpload size={16} />
                立即备份
              </HeaderAction>
            )}
          </div>
        )}
      </header>

      <Tabs tab={tab} onChange={setTab} />

      <div role="tabpanel" id="backup-tab-file" aria-labelledby="backup-tab-button-file" hidden={tab !== 'file'}>
        <div style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
          {state.isRunning && state.progress && <ProgressCard progress={state.progress} notice={state.error} />}
          {shownMessage && (
            <MessageBar
              message={shownMessage}
              onClose={() => {
                controller.reset();
                setMessage(null);
              }}
            />
          )}
          <div style={{ display: 'grid', gridTemplateColumns: 'minmax(0, 1fr) 280px', gap: 20, alignItems: 'start' }}>
            <div style={{ display: 'flex', flexDirection: 'column', gap: 16, minWidth: 0 }}>
              <FolderCard
                folders={config.sourceFolders}
                disabled={runUnderWay}
                onAdd={() => void addFolder()}
                onRemove={removeFolder}
              />
              <RecordsCard
                rows={rows}
                status={listStatus}
                loading={listLoading}
                onRetry={() => void loadRecords()}
                retentionCount={config.retentionCount}
                deleting={deletion.busy}
                onDelete={deletion.ask}
              />
            </div>
            <div style={{ display: 'flex', flexDirection: 'column', gap: 16, minWidth: 0 }}>
              <StorageCard
                usage={storageUsage(profile)}
                failure={profile ? null : profileFailure}
                onRetry={loadProfile}
              />
              <SettingsCard
                config={config}
                nextRun={forecast ? formatLocalDateTime(forecast) : null}
                retention={retention}
                onChange={saveConfig}
              />
            </div>
          </div>
        </div>
      </div>

      <div role="tabpanel" id="backup-tab-db" aria-labelledby="backup-tab-button-db" hidden={tab !== 'db'}>
        <DbStatsChangedContext.Provider value={statsChanged}>
          <DbBackupTab />
        </DbStatsChangedContext.Provider>
      </div>

      {deletion.dialogs}
    </div>
  );
}

const TABS: readonly { id: TabId; label: string }[] = [
  { id: 'file', label: '文件备份' },
  { id: 'db', label: '数据库备份' },
];

function Tabs({ tab, onChange }: { tab: TabId; onChange: (tab: TabId) => void }) {
  return (
    <div
      role="tablist"
      aria-label="备份类型"
      style={{ display: 'flex', gap: 4, padding: 4, borderRadius: 12, background: '#e2e8f0', alignSelf: 'flex-start' }}
    >
      {TABS.map((entry) => {
        const selected = entry.id === tab;
        return (
          <button
            key={entry.id}
            type="button"
            role="tab"
            id={`backup-tab-button-${entry.id}`}
            aria-selected={selected}
            aria-controls={`backup-tab-${entry.id}`}
            onClick={() => onChange(entry.id)}
            style={{
              height: 32,
              padding: '0 16px',
              borderRadius: 9,
              fontSize: 13,
              fontWeight: 600,
              cursor: 'pointer',
              color: selected ? '#1d4ed8' : '#475569',
              background: selected ? '#ffffff' : 'transparent',
              boxShadow: selected ? '0 1px 3px rgba(15, 23, 42, 0.12)' : 'none',
            }}
          >
            {entry.label}
          </button>
        );
      })}
    </div>
  );
}

function HeaderAction({
  children,
  onClick,
  disabled = false,
  tone = 'go',
}: {
  children: ReactNode;
  onClick: () => void;
  disabled?: boolean;
  tone?: 'go' | 'stop';
}) {
  const [hovered, hover] = useHover();
  const stop = tone === 'stop';
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      {...hover}
      style={{
        height: 38,
        padding: '0 16px',
        display: 'inline-flex',
        alignItems: 'center',
        gap: 6,
        borderRadius: 9,
        fontSize: 13,
        fontWeight: 600,
        whiteSpace: 'nowrap',
        cursor: disabled ? 'not-allowed' : 'pointer',
        color: disabled ? '#94a3b8' : '#ffffff',
        background: disabled
          ? '#e2e8f0'
          : stop
            ? hovered
              ? '#b91c1c'
              : '#dc2626'
            : hovered
              ? 'linear-gradient(135deg, #1d4ed8, #4338ca)'
              : 'linear-gradient(135deg, #2563eb, #4f46e5)',
        boxShadow: disabled ? 'none' : '0 6px 16px rgba(37, 99, 235, 0.22)',
        transition: 'background 0.15s',
      }}
    >
      {children}
    </button>
  );
}

// Deleting a cloud backup always asks first; a cached second-factor token only spares the SMS.
function useRecordDeletion({
  onDeleted,
  onFailed,
  onResolved,
}: {
  onDeleted: (row: BackupRecordRow) => void;
  onFailed: (message: string) => void;
  // A deletion went through after one that failed: its message is out of date.
  onResolved: (message: string) => void;
}) {
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState<BackupRecordRow | null>(null);
  // `round` remounts the dialog, so a failed delete asks for a fresh code.
  const [challenge, setChallenge] = useState<{ row: BackupRecordRow; round: number } | null>(null);
  const running = useRef(false);
  const reported = useRef<string | null>(null);

  const remove = async (row: BackupRecordRow, token: string): Promise<boolean> => {
    running.current = true;
    setBusy(true);
    try {
      await backup.delete(row.id, token);
      setChallenge(null);
      onDeleted(row);
      if (reported.current !== null) onResolved(reported.current);
      reported.current = null;
      return true;
    } catch (failure) {
      const text = errorText(failure);
      if (REFUSED_TOKEN.test(text)) clearChallengeSession();
      reported.current = text || '删除失败';
      onFailed(reported.current);
      return false;
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const ask = (row: BackupRecordRow) => {
    if (row.pending || running.current) return;
    setConfirming(row);
  };

  const confirm = async (row: BackupRecordRow) => {
    setConfirming(null);
    const token = getChallengeToken();
    if (token && (await remove(row, token))) return;
    setChallenge({ row, round: 0 });
  };

  const dialogs = (
    <>
      {confirming && (
        <ConfirmDeleteDialog row={confirming} onConfirm={() => void confirm(confirming)} onCancel={() => setConfirming(null)} />
      )}
      {challenge && (
        <ChallengeDialog
          key={challenge.round}
          title="删除确认"
          description="删除备份为高风险操作，需要短信二次验证"
          onSuccess={(token) => {
            const { row, round } = challenge;
            void remove(row, token).then((done) => {
              if (!done) setChallenge({ row, round: round + 1 });
            });
          }}
          onCancel={() => setChallenge(null)}
        />
      )}
    </>
  );
  return { busy, ask, dialogs };
}

function ConfirmDeleteDialog({
  row,
  onConfirm,
  onCancel,
}: {
  row: BackupRecordRow;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <ModalFrame width={400} labelledBy="delete-confirm-title" onBackdrop={onCancel} panelStyle={{ padding: 22 }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <span
          style={{
            width: 34,
            height: 34,
            borderRadius: 10,
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            color: '#dc2626',
            background: '#fef2f2',
          }}
        >
          <Trash2 size={18} />
        </span>
        <h2 id="delete-confirm-title" style={{ fontSize: 16, fontWeight: 700, color: '#0f172a' }}>
          删除备份
        </h2>
      </div>
      <p style={{ marginTop: 12, fontSize: 13, lineHeight: 1.6, color: '#475569', wordBreak: 'break-all' }}>
        {`确定删除备份“${row.fileName}”吗？云端文件删除后无法恢复。`}
      </p>
      <div style={{ marginTop: 18, display: 'flex', justifyContent: 'flex-end', gap: 10 }}>
        <SecondaryButton onClick={onCancel}>取消</SecondaryButton>
        <SecondaryButton
          onClick={onConfirm}
          style={{ border: '1px solid #dc2626', background: '#dc2626', color: '#ffffff' }}
        >
          删除
        </SecondaryButton>
      </div>
    </ModalFrame>
  );
}
