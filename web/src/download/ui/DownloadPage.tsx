import { CircleStop, CloudDownload, RefreshCw } from 'lucide-react';
import { ChallengeDialog } from '../../auth/ChallengeDialog';
import { PrimaryButton, SecondaryButton } from '../../ui/Button';
import { ErrorLine } from '../../ui/Messages';
import { rowsToFetch } from '../rowStates';
import { shownRows, summaryFigures } from '../rowView';
import { ConfirmDeleteDialog } from './ConfirmDeleteDialog';
import { DownloadProgressCard, SummaryCards } from './DownloadCards';
import { DownloadTable } from './DownloadTable';
import { useDownloadPage } from './useDownloadPage';

const HEADER_BUTTON = { width: 'auto', height: 38, padding: '0 16px', fontSize: 13, whiteSpace: 'nowrap' } as const;

// Mounted only while shown: leaving the page ends its state, a running native download goes on.
export function DownloadPage() {
  const page = useDownloadPage();
  const { task, rows, sets, deletion } = page;
  const left = rowsToFetch(rows, sets).length;
  return (
    <div style={{ maxWidth: 1120, margin: '0 auto', padding: '24px 24px 32px', display: 'flex', flexDirection: 'column', gap: 16 }}>
      <header style={{ display: 'flex', alignItems: 'flex-start', gap: 16 }}>
        <div style={{ flex: 1, minWidth: 0 }}>
          <h1 style={{ fontSize: 22, fontWeight: 700, color: '#0f172a' }}>云端下载</h1>
          <p style={{ marginTop: 4, fontSize: 13, color: '#64748b' }}>从云端存储下载加密备份文件</p>
        </div>
        <div style={{ display: 'flex', gap: 10, flexShrink: 0 }}>
          <SecondaryButton onClick={() => void page.reload()} disabled={page.loading} style={{ height: 38 }}>
            <RefreshCw size={15} />
            刷新
          </SecondaryButton>
          {task.isRunning ? (
            <SecondaryButton
              onClick={page.cancelDownload}
              style={{ height: 38, border: '1px solid #dc2626', background: '#dc2626', color: '#ffffff' }}
            >
              <CircleStop size={16} />
              取消下载
            </SecondaryButton>
          ) : (
            left >= 2 && (
              <PrimaryButton onClick={page.downloadAll} style={HEADER_BUTTON}>
                <CloudDownload size={16} />
                {`全部下载 (${left})`}
              </PrimaryButton>
            )
          )}
        </div>
      </header>

      <SummaryCards figures={summaryFigures(rows, sets.downloaded, page.listStatus.loaded)} />
      {task.isRunning && task.progress && <DownloadProgressCard progress={task.progress} />}
      <ErrorLine message={page.errorLine} />

      <DownloadTable
        rows={shownRows(rows, page.search, page.sort)}
        listed={rows.length}
        loading={page.loading}
        status={page.listStatus}
        onRetry={() => void page.reload()}
        search={page.search}
        onSearch={page.setSearch}
        sort={page.sort}
        onSort={page.setSort}
        sets={sets}
        running={task.isRunning}
        overallProgress={task.progress?.overallProgress ?? 0}
        deleting={deletion.deleting}
        onDownload={page.downloadOne}
        onDelete={deletion.ask}
      />

      {page.request && (
        <ChallengeDialog
          title="下载验证"
          description="下载云端文件需要短信验证"
          onSuccess={page.verified}
          onCancel={page.cancelRequest}
        />
      )}
      {deletion.confirming && (
        <ConfirmDeleteDialog name={deletion.confirming.name} onConfirm={deletion.confirm} onCancel={deletion.cancelConfirm} />
      )}
      {deletion.target && (
        <ChallengeDialog
          key={deletion.target.round}
          title="删除确认"
          description="删除云端备份为高风险操作，需要短信二次验证"
          onSuccess={deletion.verified}
          onCancel={deletion.cancel}
        />
      )}
    </div>
  );
}
