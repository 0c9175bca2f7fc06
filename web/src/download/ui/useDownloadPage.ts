// The download page's state and flows: the list, the search and order, the download of one row
// or of all, each behind the folder choice and the second factor, and deleting a backup.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import type { Dispatch, SetStateAction } from 'react';
import { errorText } from '../../api/client';
import { backup, oss } from '../../api/operations';
import { clearChallengeSession, getChallengeToken } from '../../api/challenge';
import { readRegistrationQueue } from '../../duties/registrationQueue';
import { LIST_NOT_LOADED, type ListStatus } from '../../lib/listState';
import { BACKUP_RECORDS_CHANGED } from '../../lib/windowEvents';
import { useAliveRef } from '../../ui/hooks';
import { DownloadController, type DownloadCompletion } from '../downloadController';
import { createDownloadListLoader, messageOr } from '../downloadList';
import { downloadFileItems, type DownloadRow } from '../downloadRows';
import { NO_ROWS, rowsToFetch, settledRows, startedRows, type RowSets } from '../rowStates';
import type { SortKey } from '../rowView';
import { chooseSaveFolder } from '../saveFolder';

export type DownloadRequest = { kind: 'single'; file: DownloadRow; saveDir: string } | { kind: 'all'; saveDir: string };

export interface DeleteTarget {
  row: DownloadRow;
  // Remounts the dialog, so a refused deletion asks for a fresh code instead of resending the spent one.
  round: number;
}

const START_FAILED_MESSAGE = '下载启动失败';
const DELETE_FAILED_MESSAGE = '删除失败';
const REFUSED_TOKEN = /验证令牌|二次验证/;

// A ref that always holds the latest value, for flows that resume after a wait.
function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

function useRowList() {
  const alive = useAliveRef();
  const [rows, setRows] = useState<DownloadRow[]>([]);
  const [loading, setLoading] = useState(false);
  const [listStatus, setListStatus] = useState<ListStatus>(LIST_NOT_LOADED);
  const [pageError, setPageError] = useState<string | null>(null);
  const loader = useMemo(
    () =>
      createDownloadListLoader({
        fetchPage: (page, limit) => backup.list(page, limit),
        readQueue: () => readRegistrationQueue(window.localStorage),
        now: () => Date.now(),
      }),
    [],
  );
  const reload = useCallback(async () => {
    setLoading(true);
    setPageError(null);
    const list = await loader.load();
    // A newer load has begun: it clears the flag when it lands.
    if (!list || !alive.current) return;
    setRows(list.rows);
    setListStatus(list.status);
    setLoading(false);
  }, [loader, alive]);
  useEffect(() => {
    void reload();
    const onChanged = () => void reload();
    window.addEventListener(BACKUP_RECORDS_CHANGED, onChanged);
    return () => window.removeEventListener(BACKUP_RECORDS_CHANGED, onChanged);
  }, [reload]);
  const removeRow = useCallback(
    (id: string) => {
      loader.forget(id);
      setRows((current) => current.filter((row) => row.id !== id));
    },
    [loader],
  );
  return { rows, removeRow, loading, listStatus, pageError, setPageError, reload };
}

function useDownloadTask() {
  const [controller] = useState(() => new DownloadController());
  useEffect(() => () => controller.dispose(), [controller]);
  const task = useSyncExternalStore(controller.subscribe, controller.getState);
  return [task, controller] as const;
}

