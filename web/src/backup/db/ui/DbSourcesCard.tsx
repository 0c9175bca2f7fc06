import { CloudUpload, Database, Plus, Server, Square, Trash2 } from 'lucide-react';
import type { KeyboardEvent } from 'react';
import { PrimaryButton, SecondaryButton } from '../../../ui/Button';
import { Spinner } from '../../../ui/Spinner';
import { useHover } from '../../../ui/hooks';
import type { DbBackupTabState } from '../dbBackupController';
import type { ConnectionStatus } from '../dbSources';
import { DB_CARD_STYLE, DB_CARD_TITLE_STYLE, DB_ELLIPSIS } from './DbStyles';
import { dbSourceRowView, type DbSourceRowView } from './DbTabView';
import { IconBadge } from '../../../ui/IconBadge';
import { listShows } from '../../../lib/listState';
import { LoadFailureState, LoadingState } from '../../../ui/LoadFailure';

export interface DbSourcesCardProps {
  state: DbBackupTabState;
  canBackup: boolean;
  onAdd: () => void;
  onBackup: () => void;
  onCancel: () => void;
  onSelect: (id: string) => void;
  onTest: (id: string) => void;
  onRemove: (id: string) => void;
  onRetry: () => void;
}

const STATUS_TONE: Readonly<Record<ConnectionStatus, { color: string; background: string; dot: string }>> = {
  testing: { color: '#1d4ed8', background: '#eff6ff', dot: '#3b82f6' },
  connected: { color: '#15803d', background: '#f0fdf4', dot: '#22c55e' },
  failed: { color: '#b91c1c', background: '#fef2f2', dot: '#ef4444' },
  untested: { color: '#64748b', background: '#f1f5f9', dot: '#94a3b8' },
};

export function DbSourcesCard({ state, canBackup, onAdd, onBackup, onCancel, onSelect, onTest, onRemove, onRetry }: DbSourcesCardProps) {
  const busy = state.runUnderWay;
  const shows = listShows(state.sources.length, state.sourcesStatus);
  return (
    <section style={{ ...DB_CARD_STYLE, padding: 20, display: 'flex', flexDirection: 'column', gap: 16 }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 12, flexWrap: 'wrap' }}>
        <IconBadge size={40} radius={12} color="#7c3aed" background="#f5f3ff">
          <Database size={20} />
        </IconBadge>
        <div style={{ flex: 1, minWidth: 160 }}>
          <h2 style={DB_CARD_TITLE_STYLE}>SQL Server 数据源</h2>
          <p style={{ marginTop: 2, fontSize: 13, color: '#64748b' }}>在线热备份，业务无需停机</p>
        </div>
        <div style={{ display: 'flex', gap: 8, flexShrink: 0 }}>
          <SecondaryButton onClick={onAdd} disabled={busy}>
            <Plus size={15} />
            {' 添加数据源'}
          </SecondaryButton>
          {busy ? (
            <SecondaryButton tone="warning" onClick={onCancel} disabled={state.run.cancelling}>
              <Square size={13} fill="currentColor" />
              {state.run.cancelling ? ' 取消中…' : ' 取消'}
            </SecondaryButton>
          ) : (
            <PrimaryButton onClick={onBackup} disabled={!canBackup} style={{ width: 'auto', height: 36, padding: '0 16px', fontSize: 13, borderRadius: 8 }}>
              <CloudUpload size={15} />
              {' 备份选中库'}
            </PrimaryButton>
          )}
        </div>
      </header>

      {shows === 'loading' ? (
        <LoadingState />
      ) : shows === 'failed' ? (
        <LoadFailureState message={state.sourcesStatus.failure ?? ''} onRetry={onRetry} />
      ) : shows === 'empty' ? (
        <EmptySources disabled={busy} onAdd={onAdd} />
      ) : (
        <ul style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
          {state.sources.map((source) => (
            <SourceRow
              key={source.id}
              view={dbSourceRowView(state, source)}
              onSelect={() => onSelect(source.id)}
              onTest={() => onTest(source.id)}
              onRemove={() => onRemove(source.id)}
            />
          ))}
        </ul>
      )}

      <p style={{ fontSize: 12, lineHeight: 1.6, color: '#94a3b8' }}>
        数据库备份调用 SQL Server 原生 BACKUP（标准版/企业版自动压缩），生成一致性备份后流式加密上传，运行中无需停机。仅支持本机实例。
      </p>
    </section>
  );
}

