import { describe, expect, it } from 'vitest';
import { normalizeDbProgress } from './dbBackupTasks';
import {
  canSaveDbSourceForm,
  CONNECTION_STATUS_TEXT,
  connectionResultText,
  connectionStatus,
  connectionTestMessage,
  dbRunView,
  dbSourceDetail,
  dbSourceInput,
  editDbSourceForm,
  emptyDbSourceForm,
  ensurePulseKeyframes,
  HOUR_OPTIONS,
  intervalFromField,
  MINUTE_OPTIONS,
  readDbSources,
  readResumableDbBackups,
  resumableDbBackupText,
  passwordProtectionNote,
  scheduleFormOf,
  scheduleFormUnsaved,
  scheduleUpdate,
  type DbSource,
  type DbSourceForm,
} from './dbSources';

const SOURCE: DbSource = {
  id: 's1',
  name: '订单',
  host: 'db01',
  port: 1433,
  database: 'erp',
  authType: 'sql',
  username: 'sa',
  scheduleEnabled: true,
  scheduleFreq: 'weekly',
  scheduleHour: 2,
  scheduleMinute: 30,
  intervalMinutes: 90,
};

describe('sources as listed', () => {
  it('are read with defaults, an unknown frequency counting as daily, and entries without id left out', () => {
    expect(
      readDbSources([
        { ...SOURCE },
        { id: 's2', name: 'w', host: '.\\SQLEXPRESS', database: 'hr', authType: 'windows', scheduleFreq: 'hourly' },
        { name: 'no id' },
        null,
      ]),
    ).toEqual([
      SOURCE,
      {
        id: 's2',
        name: 'w',
        host: '.\\SQLEXPRESS',
        port: 1433,
        database: 'hr',
        authType: 'windows',
        username: null,
        scheduleEnabled: false,
        scheduleFreq: 'daily',
        scheduleHour: 0,
        scheduleMinute: 0,
        intervalMinutes: 60,
      },
    ]);
    expect(readDbSources('oops')).toEqual([]);
  });

  it('resumable backups are read, missing resumable meaning the file is gone', () => {
    expect(readResumableDbBackups([{ taskId: 't', backupName: 'b', sourceId: 's', kind: 'copy_full', totalBytes: 2048, progress: 12.34 }])).toEqual([
      { taskId: 't', backupName: 'b', sourceId: 's', kind: 'copy_full', totalBytes: 2048, progress: 12.34, resumable: false },
    ]);
  });
});

describe('the add form', () => {
  const filled: DbSourceForm = { ...emptyDbSourceForm(), name: '生产', database: 'erp' };

  it('starts with the local host, port 1433, a SQL login as "sa"', () => {
    expect(emptyDbSourceForm()).toEqual({
      name: '',
      host: 'localhost',
      port: '1433',
      database: '',
      authType: 'sql',
      username: 'sa',
      password: '',
    });
  });

  it.each([
    ['abc', ''],
    ['14a33', '1433'],
    ['-1', '1'],
    ['1 433', '1433'],
  ])('the port field typed %j keeps %j', (typed, kept) => {
    expect(editDbSourceForm(filled, { port: typed }).port).toBe(kept);
  });

  it.each<[string, Partial<DbSourceForm>, boolean]>([
    ['all filled', {}, true],
    ['a blank name', { name: '  ' }, false],
    ['a blank host', { host: ' ' }, false],
    ['a blank database', { database: '' }, false],
    ['a SQL login without user name', { username: ' ' }, false],
    ['a Windows login without user name', { authType: 'windows', username: '' }, true],
    ['no password', { password: '' }, true],
  ])('can be saved with %s: %s', (_case, patch, ok) => {
    expect(canSaveDbSourceForm({ ...filled, ...patch })).toBe(ok);
  });

  it.each([
    ['', 1433],
    ['0', 1433],
    ['00', 1433],
    ['1434', 1434],
  ])('port field %j sends %d', (port, sent) => {
    expect(dbSourceInput({ ...filled, port }).port).toBe(sent);
  });

  it('trims the texts but sends the password as typed', () => {
    expect(dbSourceInput({ ...filled, name: ' 生产 ', host: ' db01\\SQL ', database: ' erp ', username: ' sa ', password: ' p w ' })).toEqual({
      name: '生产',
      host: 'db01\\SQL',
      port: 1433,
      database: 'erp',
      authType: 'sql',
      username: 'sa',
      password: ' p w ',
    });
  });

  it('a Windows login sends neither user name nor password, even when typed before switching', () => {
    const form = editDbSourceForm({ ...filled, username: 'admin', password: 'secret' }, { authType: 'windows' });
    const input = dbSourceInput(form);
    expect(input).not.toHaveProperty('username');
    expect(input).not.toHaveProperty('password');
  });
});

