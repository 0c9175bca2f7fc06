import { CloudUpload, TriangleAlert, Folder, FolderPlus, HardDrive, History, Inbox, Settings2, Trash2, X } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { formatBytes, formatDateTime } from '../../../lib/format';
import { IconButton, SecondaryButton } from '../../../ui/Button';
import { SCHEDULE_FREQUENCIES, type BackupConfig } from '../backupConfig';
import { numberEntry, scheduleSummary, twoDigits, typedNumber, type StorageUsage } from '../backupPageFigures';
import { uploadTrouble, type BackupProgressView } from '../backupProgress';
import { briefFailedFiles } from '../failedFilesBrief';
import { recordFilesText, recordStatusText, type BackupRecordRow } from '../backupRecords';
import { RetentionStatusPanel } from './RetentionStatusPanel';
import { ClampedText } from '../../../ui/ClampedText';
import { IconBadge } from '../../../ui/IconBadge';
import { keptRowsNotice, listShows, type ListStatus } from '../../../lib/listState';
import { LoadFailureState, LoadingState, RetryButton } from '../../../ui/LoadFailure';
import { ErrorLine } from '../../../ui/Messages';

export const CARD_STYLE: CSSProperties = {
  borderRadius: 16,
  background: '#ffffff',
  border: '1px solid #e2e8f0',
  boxShadow: '0 1px 3px rgba(15, 23, 42, 0.04)',
  minWidth: 0,
};

function Card({
  icon: Icon,
  tint,
  title,
  subtitle,
  action,
  children,
  label,
}: {
  icon: LucideIcon;
  tint: string;
  title: string;
  subtitle?: string;
  action?: ReactNode;
  children: ReactNode;
  label?: string;
}) {
  return (
    <section aria-label={label ?? title} style={{ ...CARD_STYLE, padding: 18 }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 10, marginBottom: 14 }}>
        <IconBadge size={32} radius={9} color={tint} background={`${tint}14`}>
          <Icon size={17} />
        </IconBadge>
        <div style={{ flex: 1, minWidth: 0 }}>
          <h2 style={{ fontSize: 15, fontWeight: 700, color: '#0f172a' }}>{title}</h2>
          {subtitle && <p style={{ marginTop: 2, fontSize: 12, color: '#64748b' }}>{subtitle}</p>}
        </div>
        {action}
      </header>
      {children}
    </section>
  );
}

function EmptyState({ icon: Icon, children }: { icon: LucideIcon; children: ReactNode }) {
  return (
    <div
      style={{
        padding: '22px 12px',
        borderRadius: 12,
        border: '1px dashed #cbd5e1',
        background: '#f8fafc',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        gap: 12,
        color: '#64748b',
        fontSize: 13,
        textAlign: 'center',
      }}
    >
      <Icon size={24} color="#94a3b8" />
      {children}
    </div>
  );
}

