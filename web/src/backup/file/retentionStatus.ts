// How the background backup work stands, in words: the heartbeat's last sync as one line, and the
// service's retention summary as the backup page shows it.
import { BACKUP_POLICY_SYNC, dispatchWindowEvent } from '../../lib/windowEvents';

export const INITIAL_RETENTION_STATUS_LINE = '等待同步保留策略';

let statusLine = INITIAL_RETENTION_STATUS_LINE;

export function getRetentionStatusLine(): string {
  return statusLine;
}

// The heartbeat is its only writer; the line outlives a logout.
export function setRetentionStatusLine(text: string): void {
  statusLine = text;
  dispatchWindowEvent(BACKUP_POLICY_SYNC);
}

export const RETENTION_POLICY_TEXT =
  '文件目录组合、各数据库的新完整备份分别保留最近 N 次成功备份。新备份成功或设置同步后自动清理；失败、上传中及来源未知的历史备份会保留。旧数据库完整备份会保留；设备上存在差异/日志备份时暂停数据库清理，保护恢复链。空间不足时请先手动释放空间。';

export interface RetentionSummaryView {
  warning: boolean;
  // One per device of the account, keyed by its installation id.
  clientLines: { key: string; text: string }[];
  // The account-wide sentences, each starting with a blank when it follows another.
  text: string;
}

type Loose = Record<string, unknown>;

function asRecord(value: unknown): Loose | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Loose) : null;
}

function countOf(record: Loose, key: string): number {
  const value = record[key];
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function textOf(record: Loose, key: string): string {
  const value = record[key];
  return typeof value === 'string' ? value : '';
}

function defaultTimeText(time: string): string {
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? time : date.toLocaleString();
}

// Null without a summary (the list failed or the service sent none).
export function retentionSummaryView(
  value: unknown,
  timeText: (time: string) => string = defaultTimeText,
): RetentionSummaryView | null {
  const summary = asRecord(value);
  if (!summary) return null;
  const enabled = summary.enabled === true;
  const error = textOf(summary, 'error');
  const pausedReason = textOf(summary, 'pausedReason');
  const clients = (Array.isArray(summary.clients) ? summary.clients : []).flatMap((entry) => {
    const client = asRecord(entry);
    return client ? [client] : [];
  });

  const clientLines = clients.map((client, index) => {
    let text =
      `${textOf(client, 'deviceName')}：纳入自动保留 ${countOf(client, 'managedCompleted')} 条，` +
      `每个来源最多 ${countOf(client, 'retentionCount')} 条；超出 ${countOf(client, 'excessCompleted')} 条。`;
    if (enabled && client.pending === true) text += ' 清理等待处理或重试。';
    const clientError = textOf(client, 'error');
    if (clientError) text += ` 清理暂未完成：${clientError}`;
    return { key: textOf(client, 'installationId') || `client-${index}`, text };
  });

  const parts: string[] = [];
  if (clients.length === 0) {
    parts.push(
      `已纳入自动保留 ${countOf(summary, 'managedCompleted')} 条；超出配置 ${countOf(summary, 'excessCompleted')} 条。`,
    );
  }
  const legacy = countOf(summary, 'legacyCompleted');
  if (legacy > 0) parts.push(` 另有 ${legacy} 条旧版未标记来源的历史备份，系统不会在无法确认来源时自动删除。`);
  if (pausedReason) parts.push(` 自动清理暂停：${pausedReason}。`);
  if (clients.length === 0 && !pausedReason && summary.pending === true) parts.push(' 清理任务正在处理或等待重试。');
  if (clients.length === 0 && error) parts.push(` 清理暂未完成：${error}`);
  const lastRunAt = textOf(summary, 'lastRunAt');
  if (lastRunAt) parts.push(` 最近检查：${timeText(lastRunAt)}。`);

  // Sentences after the client lines stand on their own line, so their leading blank goes.
  const text = clients.length > 0 ? parts.join('').trimStart() : parts.join('');
  return { warning: error !== '' || pausedReason !== '', clientLines, text };
}