describe('the schedule form', () => {
  it('takes the source values, the interval as field text', () => {
    expect(scheduleFormOf(SOURCE)).toEqual({ enabled: true, frequency: 'weekly', hour: 2, minute: 30, intervalMinutes: '90' });
  });

  it.each([
    ['abc', 60],
    ['', 60],
    ['0', 60],
    ['15', 15],
    ['2000', 2000],
    ['7.9', 7],
  ])('interval field %j sends %d', (text, sent) => {
    expect(intervalFromField(text)).toBe(sent);
  });

  it('sends its six values for the source', () => {
    expect(scheduleUpdate('s1', { enabled: true, frequency: 'interval', hour: 3, minute: 5, intervalMinutes: '0' })).toEqual({
      sourceId: 's1',
      scheduleEnabled: true,
      scheduleFreq: 'interval',
      scheduleHour: 3,
      scheduleMinute: 5,
      intervalMinutes: 60,
    });
  });

  it.each<[string, Partial<ReturnType<typeof scheduleFormOf>>, boolean]>([
    ['as stored', {}, false],
    ['the same interval typed otherwise', { intervalMinutes: '90.0' }, false],
    ['switched off', { enabled: false }, true],
    ['another frequency', { frequency: 'daily' }, true],
    ['another hour', { hour: 3 }, true],
    ['another minute', { minute: 35 }, true],
    ['another interval', { intervalMinutes: '15' }, true],
  ])('a form %s is unsaved: %s', (_name, patch, unsaved) => {
    expect(scheduleFormUnsaved(SOURCE, { ...scheduleFormOf(SOURCE), ...patch })).toBe(unsaved);
  });

  it('offers hours 00 to 23 and minutes in steps of five', () => {
    expect(HOUR_OPTIONS.map((o) => o.label)).toEqual(Array.from({ length: 24 }, (_, h) => String(h).padStart(2, '0')));
    expect(MINUTE_OPTIONS.map((o) => o.value)).toEqual([0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55]);
    expect(MINUTE_OPTIONS[1].label).toBe('05');
  });
});

describe('texts', () => {
  it('name what protects a stored password where the program runs', () => {
    expect(passwordProtectionNote(false)).toBe('密码将通过 Windows DPAPI 加密保存在本机，不会明文存储或上传。');
    expect(passwordProtectionNote(true)).toMatch(/^密码将加密保存在本机，密钥由系统密钥环（Secret Service）保管/);
    expect(passwordProtectionNote(true)).not.toMatch(/Windows|DPAPI/);
  });

  it.each<[Partial<DbSource>, string]>([
    [{ host: '.\\SQLEXPRESS' }, '.\\SQLEXPRESS · SQL 账号 sa'],
    [{ host: 'db01', port: 1433 }, 'db01:1433 · SQL 账号 sa'],
    [{ authType: 'windows', username: null }, 'db01:1433 · Windows 认证'],
  ])('a source row reads %j as %j', (patch, text) => {
    expect(dbSourceDetail({ ...SOURCE, ...patch })).toBe(text);
  });

  it('a test shows the first line of the version, at most 60 characters', () => {
    const version = `Microsoft SQL Server 2019 (RTM-CU22) (KB5027702) - 15.0.4322.2 (X64) ${'x'.repeat(20)}\r\n\tJul 27 2023`;
    const msg = connectionTestMessage(version);
    expect(msg).toBe(version.slice(0, 60));
    expect(connectionResultText({ ok: true, msg: 'SQL 2019' })).toBe('连接成功：SQL 2019');
    expect(connectionResultText({ ok: false, msg: '登录失败' })).toBe('连接失败：登录失败');
  });

  it.each([
    [true, undefined, '连接中…'],
    [false, undefined, '未测试'],
    [false, { ok: true, msg: '' }, '已连接'],
    [false, { ok: false, msg: 'x' }, '连接失败'],
  ])('status chip: testing %s, result %j', (testing, result, text) => {
    expect(CONNECTION_STATUS_TEXT[connectionStatus(testing, result)]).toBe(text);
  });

  it.each([
    [true, '已传 12.3% · 2.00 KB'],
    [false, '已传 12.3% · 2.00 KB · 临时文件已丢失，无法续传'],
  ])('a resumable item (resumable %s) reads %j', (resumable, text) => {
    expect(resumableDbBackupText({ taskId: 't', backupName: 'b', sourceId: 's', kind: '', totalBytes: 2048, progress: 12.34, resumable })).toBe(text);
  });

  it('the running card shows preparing until a progress record is known, then the upload figures', () => {
    expect(dbRunView(null)).toEqual({ phase: 'preparing', title: '正在准备备份...', hint: 'SQL Server 正在生成备份文件，请稍候...' });
    const progress = { ...normalizeDbProgress({})!, overallProgress: 42.25, framesDone: 3, framesTotal: 8, uploadedBytes: 1536, totalBytes: 10240 };
    expect(dbRunView(progress)).toEqual({
      phase: 'uploading',
      title: '正在备份数据库（加密上传中）',
      percentText: '42.3%',
      percent: 42.25,
      framesText: '分片: 3/8',
      bytesText: '1.50 KB/10.0 KB',
    });
  });

  it('the pulse keyframes go into the first style sheet once', () => {
    document.head.innerHTML = '<style>body { margin: 0; }</style><style></style>';
    ensurePulseKeyframes();
    ensurePulseKeyframes();
    const [first, second] = Array.from(document.styleSheets);
    const pulses = Array.from(first.cssRules).filter((r) => r instanceof CSSKeyframesRule && r.name === 'pulse');
    expect(pulses).toHaveLength(1);
    expect(second.cssRules).toHaveLength(0);
  });
});
