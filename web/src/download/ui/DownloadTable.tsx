import { Download, Inbox, Search, Trash2 } from 'lucide-react';
import { CARD_STYLE } from '../../backup/file/ui/FileBackupCards';
import { formatBytes, formatShortDateTime } from '../../lib/format';
import { IconButton, SecondaryButton } from '../../ui/Button';
import { keptRowsNotice, listShows, type ListStatus } from '../../lib/listState';
import { LoadFailureState, LoadingState, RetryButton } from '../../ui/LoadFailure';
import { ErrorLine } from '../../ui/Messages';
import { wholePercent } from '../downloadProgress';
import type { DownloadRow } from '../downloadRows';
import { rowState, type RowSets } from '../rowStates';
import { rowNote, SORT_KEYS, type SortKey } from '../rowView';
import { ProgressBar } from './DownloadCards';

const COLUMNS = 'minmax(0, 1fr) 84px 96px 156px';

export interface DownloadTableProps {
  // After the search.
  rows: readonly DownloadRow[];
  // Before it: a list that failed with nothing to show says so instead of being empty.
  listed: number;
  loading: boolean;
  status: ListStatus;
  onRetry: () => void;
  search: string;
  onSearch: (text: string) => void;
  sort: SortKey;
  onSort: (key: SortKey) => void;
  sets: RowSets;
  running: boolean;
  // The running task's overall progress, 0 while none is known.
  overallProgress: number;
  deleting: boolean;
  onDownload: (row: DownloadRow) => void;
  onDelete: (row: DownloadRow) => void;
}

export function DownloadTable(props: DownloadTableProps) {
  const { rows, loading, status } = props;
  const failedEmpty = listShows(props.listed, status) === 'failed';
  return (
    <section aria-label="云端文件" style={{ ...CARD_STYLE, padding: 18 }}>
      <Toolbar search={props.search} onSearch={props.onSearch} sort={props.sort} onSort={props.onSort} />
      {!loading && status.failure !== null && !failedEmpty && (
        <div style={{ marginTop: 14 }}>
          <ErrorLine message={keptRowsNotice(status)} action={<RetryButton onClick={props.onRetry} />} />
        </div>
      )}
      {loading ? (
        <LoadingState />
      ) : failedEmpty ? (
        <div style={{ marginTop: 14 }}>
          <LoadFailureState message={status.failure ?? ''} onRetry={props.onRetry} />
        </div>
      ) : rows.length === 0 ? (
        <div
          style={{
            marginTop: 14,
            padding: '26px 12px',
            borderRadius: 12,
            border: '1px dashed #cbd5e1',
            background: '#f8fafc',
            display: 'flex',
            flexDirection: 'column',
            alignItems: 'center',
            gap: 8,
            textAlign: 'center',
            fontSize: 13,
            color: '#64748b',
          }}
        >
          <Inbox size={24} color="#94a3b8" />
          <span style={{ fontWeight: 600, color: '#334155' }}>暂无云端文件</span>
          <span style={{ fontSize: 12 }}>备份的文件上传到云端后将显示在这里</span>
        </div>
      ) : (
        <div role="table" aria-label="云端文件列表" style={{ marginTop: 14, fontSize: 13 }}>
          <div
            role="row"
            style={{
              display: 'grid',
              gridTemplateColumns: COLUMNS,
              gap: 12,
              padding: '0 8px 8px',
              borderBottom: '1px solid #e2e8f0',
              fontSize: 12,
              fontWeight: 600,
              color: '#64748b',
            }}
          >
            <span role="columnheader">文件名</span>
            <span role="columnheader">大小</span>
            <span role="columnheader">上传时间</span>
            <span role="columnheader">操作</span>
          </div>
          {rows.map((row) => (
            <TableRow key={row.id} row={row} {...props} />
          ))}
        </div>
      )}
    </section>
  );
}

