// The SQL Server stand-in of veltrin-dev through tedious, a TDS client independent of FreeTDS.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import tedious from 'tedious';

const PATIENCE_MS = 60_000; // only a bound on a hang, never a measure of speed
const MIB = 1024 * 1024;

let folder;
let dev;
let sqlserver;

async function startDev() {
  folder = mkdtempSync(join(tmpdir(), 'veltrin-tedious-'));
  const addresses = join(folder, 'addresses.json');
  dev = spawn(process.env.VELTRIN_DEV, ['--addresses', addresses], { stdio: 'ignore' });
  const deadline = Date.now() + PATIENCE_MS;
  while (!existsSync(addresses)) {
    assert.equal(dev.exitCode, null, 'veltrin-dev ended before it was ready');
    assert.ok(Date.now() < deadline, 'veltrin-dev never wrote its addresses');
    await sleep(50);
  }
  sqlserver = JSON.parse(readFileSync(addresses, 'utf8')).sqlserver;
}

async function control(method, path, body) {
  const reply = await fetch(sqlserver.control + path, {
    method,
    body: method === 'GET' ? undefined : JSON.stringify(body ?? {}),
    // A kept-alive connection would hold the test's process open for seconds after the last test.
    headers: { connection: 'close' },
  });
  assert.equal(reply.status, 200, await reply.clone().text());
  return reply.json();
}

function connect(encrypt = true) {
  const connection = new tedious.Connection({
    server: sqlserver.host,
    authentication: { type: 'default', options: { userName: 'sa', password: 'Passw0rd!' } },
    options: {
      port: sqlserver.port, encrypt, trustServerCertificate: true, connectTimeout: PATIENCE_MS,
    },
  });
  const infos = [];
  connection.on('infoMessage', (info) => infos.push(info));
  return new Promise((resolve, reject) => {
    connection.connect((error) => (error ? reject(error) : resolve({ connection, infos })));
  });
}

// Runs one statement, as an SQL batch or through sp_executesql; gives its rows or its error.
function run(connection, sql, { batch = false } = {}) {
  return new Promise((resolve) => {
    const rows = [];
    const request = new tedious.Request(sql, (error) => resolve({ error, rows }));
    request.on('row', (columns) => rows.push(columns.map((column) => column.value)));
    if (batch) connection.execSqlBatch(request);
    else connection.execSql(request);
  });
}

function closed(connection) {
  return new Promise((resolve) => {
    connection.on('end', resolve);
    connection.close();
  });
}

function sha256(path) {
  return createHash('sha256').update(readFileSync(path)).digest('hex');
}

before(startDev);
after(() => {
  dev?.kill('SIGTERM');
  if (folder) rmSync(folder, { recursive: true, force: true });
});
beforeEach(() => control('POST', '/reset'));

test('a BACKUP over TLS writes the file that the log describes', async () => {
  const size = 5 * MIB + 3;
  await control('POST', '/scenario', { databases: { Sales: { backupSize: size } } });
  const { connection, infos } = await connect();
  const path = join(folder, "sales'full.bak");
  const statement = `BACKUP DATABASE [Sales] TO DISK = N'${path.replaceAll("'", "''")}' ` +
    'WITH COMPRESSION, INIT, CHECKSUM, FORMAT';
  for (const batch of [true, false]) {
    const { error } = await run(connection, statement, { batch });
    assert.equal(error, undefined);
    assert.equal(statSync(path).size, size);
  }
  assert.match(infos.at(-1).message, /^BACKUP DATABASE successfully processed 641 pages in /);
  assert.equal(infos.at(-1).number, 3014);
  await closed(connection);

  const [line] = await control('GET', '/log');
  assert.equal(line.encryption.tls, 'connection');
  assert.deepEqual(line.statements.slice(-2).map((entry) => entry.via), ['batch', 'rpc']);
  assert.equal(line.statements.at(-1).procedure, 'sp_executesql');
  const backup = line.backups.at(-1);
  assert.deepEqual([backup.path, backup.size, backup.kind, backup.compression],
    [path, size, 'full', true]);
  assert.equal(backup.sha256, sha256(path));
});

// The scenario's failure, the statement, and the errors SQL Server raises for it, in order.
const FAILURES = [
  [3201, "BACKUP DATABASE [Sales] TO DISK = N'{path}' WITH INIT, CHECKSUM, FORMAT",
    [[3201, "Cannot open backup device '{path}'. Operating system error 5(Access is denied.)."],
      [3013, 'BACKUP DATABASE is terminating abnormally.']]],
  [911, "BACKUP DATABASE [Sales] TO DISK = N'{path}' WITH COPY_ONLY, INIT, CHECKSUM, FORMAT",
    [[911, "Database 'Sales' does not exist. Make sure that the name is entered correctly."],
      [3013, 'BACKUP DATABASE is terminating abnormally.']]],
  [4208, "BACKUP LOG [Sales] TO DISK = N'{path}' WITH CHECKSUM",
    [[4208, 'The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use ' +
      'BACKUP DATABASE or change the recovery model using ALTER DATABASE.'],
    [3013, 'BACKUP LOG is terminating abnormally.']]],
  [3035, "BACKUP DATABASE [Sales] TO DISK = N'{path}' WITH DIFFERENTIAL, CHECKSUM",
    [[3035, 'Cannot perform a differential backup for database "Sales", because a current ' +
      'database backup does not exist. Perform a full database backup by reissuing BACKUP ' +
      'DATABASE, omitting the WITH DIFFERENTIAL option.'],
    [3013, 'BACKUP DATABASE is terminating abnormally.']]],
];

test('each failure mode gives the server error numbers and messages', async () => {
  const { connection } = await connect();
  for (const [failure, template, expected] of FAILURES) {
    await control('POST', '/scenario', { databases: { Sales: { backupSize: MIB, failure } } });
    const path = join(folder, `${failure}.bak`);
    const { error } = await run(connection, template.replace('{path}', path));
    // Two errors in one answer reach tedious's caller as one AggregateError.
    const texts = expected.map(([number, text]) => [number, text.replace('{path}', path)]);
    assert.deepEqual(error.errors.map((each) => [each.number, each.message]), texts, `${failure}`);
    assert.equal(error.errors[0].class, 16);
  }
  await closed(connection);
});

// The stand-in's mode and what tedious, told to encrypt, ends up doing.
const ENCRYPTION_CASES = [
  ['tls', 'ON', 'connection'],
  // tedious takes an OFF or a NOT_SUP answer as leave to send even LOGIN7 in the clear.
  ['login-only', 'OFF', 'none'],
  ['not-supported', 'NOT_SUP', 'none'],
];

test('tedious told to encrypt, against each encryption mode', async () => {
  for (const [mode, answered, tls] of ENCRYPTION_CASES) {
    await control('POST', '/reset');
    await control('POST', '/scenario', { encryption: mode });
    const { connection } = await connect(true);
    const { rows } = await run(connection, 'SELECT @@VERSION');
    assert.match(rows[0][0], /^Microsoft SQL Server 2022 /);
    await closed(connection);
    const [line] = await control('GET', '/log');
    assert.deepEqual([line.encryption.client, line.encryption.answered, line.encryption.tls],
      ['ON', answered, tls], mode);
  }

  await control('POST', '/scenario', { encryption: 'broken-tls' });
  await assert.rejects(connect(true), (error) => error.code === 'ESOCKET');
  const { connection } = await connect(false);
  await closed(connection);
  const lines = await control('GET', '/log');
  assert.deepEqual(lines.slice(-2).map((line) => line.encryption.tls), ['broken', 'none']);
});