function EmptySources({ disabled, onAdd }: { disabled: boolean; onAdd: () => void }) {
  const [hovered, hover] = useHover();
  const lit = hovered && !disabled;
  return (
    <button
      type="button"
      onClick={onAdd}
      disabled={disabled}
      {...hover}
      style={{
        padding: '32px 16px',
        borderRadius: 12,
        border: `1px dashed ${lit ? '#93c5fd' : '#cbd5e1'}`,
        background: lit ? '#f8fbff' : '#f8fafc',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        gap: 10,
        color: lit ? '#1d4ed8' : '#64748b',
        fontSize: 14,
        fontWeight: 500,
        cursor: disabled ? 'not-allowed' : 'pointer',
        transition: 'background 0.15s, border-color 0.15s',
      }}
    >
      <Server size={26} color={lit ? '#3b82f6' : '#94a3b8'} />
      点击添加 SQL Server 数据源
    </button>
  );
}

interface SourceRowProps {
  view: DbSourceRowView;
  onSelect: () => void;
  onTest: () => void;
  onRemove: () => void;
}

function SourceRow({ view, onSelect, onTest, onRemove }: SourceRowProps) {
  const [hovered, hover] = useHover();
  const tone = STATUS_TONE[view.status];
  const onKeyDown = (event: KeyboardEvent<HTMLLIElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      onSelect();
    }
  };
  return (
    <li
      aria-current={view.selected ? 'true' : undefined}
      tabIndex={0}
      onClick={onSelect}
      onKeyDown={onKeyDown}
      {...hover}
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 12,
        padding: '12px 14px',
        borderRadius: 12,
        border: `1px solid ${view.selected ? '#93c5fd' : '#e2e8f0'}`,
        background: view.selected ? '#eff6ff' : hovered ? '#f8fafc' : '#ffffff',
        cursor: 'pointer',
        transition: 'background 0.15s, border-color 0.15s',
        minWidth: 0,
      }}
    >
      <IconBadge
        size={36}
        radius={10}
        color={view.selected ? '#2563eb' : '#64748b'}
        background={view.selected ? '#dbeafe' : '#f1f5f9'}
      >
        <Database size={18} />
      </IconBadge>
      <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 3 }}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, minWidth: 0 }}>
          <span title={view.title} style={{ ...DB_ELLIPSIS, fontSize: 14, fontWeight: 600, color: '#0f172a' }}>
            {view.title}
          </span>
          <span
            style={{
              flexShrink: 0,
              display: 'inline-flex',
              alignItems: 'center',
              gap: 5,
              padding: '2px 8px',
              borderRadius: 999,
              fontSize: 12,
              fontWeight: 500,
              color: tone.color,
              background: tone.background,
            }}
          >
            {view.status === 'testing' ? (
              <Spinner size={11} />
            ) : (
              <span aria-hidden="true" style={{ width: 6, height: 6, borderRadius: '50%', background: tone.dot }} />
            )}
            {view.statusText}
          </span>
        </div>
        <span title={view.detail} style={{ ...DB_ELLIPSIS, fontSize: 12, color: '#64748b' }}>
          {view.detail}
        </span>
        {view.result && (
          <span
            title={view.result.text}
            style={{ ...DB_ELLIPSIS, fontSize: 12, color: view.result.ok ? '#15803d' : '#b91c1c' }}
          >
            {view.result.text}
          </span>
        )}
      </div>
      <div style={{ display: 'flex', alignItems: 'center', gap: 6, flexShrink: 0 }}>
        <SecondaryButton
          title="测试与该数据库的连接"
          disabled={!view.canTest}
          onClick={(event) => {
            event.stopPropagation();
            onTest();
          }}
          style={{ height: 32, padding: '0 12px', fontSize: 12 }}
        >
          {view.testing && <Spinner size={13} />}
          {view.testing ? '测试中' : '测试连接'}
        </SecondaryButton>
        <RemoveButton onClick={onRemove} />
      </div>
    </li>
  );
}

function RemoveButton({ onClick }: { onClick: () => void }) {
  const [hovered, hover] = useHover();
  return (
    <button
      type="button"
      title="删除"
      aria-label="删除"
      onClick={(event) => {
        event.stopPropagation();
        onClick();
      }}
      {...hover}
      style={{
        width: 32,
        height: 32,
        borderRadius: 8,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        color: hovered ? '#dc2626' : '#94a3b8',
        background: hovered ? '#fef2f2' : 'transparent',
        cursor: 'pointer',
        transition: 'background 0.15s, color 0.15s',
      }}
    >
      <Trash2 size={16} />
    </button>
  );
}
