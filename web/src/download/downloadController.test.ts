import { describe, expect, it } from 'vitest';
import { CREDENTIALS, deferred, fakeNative, settle } from '../test/scheduledRunnerFakes';
import { DOWNLOAD_FAILED_MESSAGE, DownloadController, NO_TASK_ID_MESSAGE } from './downloadController';
import type { DownloadFileItem } from './downloadRows';

const ITEMS: DownloadFileItem[] = [{ backup_id: 'r1', file_name: '备份_a', oss_key: 'p/备份_a/', file_size: 10 }];

function progress(taskId: string, overall: number) {
  return { task_id: taskId, files_total: 2, files_completed: 1, current_file: 'a.txt', overall_progress: overall };
}

function setup(answer: () => unknown = () => ({ taskId: 't-new' })) {
  const native = fakeNative();
  native.commands.set('start_download', answer);
  native.commands.set('cancel_download', () => null);
  const windowEvents = new EventTarget();
  const controller = new DownloadController({ isDesktopShell: true, invoke: native.invoke, listen: native.listen, windowEvents });
  return { native, controller, windowEvents };
}

describe('starting a download', () => {
  it('listens before it calls the command, which gets the six credential keys', async () => {
    const { native, controller } = setup(() => {
      expect(native.listenerCount('download-progress')).toBe(1);
      expect(native.listenerCount('download-complete')).toBe(1);
      return { taskId: 't-new' };
    });
    await expect(controller.startDownload(ITEMS, 'D:\\restore', CREDENTIALS)).resolves.toBe('t-new');
    expect(native.callsOf('start_download')).toEqual([
      {
        files: ITEMS,
        saveDir: 'D:\\restore',
        sts: { access_key_id: 'AK', access_key_secret: 'SK', security_token: 'ST', bucket: 'bucket', region: 'region', prefix: 'backups/devices/d1' },
      },
    ]);
    expect(controller.getState()).toMatchObject({ taskId: 't-new', isRunning: true, error: null });
  });

  it.each([
    ['a native refusal', () => Promise.reject('未选择任何文件'), '未选择任何文件'],
    ['an answer without a task id', () => ({}), NO_TASK_ID_MESSAGE],
  ])('fails on %s with its text', async (_case, answer, message) => {
    const { controller } = setup(answer);
    await expect(controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS)).rejects.toBeDefined();
    expect(controller.getState()).toMatchObject({ isRunning: false, error: message, taskId: null });
  });

  it('listens once per instance, and again after a failed listen', async () => {
    const { native, controller } = setup();
    native.failListen('download-complete');
    await expect(controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS)).rejects.toThrow('listen download-complete refused');
    expect(native.listenerCount('download-progress')).toBe(0);
    expect(native.callsOf('start_download')).toHaveLength(0);
    native.failListen(null);
    await controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS);
    await controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS);
    expect(native.listenerCount('download-progress')).toBe(1);
    expect(native.listenerCount('download-complete')).toBe(1);
  });
});