function useDeletion(removeRow: (id: string) => void, setPageError: Dispatch<SetStateAction<string | null>>) {
  const alive = useAliveRef();
  const [target, setTarget] = useState<DeleteTarget | null>(null);
  const [confirming, setConfirming] = useState<DownloadRow | null>(null);
  const [deleting, setDeleting] = useState(false);
  const running = useRef(false);
  // The refusal this flow put on the error line, taken off again by a deletion that goes through.
  const reported = useRef<string | null>(null);

  const remove = async (row: DownloadRow, token: string): Promise<boolean> => {
    running.current = true;
    setDeleting(true);
    try {
      await backup.delete(row.id, token);
      removeRow(row.id);
      if (alive.current) {
        setTarget(null);
        const own = reported.current;
        if (own !== null) setPageError((shown) => (shown === own ? null : shown));
      }
      reported.current = null;
      return true;
    } catch (failure) {
      if (REFUSED_TOKEN.test(errorText(failure))) clearChallengeSession();
      // Told, so the dialog that comes back is not taken for a mere second question.
      const text = messageOr(failure, DELETE_FAILED_MESSAGE);
      reported.current = text;
      if (alive.current) setPageError(text);
      return false;
    } finally {
      running.current = false;
      if (alive.current) setDeleting(false);
    }
  };

  // Deleting cannot be undone, so a click asks first even when a cached token spares the SMS.
  const ask = (row: DownloadRow) => {
    if (row.pendingRegistration || running.current) return;
    setConfirming(row);
  };

  const confirm = async () => {
    const row = confirming;
    setConfirming(null);
    if (!row || running.current) return;
    const token = getChallengeToken();
    if (token && (await remove(row, token))) return;
    if (alive.current) setTarget({ row, round: 0 });
  };

  // A refused deletion brings the dialog back fresh, with a new code sent; a cancel while it ran
  // has already closed it.
  const verified = (token: string) => {
    if (!target) return;
    const { row, round } = target;
    void remove(row, token).then((done) => {
      if (!done && alive.current) setTarget((shown) => (shown?.row.id === row.id ? { row, round: round + 1 } : shown));
    });
  };

  return {
    deleting,
    confirming,
    target,
    ask,
    confirm: () => void confirm(),
    cancelConfirm: () => setConfirming(null),
    verified,
    cancel: () => setTarget(null),
  };
}

export function useDownloadPage() {
  const alive = useAliveRef();
  const list = useRowList();
  const { rows, setPageError } = list;
  const [task, controller] = useDownloadTask();
  const [search, setSearch] = useState('');
  const [sort, setSort] = useState<SortKey>('date');
  const [sets, setSets] = useState<RowSets>(NO_ROWS);
  const [request, setRequest] = useState<DownloadRequest | null>(null);
  const latestRows = useLatest(rows);
  const latestSets = useLatest(sets);
  const launching = useRef(false);

  const settled = useRef<DownloadCompletion | null>(null);
  useEffect(() => {
    const result = task.lastResult;
    if (!result || settled.current === result) return;
    settled.current = result;
    setSets((current) => settledRows(current, result.success));
    if (result.success) controller.reset();
  }, [task.lastResult, controller]);

  const start = async (chosen: DownloadRow[], saveDir: string, challengeToken: string) => {
    try {
      const credentials = await oss.getSts(false, challengeToken);
      if (!alive.current) return;
      setSets((current) => startedRows(current, chosen));
      await controller.startDownload(downloadFileItems(chosen), saveDir, credentials);
    } catch (failure) {
      if (!alive.current) return;
      setSets((current) => ({ ...current, inFlight: new Set() }));
      setPageError(messageOr(failure, START_FAILED_MESSAGE));
    }
  };

  // One launch at a time, from the click until the native task has answered.
  const launch = async (flow: () => Promise<void>) => {
    if (launching.current || controller.getState().isRunning) return;
    launching.current = true;
    try {
      await flow();
    } catch (failure) {
      if (alive.current) setPageError(messageOr(failure, START_FAILED_MESSAGE));
    } finally {
      launching.current = false;
    }
  };

  const requestDownload = (kind: 'single' | 'all', file?: DownloadRow) =>
    launch(async () => {
      const chosen = kind === 'single' && file ? [file] : rowsToFetch(latestRows.current, latestSets.current);
      if (chosen.length === 0) return;
      const saveDir = await chooseSaveFolder();
      if (!saveDir || !alive.current) return;
      setPageError(null);
      const token = getChallengeToken();
      if (!token) {
        setRequest(kind === 'single' && file ? { kind, file, saveDir } : { kind: 'all', saveDir });
        return;
      }
      await start(chosen, saveDir, token);
    });

  // The rows of "all" are those still to fetch when the code is verified, not when clicked.
  const verified = (token: string) => {
    const kept = request;
    setRequest(null);
    if (!kept) return;
    void launch(async () => {
      const chosen = kept.kind === 'single' ? [kept.file] : rowsToFetch(latestRows.current, latestSets.current);
      if (chosen.length > 0) await start(chosen, kept.saveDir, token);
    });
  };

  const deletion = useDeletion(list.removeRow, setPageError);

  return {
    ...list,
    task,
    // The page's error is cleared at every new attempt, so when set it is the newer one; an empty
    // text is no error.
    errorLine: list.pageError || task.error || null,
    search,
    setSearch,
    sort,
    setSort,
    sets,
    request,
    downloadOne: (row: DownloadRow) => void requestDownload('single', row),
    downloadAll: () => void requestDownload('all'),
    cancelDownload: () => void controller.cancelDownload(),
    verified,
    cancelRequest: () => setRequest(null),
    deletion,
  };
}
