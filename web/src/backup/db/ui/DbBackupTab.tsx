import { History, LoaderCircle, RotateCw, Trash2 } from 'lucide-react';
import { useContext, useEffect, useState, useSyncExternalStore } from 'react';
import { SecondaryButton } from '../../../ui/Button';
import { ErrorLine } from '../../../ui/Messages';
import { canResumeDbBackup, DbBackupTabController, type DbBackupTabState } from '../dbBackupController';
import { ensurePulseKeyframes, PULSE_ANIMATION, resumableDbBackupText, type DbRunView, type ResumableDbBackup } from '../dbSources';
import { DbAddSourceDialog } from './DbAddSourceDialog';
import { DbScheduleCard } from './DbScheduleCard';
import { DbSourcesCard } from './DbSourcesCard';
import { DbStatsChangedContext } from './DbStatsContext';
import { DB_CARD_STYLE, DB_CARD_TITLE_STYLE, DB_ELLIPSIS } from './DbStyles';
import { dbTabView } from './DbTabView';

// The backup page keeps this tab mounted while the file tab is shown, so its run is followed throughout.
export function DbBackupTab() {
  const [controller] = useState(() => new DbBackupTabController());
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const onStatsChanged = useContext(DbStatsChangedContext);

  useEffect(() => controller.setStatsChangedListener(onStatsChanged), [controller, onStatsChanged]);
  useEffect(() => controller.mount(), [controller]);
  useEffect(() => ensurePulseKeyframes(), []);

  const view = dbTabView(state);

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 16, minWidth: 0 }}>
      {view.run && <DbRunCard run={view.run} />}

      <ErrorLine
        message={view.pageError}
        action={
          <button
            type="button"
            onClick={() => controller.dismissError()}
            style={{ flexShrink: 0, fontSize: 13, fontWeight: 600, color: '#b91c1c', cursor: 'pointer', textDecoration: 'underline' }}
          >
            关闭
          </button>
        }
      />

      {view.showResumable && (
        <DbResumableCard
          state={state}
          onResume={(item) => void controller.resumeItem(item)}
          onDiscard={(item) => void controller.discardItem(item.taskId)}
        />
      )}

      <DbSourcesCard
        state={state}
        canBackup={view.canBackup}
        onAdd={() => controller.openAddDialog()}
        onBackup={() => void controller.backupSelected()}
        onCancel={() => void controller.cancelBackup()}
        onSelect={(id) => controller.selectSource(id)}
        onTest={(id) => void controller.testConnection(id)}
        onRemove={(id) => void controller.removeSource(id)}
        onRetry={() => void controller.loadSources()}
      />

      {view.scheduleSource && (
        <DbScheduleCard
          source={view.scheduleSource}
          form={state.scheduleForm}
          saved={state.scheduleSaved}
          unsaved={view.scheduleUnsaved}
          onEdit={(patch) => controller.editScheduleForm(patch)}
          onSave={() => void controller.saveSchedule()}
        />
      )}

      {state.addOpen && (
        <DbAddSourceDialog
          form={state.addForm}
          saving={state.addSaving}
          error={view.dialogError}
          onEdit={(patch) => controller.editAddForm(patch)}
          onSave={() => void controller.saveNewSource()}
          onClose={() => controller.closeAddDialog()}
        />
      )}
    </div>
  );
}

function DbRunCard({ run }: { run: DbRunView }) {
  const uploading = run.phase === 'uploading';
  return (
    <section
      role="status"
      style={{
        ...DB_CARD_STYLE,
        padding: 20,
        border: '1px solid #bfdbfe',
        background: 'linear-gradient(135deg, #eff6ff, #f5f3ff)',
        display: 'flex',
        flexDirection: 'column',
        gap: 12,
      }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <LoaderCircle size={18} color="#2563eb" style={{ flexShrink: 0, animation: 'spin 1s linear infinite' }} />
        <span style={{ ...DB_ELLIPSIS, flex: 1, fontSize: 15, fontWeight: 700, color: '#1e3a8a' }}>{run.title}</span>
        {uploading && (
          <span style={{ flexShrink: 0, fontSize: 18, fontWeight: 700, color: '#1d4ed8', fontVariantNumeric: 'tabular-nums' }}>
            {run.percentText}
          </span>
        )}
      </div>
      <div style={{ height: 8, borderRadius: 999, background: '#dbeafe', overflow: 'hidden' }}>
        <div
          style={
            uploading
              ? {
                  width: `${run.percent}%`,
                  height: '100%',
                  borderRadius: 999,
                  background: 'linear-gradient(90deg, #3b82f6, #6366f1)',
                  transition: 'width 0.3s ease',
                }
              : { width: '100%', height: '100%', borderRadius: 999, background: '#60a5fa', animation: PULSE_ANIMATION }
          }
        />
      </div>
      {uploading ? (
        <div style={{ display: 'flex', justifyContent: 'space-between', gap: 12, fontSize: 12, color: '#475569', fontVariantNumeric: 'tabular-nums' }}>
          <span>{run.framesText}</span>
          <span>{run.bytesText}</span>
        </div>
      ) : (
        <p style={{ fontSize: 12, color: '#475569' }}>{run.hint}</p>
      )}
    </section>
  );
}

interface DbResumableCardProps {
  state: DbBackupTabState;
  onResume: (item: ResumableDbBackup) => void;
  onDiscard: (item: ResumableDbBackup) => void;
}

function DbResumableCard({ state, onResume, onDiscard }: DbResumableCardProps) {
  return (
    <section style={{ ...DB_CARD_STYLE, padding: 20, border: '1px solid #fde68a', background: '#fffdf5', display: 'flex', flexDirection: 'column', gap: 12 }}>
      <h2 style={DB_CARD_TITLE_STYLE}>
        <History size={18} color="#d97706" style={{ flexShrink: 0 }} />
        未完成的备份（可续传）
      </h2>
      <ul style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
        {state.resumable.map((item) => (
          <li
            key={item.taskId}
            style={{
              display: 'flex',
              alignItems: 'center',
              gap: 12,
              padding: '10px 12px',
              borderRadius: 10,
              border: '1px solid #f1f5f9',
              background: '#ffffff',
              minWidth: 0,
            }}
          >
            <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 3 }}>
              <span title={item.backupName} style={{ ...DB_ELLIPSIS, fontSize: 14, fontWeight: 600, color: '#0f172a' }}>
                {item.backupName}
              </span>
              <span
                title={resumableDbBackupText(item)}
                style={{ ...DB_ELLIPSIS, fontSize: 12, color: item.resumable ? '#64748b' : '#b45309' }}
              >
                {resumableDbBackupText(item)}
              </span>
            </div>
            <div style={{ display: 'flex', gap: 6, flexShrink: 0 }}>
              {item.resumable && (
                <SecondaryButton
                  disabled={!canResumeDbBackup(state, item)}
                  onClick={() => onResume(item)}
                  style={{ height: 32, padding: '0 12px', fontSize: 12 }}
                >
                  <RotateCw size={13} />
                  {' 续传'}
                </SecondaryButton>
              )}
              <SecondaryButton onClick={() => onDiscard(item)} style={{ height: 32, padding: '0 12px', fontSize: 12, color: '#b91c1c' }}>
                <Trash2 size={13} />
                丢弃
              </SecondaryButton>
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}