describe('following the task it started', () => {
  it('takes only the events of its own task', async () => {
    const { native, controller } = setup();
    await controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS);
    // A run of an earlier page instance goes on natively beside this one.
    native.emit('download-progress', progress('t-old', 90));
    native.emit('download-complete', { taskId: 't-old', success: true });
    native.emit('download-progress', { overall_progress: 80 });
    expect(controller.getState()).toMatchObject({ isRunning: true, progress: null, lastResult: null });

    native.emit('download-progress', progress('t-new', 50));
    expect(controller.getState().progress).toMatchObject({ taskId: 't-new', overallProgress: 50, filesCompleted: 1 });
    native.emit('download-complete', { taskId: 't-new', success: false, error: '1 个文件下载失败' });
    expect(controller.getState()).toMatchObject({
      isRunning: false,
      error: '1 个文件下载失败',
      lastResult: { taskId: 't-new', success: false, error: '1 个文件下载失败' },
    });
    // Nothing of the ended task moves the state any more.
    native.emit('download-progress', progress('t-new', 100));
    expect(controller.getState().progress?.overallProgress).toBe(50);
  });

  it('keeps the events that overtake the start answer, and only those of its task', async () => {
    const answer = deferred<unknown>();
    const { native, controller } = setup(() => answer.promise);
    const started = controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS);
    await settle();
    native.emit('download-progress', progress('t-new', 100));
    native.emit('download-complete', { taskId: 't-new', success: true });
    native.emit('download-complete', { taskId: 't-old', success: false, error: '下载已取消' });
    answer.resolve({ taskId: 't-new' });
    await started;
    expect(controller.getState()).toMatchObject({
      taskId: 't-new',
      isRunning: false,
      error: null,
      progress: { overallProgress: 100 },
      lastResult: { taskId: 't-new', success: true },
    });
  });

  it('says a failure that comes without its text', async () => {
    const { native, controller } = setup();
    await controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS);
    native.emit('download-complete', { taskId: 't-new', success: false });
    expect(controller.getState().error).toBe(DOWNLOAD_FAILED_MESSAGE);
  });

  it('forgets an earlier run on a new start and after reset', async () => {
    let next = 1;
    const { native, controller } = setup(() => ({ taskId: `t${next++}` }));
    await controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS);
    native.emit('download-complete', { taskId: 't1', success: false, error: '下载已取消' });
    await controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS);
    expect(controller.getState()).toMatchObject({ taskId: 't2', isRunning: true, error: null, lastResult: null });
    controller.reset();
    native.emit('download-progress', progress('t2', 10));
    expect(controller.getState()).toMatchObject({ taskId: null, isRunning: false, progress: null });
  });
});

describe('cancel and the end of the page', () => {
  it('cancels its task by id, ignores a refusal and changes nothing itself', async () => {
    const { native, controller } = setup();
    await controller.cancelDownload();
    expect(native.callsOf('cancel_download')).toHaveLength(0);
    await controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS);
    native.commands.set('cancel_download', () => Promise.reject('下载任务不存在'));
    await controller.cancelDownload();
    expect(native.callsOf('cancel_download')).toEqual([{ taskId: 't-new' }]);
    expect(controller.getState()).toMatchObject({ isRunning: true, error: null });
  });

  it('removes its listeners on dispose and listens again when used after it', async () => {
    const { native, controller } = setup();
    await controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS);
    controller.dispose();
    expect(native.listenerCount('download-progress')).toBe(0);
    expect(native.listenerCount('download-complete')).toBe(0);
    await controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS);
    expect(native.listenerCount('download-complete')).toBe(1);
  });

  it('leaves nothing listening when disposed while its listeners are being made', async () => {
    const gate = deferred<void>();
    const { native, controller } = setup();
    native.holdListen(gate.promise);
    const started = controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS);
    controller.dispose();
    gate.resolve();
    await started;
    expect(native.listenerCount('download-progress')).toBe(0);
    expect(native.callsOf('start_download')).toHaveLength(0);
  });
});

describe('outside the desktop shell', () => {
  it('follows the stand-in window events, which carry no task id', async () => {
    const native = fakeNative();
    native.commands.set('start_download', () => ({ taskId: 'mock' }));
    const windowEvents = new EventTarget();
    const controller = new DownloadController({ isDesktopShell: false, invoke: native.invoke, listen: native.listen, windowEvents });
    await controller.startDownload(ITEMS, 'D:\\r', CREDENTIALS);
    expect(native.subscribed).toEqual([]);
    windowEvents.dispatchEvent(new CustomEvent('mock-download-progress', { detail: { overallProgress: 40 } }));
    expect(controller.getState().progress?.overallProgress).toBe(40);
    windowEvents.dispatchEvent(new CustomEvent('mock-download-complete', { detail: { success: true } }));
    expect(controller.getState()).toMatchObject({ isRunning: false, lastResult: { taskId: 'mock', success: true } });
    controller.dispose();
    windowEvents.dispatchEvent(new CustomEvent('mock-download-progress', { detail: { overallProgress: 90 } }));
    expect(controller.getState().progress?.overallProgress).toBe(40);
  });
});
