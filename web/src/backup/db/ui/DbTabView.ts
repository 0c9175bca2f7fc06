// What the database tab shows for its state: which cards appear and what each source row says.
import { canBackupSelected, dbTabError, selectedDbSource, type DbBackupTabState } from '../dbBackupController';
import {
  CONNECTION_STATUS_TEXT,
  connectionResultText,
  connectionStatus,
  dbRunView,
  dbSourceDetail,
  dbSourceTitle,
  scheduleFormUnsaved,
  type ConnectionStatus,
  type DbRunView,
  type DbSource,
} from '../dbSources';

export interface DbTabView {
  // The running card, while a run is under way.
  run: DbRunView | null;
  // The error card behind the add dialog would be hidden by it, so the dialog shows it instead.
  pageError: string | null;
  dialogError: string | null;
  showResumable: boolean;
  canBackup: boolean;
  scheduleSource: DbSource | null;
  scheduleUnsaved: boolean;
}

export function dbTabView(state: DbBackupTabState): DbTabView {
  const error = dbTabError(state);
  const scheduleSource = selectedDbSource(state);
  return {
    run: state.runUnderWay ? dbRunView(state.run.progress, state.run.cancelling) : null,
    pageError: state.addOpen ? null : error,
    dialogError: state.addOpen ? error : null,
    showResumable: !state.runUnderWay && state.resumable.length > 0,
    canBackup: canBackupSelected(state),
    scheduleSource,
    scheduleUnsaved: scheduleSource !== null && scheduleFormUnsaved(scheduleSource, state.scheduleForm),
  };
}

export interface DbSourceRowView {
  title: string;
  detail: string;
  status: ConnectionStatus;
  statusText: string;
  // After a test: its outcome line.
  result: { ok: boolean; text: string } | null;
  selected: boolean;
  testing: boolean;
  // One test at a time.
  canTest: boolean;
}

export function dbSourceRowView(state: DbBackupTabState, source: DbSource): DbSourceRowView {
  const testing = state.testingId === source.id;
  const result = state.testResults[source.id];
  const status = connectionStatus(testing, result);
  return {
    title: dbSourceTitle(source),
    detail: dbSourceDetail(source),
    status,
    statusText: CONNECTION_STATUS_TEXT[status],
    result: result && !testing ? { ok: result.ok, text: connectionResultText(result) } : null,
    selected: state.selectedId === source.id,
    testing,
    canTest: state.testingId === null,
  };
}