function Toolbar({
  search,
  onSearch,
  sort,
  onSort,
}: {
  search: string;
  onSearch: (text: string) => void;
  sort: SortKey;
  onSort: (key: SortKey) => void;
}) {
  return (
    <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
      <label
        style={{
          flex: 1,
          minWidth: 0,
          height: 36,
          padding: '0 10px',
          display: 'flex',
          alignItems: 'center',
          gap: 8,
          borderRadius: 9,
          border: '1px solid #e2e8f0',
          background: '#f8fafc',
        }}
      >
        <Search size={15} color="#94a3b8" style={{ flexShrink: 0 }} />
        <input
          type="search"
          aria-label="搜索文件名"
          value={search}
          onChange={(event) => onSearch(event.target.value)}
          placeholder="搜索文件名..."
          spellCheck={false}
          style={{ flex: 1, minWidth: 0, height: '100%', fontSize: 13, color: '#0f172a', outline: 'none' }}
        />
      </label>
      <div role="group" aria-label="排序" style={{ display: 'flex', gap: 4, padding: 3, borderRadius: 9, background: '#e2e8f0' }}>
        {SORT_KEYS.map((entry) => {
          const chosen = entry.key === sort;
          return (
            <button
              key={entry.key}
              type="button"
              aria-pressed={chosen}
              onClick={() => onSort(entry.key)}
              style={{
                height: 30,
                padding: '0 12px',
                borderRadius: 7,
                fontSize: 12.5,
                fontWeight: 600,
                cursor: 'pointer',
                color: chosen ? '#1d4ed8' : '#475569',
                background: chosen ? '#ffffff' : 'transparent',
                boxShadow: chosen ? '0 1px 3px rgba(15, 23, 42, 0.12)' : 'none',
              }}
            >
              {entry.label}
            </button>
          );
        })}
      </div>
    </div>
  );
}

const BADGE = {
  display: 'inline-block',
  padding: '2px 8px',
  borderRadius: 999,
  fontSize: 11.5,
  fontWeight: 600,
  whiteSpace: 'nowrap',
} as const;

function TableRow({ row, ...props }: DownloadTableProps & { row: DownloadRow }) {
  const state = rowState(row.id, props.sets);
  const note = state === 'idle' ? rowNote(row) : null;
  return (
    <div
      role="row"
      style={{
        display: 'grid',
        gridTemplateColumns: COLUMNS,
        gap: 12,
        alignItems: 'center',
        padding: '9px 8px',
        borderBottom: '1px solid #f1f5f9',
      }}
    >
      <div role="cell" style={{ minWidth: 0 }}>
        {/* Wrapped, not cut: the unique part of a backup name is its end. */}
        <div style={{ fontWeight: 600, lineHeight: 1.4, color: '#0f172a', overflowWrap: 'anywhere' }}>{row.name}</div>
        {note && (
          <div style={{ marginTop: 2, fontSize: 11.5, color: row.pendingRegistration ? '#1d4ed8' : '#b45309' }}>{note}</div>
        )}
      </div>
      <span role="cell" style={{ fontSize: 12, color: '#475569', whiteSpace: 'nowrap' }}>
        {formatBytes(row.size)}
      </span>
      <span role="cell" style={{ fontSize: 12, color: '#475569', whiteSpace: 'nowrap', fontVariantNumeric: 'tabular-nums' }}>
        {formatShortDateTime(row.uploadedAt)}
      </span>
      <div role="cell" style={{ minWidth: 0, display: 'flex', alignItems: 'center', gap: 6 }}>
        {state === 'done' && <span style={{ ...BADGE, color: '#15803d', background: '#dcfce7' }}>已下载</span>}
        {state === 'downloading' && <RowProgress percent={wholePercent(props.overallProgress)} />}
        {state === 'idle' && (
          <>
            <SecondaryButton
              onClick={() => props.onDownload(row)}
              disabled={props.running}
              style={{ height: 30, padding: '0 10px', fontSize: 12.5 }}
            >
              <Download size={14} />
              下载
            </SecondaryButton>
            {!row.pendingRegistration && (
              <IconButton label="删除" size={30} onClick={() => props.onDelete(row)} disabled={props.deleting}>
                <Trash2 size={15} />
              </IconButton>
            )}
          </>
        )}
      </div>
    </div>
  );
}

function RowProgress({ percent }: { percent: number }) {
  return (
    <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 4 }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 6 }}>
        <span style={{ ...BADGE, color: '#1d4ed8', background: '#dbeafe' }}>下载中</span>
        <span style={{ fontSize: 11.5, color: '#475569', fontVariantNumeric: 'tabular-nums' }}>{`${percent}%`}</span>
      </div>
      <ProgressBar percent={percent} height={5} />
    </div>
  );
}