export function ProgressCard({ progress, notice }: { progress: BackupProgressView; notice: string | null }) {
  const percent = Math.min(100, Math.max(0, progress.overallProgress));
  const trouble = uploadTrouble(progress);
  const Icon = trouble ? TriangleAlert : CloudUpload;
  return (
    <section
      aria-label="备份进度"
      style={{
        ...CARD_STYLE,
        padding: 18,
        border: trouble ? '1px solid #fcd34d' : '1px solid #bfdbfe',
        background: trouble ? 'linear-gradient(135deg, #fffbeb, #ffffff)' : 'linear-gradient(135deg, #eff6ff, #ffffff)',
      }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <span
          style={{
            width: 32,
            height: 32,
            flexShrink: 0,
            borderRadius: 9,
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            color: trouble ? '#b45309' : '#2563eb',
            background: trouble ? '#fef3c7' : '#dbeafe',
            animation: 'pulse-soft 1s ease-in-out infinite',
          }}
        >
          <Icon size={17} />
        </span>
        <span style={{ flex: 1, fontSize: 15, fontWeight: 700, color: trouble ? '#92400e' : '#0f172a' }}>
          {trouble ?? '正在上传加密备份'}
        </span>
        <span
          style={{ fontSize: 18, fontWeight: 700, color: trouble ? '#b45309' : '#2563eb', fontVariantNumeric: 'tabular-nums' }}
        >
          {`${percent.toFixed(1)}%`}
        </span>
      </div>
      {trouble && (
        <p
          role="alert"
          title={progress.attemptError}
          style={{
            marginTop: 8,
            fontSize: 12.5,
            lineHeight: 1.5,
            color: '#b45309',
            overflow: 'hidden',
            display: '-webkit-box',
            WebkitLineClamp: 2,
            WebkitBoxOrient: 'vertical',
            wordBreak: 'break-all',
          }}
        >
          {`最近一次失败：${progress.attemptError}`}
        </p>
      )}
      <div style={{ marginTop: 12, height: 8, borderRadius: 4, background: '#e2e8f0', overflow: 'hidden' }}>
        <div
          style={{
            width: `${percent}%`,
            height: '100%',
            borderRadius: 4,
            background: trouble ? '#f59e0b' : 'linear-gradient(90deg, #3b82f6, #6366f1)',
            transition: 'width 0.3s ease',
          }}
        />
      </div>
      <div
        style={{
          marginTop: 10,
          display: 'flex',
          alignItems: 'center',
          gap: 16,
          fontSize: 12.5,
          color: '#475569',
          fontVariantNumeric: 'tabular-nums',
        }}
      >
        <span style={{ flexShrink: 0 }}>{`文件: ${progress.filesCompleted}/${progress.filesTotal}`}</span>
        <span
          title={progress.currentFile}
          style={{ flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}
        >
          {progress.currentFile}
        </span>
        <span style={{ flexShrink: 0 }}>{`${formatBytes(progress.uploadedBytes)}/${formatBytes(progress.totalBytes)}`}</span>
      </div>
      {notice && (
        <p style={{ marginTop: 8, display: 'flex', fontSize: 12.5, color: '#b45309' }}>
          <ClampedText text={notice} />
        </p>
      )}
    </section>
  );
}

export function MessageBar({ message, onClose }: { message: string; onClose: () => void }) {
  return (
    <div
      role="alert"
      style={{
        display: 'flex',
        alignItems: 'flex-start',
        gap: 10,
        padding: '10px 12px',
        borderRadius: 12,
        border: '1px solid #fecaca',
        background: '#fef2f2',
        color: '#b91c1c',
        fontSize: 13,
        lineHeight: 1.5,
      }}
    >
      <ClampedText text={message} brief={briefFailedFiles(message)} style={{ whiteSpace: 'pre-wrap' }} />
      <button
        type="button"
        onClick={onClose}
        style={{
          flexShrink: 0,
          display: 'inline-flex',
          alignItems: 'center',
          gap: 2,
          fontSize: 13,
          fontWeight: 600,
          color: '#b91c1c',
          cursor: 'pointer',
        }}
      >
        <X size={14} />
        关闭
      </button>
    </div>
  );
}

export function FolderCard({
  folders,
  disabled,
  onAdd,
  onRemove,
}: {
  folders: readonly string[];
  disabled: boolean;
  onAdd: () => void;
  onRemove: (folder: string) => void;
}) {
  return (
    <Card
      icon={Folder}
      tint="#2563eb"
      title="数据备份文件夹"
      subtitle="选择需要自动备份的目录"
      action={
        <SecondaryButton onClick={onAdd} disabled={disabled} style={{ height: 32 }}>
          <FolderPlus size={15} />
          添加文件夹
        </SecondaryButton>
      }
    >
      {folders.length === 0 ? (
        <EmptyState icon={FolderPlus}>点击添加要备份的文件夹</EmptyState>
      ) : (
        <ul style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
          {folders.map((folder) => (
            <li
              key={folder}
              style={{
                display: 'flex',
                alignItems: 'center',
                gap: 10,
                padding: '7px 8px 7px 12px',
                borderRadius: 10,
                background: '#f8fafc',
                border: '1px solid #e2e8f0',
              }}
            >
              <Folder size={15} color="#3b82f6" style={{ flexShrink: 0 }} />
              <span
                title={folder}
                style={{
                  flex: 1,
                  minWidth: 0,
                  fontSize: 13,
                  color: '#0f172a',
                  overflow: 'hidden',
                  textOverflow: 'ellipsis',
                  whiteSpace: 'nowrap',
                }}
              >
                {folder}
              </span>
              <IconButton label={`移除 ${folder}`} onClick={() => onRemove(folder)} disabled={disabled}>
                <Trash2 size={15} />
              </IconButton>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

const RECORD_COLUMNS = 'minmax(0, 1fr) 122px 62px 70px 28px';

export function RecordsCard({
  rows,
  status,
  loading,
  onRetry,
  retentionCount,
  deleting,
  onDelete,
}: {
  rows: readonly BackupRecordRow[];
  status: ListStatus;
  loading: boolean;
  onRetry: () => void;
  retentionCount: number;
  deleting: boolean;
  onDelete: (row: BackupRecordRow) => void;
}) {
  const shows = listShows(rows.length, status);
  const subtitle =
    shows === 'rows'
      ? `共 ${rows.length} 条 · 每个来源保留 ${retentionCount} 次成功备份`
      : shows === 'empty'
        ? '暂无备份记录'
        : shows === 'failed'
          ? '未能加载'
          : '加载中...';
  return (
    <Card icon={History} tint="#7c3aed" title="备份记录" subtitle={subtitle}>
      {shows === 'loading' && <LoadingState />}
      {shows === 'failed' && <LoadFailureState message={status.failure ?? ''} onRetry={onRetry} busy={loading} />}
      {shows === 'rows' && status.failure !== null && (
        <div style={{ marginBottom: 12 }}>
          <ErrorLine message={keptRowsNotice(status)} action={<RetryButton onClick={onRetry} busy={loading} />} />
        </div>
      )}
      {shows === 'empty' ? (
        <EmptyState icon={Inbox}>
          <span style={{ fontWeight: 600, color: '#334155' }}>还没有备份记录</span>
          <span style={{ fontSize: 12 }}>添加文件夹后点击“立即备份”</span>
        </EmptyState>
      ) : shows !== 'rows' ? null : (
        <div role="table" aria-label="备份记录" style={{ fontSize: 13 }}>
          <div
            role="row"
            style={{
              display: 'grid',
              gridTemplateColumns: RECORD_COLUMNS,
              gap: 12,
              padding: '0 8px 8px',
              borderBottom: '1px solid #e2e8f0',
              fontSize: 12,
              fontWeight: 600,
              color: '#64748b',
            }}
          >
            <span role="columnheader">名称</span>
            <span role="columnheader">时间</span>
            <span role="columnheader">大小</span>
            <span role="columnheader">状态</span>
            <span aria-hidden="true" />
          </div>
          {rows.map((row) => (
            <RecordRow key={row.id} row={row} deleting={deleting} onDelete={() => onDelete(row)} />
          ))}
        </div>
      )}
    </Card>
  );
}

const STATUS_STYLE: Record<string, { color: string; background: string }> = {
  已完成: { color: '#15803d', background: '#dcfce7' },
  登记重试中: { color: '#1d4ed8', background: '#dbeafe' },
  部分完成: { color: '#b45309', background: '#fef3c7' },
};

function RecordRow({ row, deleting, onDelete }: { row: BackupRecordRow; deleting: boolean; onDelete: () => void }) {
  const status = recordStatusText(row);
  return (
    <div
      role="row"
      style={{
        display: 'grid',
        gridTemplateColumns: RECORD_COLUMNS,
        gap: 12,
        alignItems: 'center',
        padding: '9px 8px',
        borderBottom: '1px solid #f1f5f9',
      }}
    >
      <div role="cell" style={{ minWidth: 0 }}>
        {/* Wrapped, not cut: the unique part of a backup name is its end. */}
        <div style={{ fontWeight: 600, lineHeight: 1.4, color: '#0f172a', overflowWrap: 'anywhere' }}>
          {row.fileName}
        </div>
        <div style={{ marginTop: 2, fontSize: 11.5, color: '#64748b', whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>
          {recordFilesText(row)}
        </div>
      </div>
      <span role="cell" style={{ fontSize: 12, color: '#475569', whiteSpace: 'nowrap', fontVariantNumeric: 'tabular-nums' }}>
        {formatDateTime(row.time)}
      </span>
      <span role="cell" style={{ fontSize: 12, color: '#475569', whiteSpace: 'nowrap' }}>
        {formatBytes(row.size)}
      </span>
      <span role="cell">
        <span
          style={{
            display: 'inline-block',
            padding: '2px 8px',
            borderRadius: 999,
            fontSize: 11.5,
            fontWeight: 600,
            whiteSpace: 'nowrap',
            ...STATUS_STYLE[status],
          }}
        >
          {status}
        </span>
      </span>
      <span role="cell">
        {!row.pending && (
          <IconButton label={`删除 ${row.fileName}`} onClick={onDelete} disabled={deleting}>
            <Trash2 size={15} />
          </IconButton>
        )}
      </span>
    </div>
  );
}

// `failure`: the account's figures were never read, so none are shown.
export function StorageCard({
  usage,
  failure,
  onRetry,
}: {
  usage: StorageUsage;
  failure: string | null;
  onRetry: () => void;
}) {
  if (failure !== null) {
    return (
      <Card icon={HardDrive} tint="#0891b2" title="存储容量">
        <ErrorLine message={failure} action={<RetryButton onClick={onRetry} />} />
      </Card>
    );
  }
  return (
    <Card icon={HardDrive} tint="#0891b2" title="存储容量">
      <div style={{ fontSize: 13, color: '#0f172a', fontWeight: 600, fontVariantNumeric: 'tabular-nums' }}>
        {formatBytes(usage.used)}
        <span style={{ color: '#64748b', fontWeight: 500 }}>{`/ ${formatBytes(usage.limit)}`}</span>
      </div>
      <div style={{ marginTop: 10, height: 8, borderRadius: 4, background: '#e2e8f0', overflow: 'hidden' }}>
        <div
          style={{
            width: `${usage.percent}%`,
            height: '100%',
            borderRadius: 4,
            background: usage.percent >= 90 ? '#ef4444' : 'linear-gradient(90deg, #06b6d4, #3b82f6)',
          }}
        />
      </div>
      <p style={{ marginTop: 8, fontSize: 12, color: '#64748b' }}>{`已使用 ${usage.percent.toFixed(1)}%`}</p>
      {usage.reserved > 0 && (
        <p style={{ marginTop: 6, fontSize: 12, lineHeight: 1.6, color: '#b45309' }}>
          {`其中上传预留 ${formatBytes(usage.reserved)}；可继续未完成任务，放弃任务后需核实云端清理才能释放。`}
        </p>
      )}
    </Card>
  );
}

const FIELD_LABEL: CSSProperties = { fontSize: 12.5, fontWeight: 600, color: '#334155' };
const INPUT_STYLE: CSSProperties = {
  height: 34,
  padding: '0 10px',
  borderRadius: 8,
  border: '1px solid #e2e8f0',
  background: '#f8fafc',
  fontSize: 13,
  color: '#0f172a',
  minWidth: 0,
};

const HOURS = Array.from({ length: 24 }, (_, h) => h);
const MINUTES = Array.from({ length: 60 }, (_, m) => m);

export function SettingsCard({
  config,
  nextRun,
  retention,
  onChange,
}: {
  config: BackupConfig;
  // The forecast's text, or null when there is none.
  nextRun: string | null;
  retention?: unknown;
  onChange: (changes: Partial<BackupConfig>) => void;
}) {
  return (
    <Card icon={Settings2} tint="#4f46e5" title="备份设置">
      <div style={{ display: 'flex', flexDirection: 'column', gap: 14 }}>
        <label style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 10 }}>
          <span style={FIELD_LABEL}>保留备份次数</span>
          <NumberField
            value={config.retentionCount}
            min={1}
            max={100}
            width={80}
            onSave={(retentionCount) => onChange({ retentionCount })}
          />
        </label>

        <RetentionStatusPanel retention={retention} />

        <div style={{ height: 1, background: '#f1f5f9' }} />

        <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 10 }}>
          <span id="schedule-switch-label" style={FIELD_LABEL}>
            定时备份
          </span>
          <Switch
            labelledBy="schedule-switch-label"
            checked={config.scheduleEnabled}
            onChange={(checked) => onChange({ scheduleEnabled: checked })}
          />
        </div>

        {config.scheduleEnabled && (
          <>
            <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
              <span style={FIELD_LABEL}>备份频率</span>
              <div role="group" aria-label="备份频率" style={{ display: 'grid', gridTemplateColumns: 'repeat(4, 1fr)', gap: 6 }}>
                {SCHEDULE_FREQUENCIES.map((freq) => {
                  const chosen = config.scheduleFreq === freq.value;
                  return (
                    <button
                      key={freq.value}
                      type="button"
                      aria-pressed={chosen}
                      onClick={() => onChange({ scheduleFreq: freq.value })}
                      style={{
                        height: 32,
                        borderRadius: 8,
                        fontSize: 13,
                        fontWeight: 600,
                        cursor: 'pointer',
                        border: `1px solid ${chosen ? '#6366f1' : '#e2e8f0'}`,
                        background: chosen ? '#eef2ff' : '#ffffff',
                        color: chosen ? '#4338ca' : '#475569',
                      }}
                    >
                      {freq.label}
                    </button>
                  );
                })}
              </div>
            </div>

            {config.scheduleFreq === 'interval' ? (
              <label style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 10 }}>
                <span style={FIELD_LABEL}>间隔（分钟）</span>
                <NumberField
                  value={config.intervalMinutes}
                  min={1}
                  max={1440}
                  width={90}
                  onSave={(intervalMinutes) => onChange({ intervalMinutes })}
                />
              </label>
            ) : (
              <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
                <span style={FIELD_LABEL}>执行时间</span>
                <div style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: 8 }}>
                  <select
                    aria-label="小时"
                    value={config.scheduleHour}
                    onChange={(event) => onChange({ scheduleHour: Number(event.target.value) })}
                    style={INPUT_STYLE}
                  >
                    {HOURS.map((hour) => (
                      <option key={hour} value={hour}>{`${twoDigits(hour)} 时`}</option>
                    ))}
                  </select>
                  <select
                    aria-label="分钟"
                    value={config.scheduleMinute}
                    onChange={(event) => onChange({ scheduleMinute: Number(event.target.value) })}
                    style={INPUT_STYLE}
                  >
                    {MINUTES.map((minute) => (
                      <option key={minute} value={minute}>{`${twoDigits(minute)} 分`}</option>
                    ))}
                  </select>
                </div>
              </div>
            )}

            <div
              style={{
                padding: '10px 12px',
                borderRadius: 10,
                background: '#f5f3ff',
                border: '1px solid #ddd6fe',
                fontSize: 12.5,
                lineHeight: 1.6,
                color: '#4338ca',
              }}
            >
              <div style={{ fontWeight: 600 }}>{scheduleSummary(config)}</div>
              <div style={{ color: '#6d28d9' }}>{`下次执行：${nextRun ?? '等待选择备份目录'}`}</div>
            </div>
          </>
        )}
      </div>
    </Card>
  );
}

// Keeps what is typed while the field has the focus; a text the settings would change (empty, out
// of range) is saved, and so settled, only when the field is left.
function NumberField({
  value,
  min,
  max,
  width,
  onSave,
}: {
  value: number;
  min: number;
  max: number;
  width: number;
  onSave: (value: number) => void;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  const unsaved = useRef<string | null>(null);
  const save = useRef(onSave);
  save.current = onSave;
  const settle = () => {
    if (unsaved.current !== null) save.current(numberEntry(unsaved.current));
    unsaved.current = null;
  };
  // A field taken away while it still holds an unsaved text keeps nothing half-typed either.
  useEffect(() => settle, []);
  return (
    <input
      type="number"
      min={min}
      max={max}
      value={draft ?? value}
      onChange={(event) => {
        const text = event.target.value;
        setDraft(text);
        const typed = typedNumber(text, min, max);
        unsaved.current = typed === null ? text : null;
        if (typed !== null) onSave(typed);
      }}
      onBlur={() => {
        settle();
        setDraft(null);
      }}
      onKeyDown={(event) => {
        if (event.key === 'Enter') event.currentTarget.blur();
      }}
      style={{ ...INPUT_STYLE, width }}
    />
  );
}

function Switch({
  checked,
  onChange,
  labelledBy,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  labelledBy: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-labelledby={labelledBy}
      onClick={() => onChange(!checked)}
      style={{
        position: 'relative',
        width: 40,
        height: 22,
        flexShrink: 0,
        borderRadius: 11,
        cursor: 'pointer',
        background: checked ? '#4f46e5' : '#cbd5e1',
        transition: 'background 0.15s',
      }}
    >
      <span
        style={{
          position: 'absolute',
          top: 3,
          left: checked ? 21 : 3,
          width: 16,
          height: 16,
          borderRadius: '50%',
          background: '#ffffff',
          boxShadow: '0 1px 2px rgba(15, 23, 42, 0.2)',
          transition: 'left 0.15s',
        }}
      />
    </button>
  );
}
