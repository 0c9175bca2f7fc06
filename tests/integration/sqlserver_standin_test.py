"""The SQL Server stand-in of veltrin-dev, driven by real clients: FreeTDS's tsql, FreeTDS's ODBC
driver through pyodbc, and a UDP socket asking its SQL Browser."""

import errno
import fcntl
import hashlib
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import zlib
from contextlib import closing

import pyodbc

from standins import PATIENCE, DevServices

PASSWORD = "Passw0rd!"
ODBC_DRIVER = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"
MIB = 1024 * 1024

VERSION_QUERY = "SELECT @@VERSION"
EDITION_QUERY = "SELECT CAST(SERVERPROPERTY('Edition') AS NVARCHAR(128))"
PATH_QUERY = "SELECT CAST(SERVERPROPERTY('InstanceDefaultBackupPath') AS NVARCHAR(260))"
SERVICE_ACCOUNT_QUERY = ("SELECT CAST(service_account AS NVARCHAR(256)) FROM "
                         "sys.dm_server_services WHERE servicename LIKE N'SQL Server (%'")

# Linux's fcntl commands for leases, which Python's fcntl module does not name.
F_SETLEASE = 1024


def size_query(name):
    return ("SELECT CAST(COALESCE(SUM(CAST(size AS BIGINT)), 0) * 8192 AS BIGINT) FROM "
            "sys.master_files WHERE database_id = DB_ID(N'" + name.replace("'", "''") + "')")


def backup_statement(template, database, path):
    return template.format(db=database.replace("]", "]]"), path=path.replace("'", "''"))


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            digest.update(block)
    return digest.hexdigest()


def held_for_writing(path):
    """Whether another process has the file open for writing: a read lease is then refused."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_RDLCK)
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
        return False
    except OSError as refusal:
        if refusal.errno == errno.EAGAIN:
            return True
        raise
    finally:
        os.close(fd)


class StandInTest(unittest.TestCase):
    """One veltrin-dev for the class; each test starts from the default scenario."""

    @classmethod
    def setUpClass(cls):
        cls.dev = DevServices()
        cls.sql = cls.dev.sqlserver

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()

    def setUp(self):
        self.sql.reset()
        folder = tempfile.TemporaryDirectory(prefix="veltrin-sqlserver-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def tsql(self, encryption, user="sa", password=PASSWORD, sql=VERSION_QUERY):
        """Runs `sql` through tsql with a private freetds.conf."""
        conf = os.path.join(self.folder, f"freetds-{encryption}.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"[standin]\n\thost = {self.sql.host}\n\tport = {self.sql.port}\n"
                    f"\ttds version = 7.4\n\tclient charset = UTF-8\n"
                    f"\tencryption = {encryption}\n")
        env = dict(os.environ, FREETDSCONF=conf)
        env.pop("TDSDUMP", None)
        return subprocess.run(["tsql", "-S", "standin", "-U", user, "-P", password],
                              input=f"{sql}\ngo\nquit\n", capture_output=True, text=True,
                              env=env, timeout=PATIENCE)

    def odbc(self, encryption="require", password=PASSWORD):
        return pyodbc.connect(
            f"DRIVER={ODBC_DRIVER};SERVER={self.sql.host};PORT={self.sql.port};UID=sa;"
            f"PWD={{{password}}};TDS_Version=7.4;ClientCharset=UTF-8;Encryption={encryption}",
            autocommit=True, timeout=PATIENCE)

    def only_line(self):
        lines = self.sql.log()
        self.assertEqual(len(lines), 1, lines)
        return lines[0]

    def statements(self, line):
        return [entry["text"].strip() for entry in line.get("statements", []) if "text" in entry]


class TsqlTest(StandInTest):
    def test_logs_in_and_reads_the_version(self):
        result = self.tsql("require")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64)", result.stdout)
        self.assertIn("Developer Edition (64-bit) on Linux", result.stdout)
        line = self.only_line()
        login = line["login"]
        self.assertEqual((login["user"], login["passwordMatched"], login["passwordLength"]),
                         ("sa", True, len(PASSWORD)))
        self.assertEqual((login["appName"], login["tdsVersion"], login["integrated"]),
                         ("TSQL", "7.4", False))
        self.assertTrue(login["hostName"])
        self.assertEqual(self.statements(line), [VERSION_QUERY])
        self.assertEqual(line["prelogin"]["encryption"], "ON")

    def test_a_wrong_password_is_refused_with_18456(self):
        result = self.tsql("require", password="Wr0ng-Secret")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("Msg 18456 (severity 14, state 1)", result.stderr)
        self.assertIn("Login failed for user 'sa'.", result.stderr)
        line = self.only_line()
        self.assertEqual((line["login"]["passwordMatched"], line["login"]["passwordLength"]),
                         (False, len("Wr0ng-Secret")))
        self.assertEqual(line["errors"], [18456])
        self.assertNotIn("Wr0ng-Secret", json.dumps(line))

    def test_an_integrated_login_is_recorded_and_refused_with_18452(self):
        # A domain user makes FreeTDS log in with NTLM: fIntSecurity and an SSPI blob.
        result = self.tsql("require", user="CORP\\alice", password="Wr0ng-Secret")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("Msg 18452", result.stderr)
        self.assertIn("The login is from an untrusted domain and cannot be used with "
                      "Integrated authentication.", result.stderr)
        login = self.only_line()["login"]
        self.assertTrue(login["integrated"])
        self.assertGreater(login["sspiLength"], 0)
        self.assertFalse(login["passwordMatched"])

    # The scenario, FreeTDS's "encryption", the ENCRYPTION bytes either side sent, the TLS that
    # was used, and the numbers of the messages FreeTDS gave when it could not log in.
    ENCRYPTION_CASES = [
        ({"encryption": "tls"}, "require", "ON", "ON", "connection", None),
        ({"encryption": "tls"}, "request", "OFF", "OFF", "login", None),
        ({"encryption": "tls"}, "off", "NOT_SUP", "NOT_SUP", "none", None),
        # FreeTDS told to require encryption settles for TLS around LOGIN7 alone, and the rest
        # of the connection is clear.
        ({"encryption": "login-only"}, "require", "ON", "OFF", "login", None),
        # Told not to encrypt it sends NOT_SUP, yet still wraps its login in TLS when told OFF.
        ({"encryption": "login-only"}, "off", "NOT_SUP", "OFF", "login", None),
        ({"encryption": "not-supported"}, "require", "ON", "NOT_SUP", "none", ["20002"]),
        ({"encryption": "not-supported"}, "off", "NOT_SUP", "NOT_SUP", "none", None),
        # A handshake cut off reads as an unexpected end; one answered with junk does not.
        ({"encryption": "broken-tls"}, "require", "ON", "ON", "broken", ["20017", "20002"]),
        ({"encryption": "broken-tls", "tlsBreak": "garbage"}, "require", "ON", "ON", "broken",
         ["20002"]),
        ({"encryption": "broken-tls"}, "off", "NOT_SUP", "NOT_SUP", "none", None),
    ]

    def test_each_encryption_mode_against_each_client_setting(self):
        for scenario, setting, client, answered, tls, refusal in self.ENCRYPTION_CASES:
            with self.subTest(scenario=scenario, setting=setting):
                self.sql.reset()
                self.sql.set_scenario(**scenario)
                result = self.tsql(setting)
                line = self.only_line()
                encryption = line["encryption"]
                self.assertEqual((encryption["client"], encryption["answered"], encryption["tls"]),
                                 (client, answered, tls))
                if refusal is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("Microsoft SQL Server 2022", result.stdout)
                    self.assertEqual(self.statements(line), [VERSION_QUERY])
                else:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertEqual(re.findall(r"^Error (\d+) ", result.stderr, re.MULTILINE),
                                     refusal, result.stderr)
                    self.assertNotIn("login", line)
                if tls in ("login", "connection"):
                    self.assertTrue(encryption["cipher"].startswith("TLSv1.2 "))


class OdbcTest(StandInTest):
    # Scenario changes, a query, and the rows it then gives.
    OLDER = "Microsoft SQL Server 2019 (RTM-CU22) - 15.0.4322.2 (X64) \n\tExpress Edition"
    QUERY_CASES = [
        ({"version": OLDER}, VERSION_QUERY, [(OLDER,)]),
        ({"version": None}, VERSION_QUERY, [(None,)]),
        ({"version": {"noRow": True}}, VERSION_QUERY, []),
        ({}, EDITION_QUERY, [("Developer Edition (64-bit)",)]),
        ({"edition": "Express Edition (64-bit)"}, EDITION_QUERY, [("Express Edition (64-bit)",)]),
        ({"edition": None}, EDITION_QUERY, [(None,)]),
        ({"edition": {"noRow": True}}, EDITION_QUERY, []),
        ({"defaultBackupPath": "/var/opt/mssql/备份"}, PATH_QUERY, [("/var/opt/mssql/备份",)]),
        ({"defaultBackupPath": None}, PATH_QUERY, [(None,)]),
        ({"defaultBackupPath": {"noRow": True}}, PATH_QUERY, []),
        ({}, size_query("Sales"), [(48 * MIB,)]),
        ({}, size_query("sales"), [(48 * MIB,)]),
        ({}, size_query("Nowhere"), [(0,)]),
        ({"databases": {"O'Brien ]1": {"sizeEstimate": 123}}}, size_query("O'Brien ]1"), [(123,)]),
        ({"databases": {"Sales": {"sizeEstimate": None}}}, size_query("Sales"), [(None,)]),
        ({"databases": {"Sales": {"sizeEstimate": {"noRow": True}}}}, size_query("Sales"), []),
        ({"databases": {"Sales": {"backupSize": 5}}}, size_query("Sales"), [(5,)]),
    ]

    def test_the_fixed_queries_answer_as_the_scenario_says(self):
        connection = self.odbc()
        self.addCleanup(connection.close)
        for changes, query, rows in self.QUERY_CASES:
            with self.subTest(changes=changes, query=query):
                self.sql.reset()
                self.sql.set_scenario(**changes)
                got = [tuple(row) for row in connection.cursor().execute(query).fetchall()]
                self.assertEqual(got, rows)

    def test_the_default_backup_path_is_a_folder_of_the_stand_in(self):
        connection = self.odbc()
        self.addCleanup(connection.close)
        path = connection.cursor().execute(PATH_QUERY).fetchone()[0]
        self.assertTrue(os.path.isdir(path), path)

    # A name and a path that need their quotes doubled.
    DATABASE = "Q1 ]Sales'"
    SIZE = 3 * MIB + 5
    FORMS = [
        ("full", "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH INIT, CHECKSUM, FORMAT",
         "BACKUP DATABASE successfully processed 385 pages in "),
        ("full", "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH COMPRESSION, INIT, CHECKSUM, "
         "FORMAT", "BACKUP DATABASE successfully processed "),
        ("copyOnly", "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH COPY_ONLY, INIT, CHECKSUM, "
         "FORMAT", "BACKUP DATABASE successfully processed "),
        ("copyOnly", "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH COPY_ONLY, COMPRESSION, "
         "INIT, CHECKSUM, FORMAT", "BACKUP DATABASE successfully processed "),
        ("differential", "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH DIFFERENTIAL, CHECKSUM",
         "BACKUP DATABASE WITH DIFFERENTIAL successfully processed "),
        ("differential", "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH DIFFERENTIAL, "
         "COMPRESSION, CHECKSUM", "BACKUP DATABASE WITH DIFFERENTIAL successfully processed "),
        ("log", "BACKUP LOG [{db}] TO DISK = N'{path}' WITH CHECKSUM",
         "BACKUP LOG successfully processed 385 pages in "),
        ("log", "BACKUP LOG [{db}] TO DISK = N'{path}' WITH COMPRESSION, CHECKSUM",
         "BACKUP LOG successfully processed "),
    ]

    def test_each_backup_form_writes_the_configured_bytes(self):
        self.sql.set_scenario(databases={self.DATABASE: {"backupSize": self.SIZE}})
        connection = self.odbc()
        self.addCleanup(connection.close)
        digests = set()
        for number, (kind, template, summary) in enumerate(self.FORMS):
            with self.subTest(template=template):
                path = os.path.join(self.folder, f"it's {number}.bak")
                cursor = connection.cursor()
                cursor.execute(backup_statement(template, self.DATABASE, path))
                texts = [text for _, text in cursor.messages]
                self.assertIn(f"Processed {self.SIZE // 8192 + 1 - (0 if kind == 'log' else 2)} "
                              f"pages for database '{self.DATABASE}', file '"
                              f"{self.DATABASE if kind != 'log' else self.DATABASE + '_log'}' on "
                              "file 1.", texts[0])
                self.assertIn(summary, texts[-1])
                self.assertEqual(os.path.getsize(path), self.SIZE)
                backup = self.only_line()["backups"][-1]
                self.assertEqual(
                    (backup["path"], backup["kind"], backup["size"], backup["partial"]),
                    (path, kind, self.SIZE, False))
                self.assertEqual(backup["compression"], "COMPRESSION" in template)
                self.assertEqual(backup["sha256"], sha256_of(path))
                digests.add(backup["sha256"])
        # The bytes follow from the seed and the database, whatever the form.
        self.assertEqual(len(digests), 1)

    def test_the_seed_and_the_database_choose_the_bytes(self):
        databases = {"Sales": {"backupSize": MIB}, "Other": {"backupSize": MIB}}
        connection = self.odbc()
        self.addCleanup(connection.close)
        template = "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH INIT, CHECKSUM, FORMAT"
        digests = {}
        for seed, database in [(1, "Sales"), (1, "Other"), (2, "Sales"), (1, "Sales")]:
            self.sql.set_scenario(databases=databases, seed=seed)
            path = os.path.join(self.folder, f"{seed}-{database}.bak")
            connection.cursor().execute(backup_statement(template, database, path))
            digests.setdefault((seed, database), set()).add(sha256_of(path))
        self.assertEqual(len(digests[(1, "Sales")]), 1)
        self.assertEqual(len({next(iter(found)) for found in digests.values()}), 3)

    def test_page_content_compresses_as_a_database_does(self):
        # Not a whole number of pages, so that the last one is cut.
        size = 4 * MIB + 5
        self.sql.set_scenario(databases={"Sales": {"backupSize": size}})
        connection = self.odbc()
        self.addCleanup(connection.close)
        template = "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH INIT, CHECKSUM, FORMAT"
        found = []
        for number, content in enumerate(["random", "pages", "pages"]):
            self.sql.set_scenario(content=content)
            path = os.path.join(self.folder, f"{number}-{content}.bak")
            connection.cursor().execute(backup_statement(template, "Sales", path))
            with open(path, "rb") as f:
                data = f.read()
            self.assertEqual(len(data), size)
            self.assertEqual(self.only_line()["backups"][-1]["sha256"], sha256_of(path))
            found.append((hashlib.sha256(data).hexdigest(), len(zlib.compress(data, 1)) / size))
        (random_digest, random_ratio), first, second = found
        self.assertGreater(random_ratio, 0.99)
        # The same pages each time, and zlib's fastest level keeps under half of them.
        self.assertEqual(first, second)
        self.assertNotEqual(first[0], random_digest)
        self.assertLess(first[1], 0.5)

    def test_a_backup_without_init_adds_to_the_file(self):
        self.sql.set_scenario(databases={"Sales": {"backupSize": MIB}})
        connection = self.odbc()
        self.addCleanup(connection.close)
        path = os.path.join(self.folder, "sales.trn")
        statement = backup_statement("BACKUP LOG [{db}] TO DISK = N'{path}' WITH CHECKSUM",
                                     "Sales", path)
        connection.cursor().execute(statement)
        connection.cursor().execute(statement)
        backups = self.only_line()["backups"]
        self.assertEqual([backup["size"] for backup in backups], [MIB, 2 * MIB])
        self.assertEqual(backups[-1]["sha256"], sha256_of(path))

    # The scenario's failure, the statement's form, the database named, and the first error.
    FAILURES = [
        (3201, "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH INIT, CHECKSUM, FORMAT", "Sales",
         3201, "Cannot open backup device '{path}'. Operating system error 5(Access is denied.)."),
        (911, "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH INIT, CHECKSUM, FORMAT", "Sales",
         911, "Database 'Sales' does not exist. Make sure that the name is entered correctly."),
        ("none", "BACKUP LOG [{db}] TO DISK = N'{path}' WITH CHECKSUM", "Nowhere",
         911, "Database 'Nowhere' does not exist. Make sure that the name is entered correctly."),
        (4208, "BACKUP LOG [{db}] TO DISK = N'{path}' WITH CHECKSUM", "Sales",
         4208, "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use "
               "BACKUP DATABASE or change the recovery model using ALTER DATABASE."),
        (3035, "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH DIFFERENTIAL, CHECKSUM", "Sales",
         3035, 'Cannot perform a differential backup for database "Sales", because a current '
               "database backup does not exist. Perform a full database backup by reissuing "
               "BACKUP DATABASE, omitting the WITH DIFFERENTIAL option."),
    ]

    def test_each_failure_mode_raises_the_servers_error(self):
        for failure, template, database, number, text in self.FAILURES:
            with self.subTest(failure=failure, template=template):
                self.sql.reset()
                self.sql.set_scenario(databases={"Sales": {"backupSize": 2 * MIB,
                                                           "failure": failure}})
                path = os.path.join(self.folder, f"{failure}.bak")
                with closing(self.odbc()) as connection:
                    with self.assertRaises(pyodbc.Error) as raised:
                        connection.cursor().execute(backup_statement(template, database, path))
                self.assertIn(text.format(path=path) + f" ({number})", str(raised.exception))
                statement = self.only_line()["statements"][-1]
                self.assertEqual(statement["error"], number)
                if failure == 3201:
                    # The device failed part way: half the file is there.
                    self.assertEqual(os.path.getsize(path), MIB)
                    self.assertEqual(statement["backup"]["partial"], True)
                    self.assertEqual(statement["backup"]["sha256"], sha256_of(path))
                else:
                    self.assertFalse(os.path.exists(path))

    def test_a_failure_for_one_form_lets_the_others_through(self):
        self.sql.set_scenario(databases={"Sales": {"backupSize": MIB, "failure": 4208}})
        connection = self.odbc()
        self.addCleanup(connection.close)
        path = os.path.join(self.folder, "full.bak")
        template = "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH INIT, CHECKSUM, FORMAT"
        connection.cursor().execute(backup_statement(template, "Sales", path))
        self.assertEqual(os.path.getsize(path), MIB)

    def test_an_unknown_statement_is_a_syntax_error_and_recorded(self):
        connection = self.odbc()
        self.addCleanup(connection.close)
        for statement in ["SELECT 1", size_query("Sales").replace("N'Sales'", "N'Sa'les'"),
                          "BACKUP DATABASE [Sales] TO DISK = N'/tmp/x.bak' WITH INIT"]:
            with self.subTest(statement=statement):
                with self.assertRaises(pyodbc.ProgrammingError) as raised:
                    connection.cursor().execute(statement)
                self.assertIn("Incorrect syntax near '", str(raised.exception))
                self.assertIn("(102)", str(raised.exception))
                recorded = self.only_line()["statements"][-1]
                self.assertEqual((recorded["text"], recorded["error"]), (statement, 102))

    def test_a_held_backup_file_refuses_a_read_lease(self):
        self.sql.set_scenario(databases={"Sales": {"backupSize": MIB}})
        connection = self.odbc()
        self.addCleanup(connection.close)
        template = "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH INIT, CHECKSUM, FORMAT"
        for hold, held in [(0, False), (PATIENCE * 10, True)]:
            with self.subTest(hold=hold):
                self.sql.set_scenario(holdSeconds=hold)
                path = os.path.join(self.folder, f"held-{hold}.bak")
                connection.cursor().execute(backup_statement(template, "Sales", path))
                self.assertEqual(held_for_writing(path), held)

    def test_backup_files_are_written_as_the_scenarios_account(self):
        nobody = pwd.getpwnam("nobody")
        self.sql.set_scenario(account="nobody", fileMode=0o600,
                              databases={"Sales": {"backupSize": MIB}})
        theirs = tempfile.mkdtemp(prefix="veltrin-sqlserver-nobody-")
        self.addCleanup(shutil.rmtree, theirs, True)
        os.chown(theirs, nobody.pw_uid, nobody.pw_gid)
        connection = self.odbc()
        self.addCleanup(connection.close)
        template = "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH INIT, CHECKSUM, FORMAT"
        path = os.path.join(theirs, "sales.bak")
        connection.cursor().execute(backup_statement(template, "Sales", path))
        written = os.stat(path)
        self.assertEqual((written.st_uid, written.st_mode & 0o7777, written.st_size),
                         (nobody.pw_uid, 0o600, MIB))
        # The test's own folder (0700, root's) is closed to that account, as Windows says.
        refused = os.path.join(self.folder, "sales.bak")
        with self.assertRaises(pyodbc.Error) as raised:
            connection.cursor().execute(backup_statement(template, "Sales", refused))
        self.assertIn("Operating system error 5(Access is denied.)", str(raised.exception))
        self.assertFalse(os.path.exists(refused))
        account = connection.cursor().execute(SERVICE_ACCOUNT_QUERY).fetchone()[0]
        self.assertEqual(account, "nobody")

    def test_a_paused_backup_waits_half_written_until_released(self):
        self.sql.set_scenario(databases={"Sales": {"backupSize": 2 * MIB, "pause": True}})
        connection = self.odbc()
        self.addCleanup(connection.close)
        path = os.path.join(self.folder, "sales.bak")
        statement = backup_statement(
            "BACKUP DATABASE [{db}] TO DISK = N'{path}' WITH INIT, CHECKSUM, FORMAT", "Sales", path)
        backup = threading.Thread(target=lambda: connection.cursor().execute(statement))
        backup.start()
        deadline = time.monotonic() + PATIENCE * 10
        while not self.sql.log() or not self.sql.log()[-1].get("backupPaused"):
            self.assertLess(time.monotonic(), deadline, "the BACKUP never paused")
            time.sleep(0.02)
        self.assertEqual((os.path.getsize(path), held_for_writing(path)), (MIB, True))
        self.sql.set_scenario(databases={"Sales": {"backupSize": 2 * MIB, "pause": False}})
        backup.join(PATIENCE * 10)
        self.assertFalse(backup.is_alive())
        self.assertEqual(os.path.getsize(path), 2 * MIB)
        self.assertEqual(self.only_line()["backups"][-1]["sha256"], sha256_of(path))

    def test_the_wrong_password_is_refused_and_never_logged(self):
        with self.assertRaises(pyodbc.Error) as raised:
            self.odbc(password="An0ther-Secret")
        self.assertIn("Login failed for user 'sa'.", str(raised.exception))
        lines = self.sql.log()
        self.assertTrue(lines)
        self.assertEqual({line["login"]["passwordMatched"] for line in lines}, {False})
        self.assertNotIn("An0ther-Secret", json.dumps(lines))
        with open(os.path.join(self.dev.folder.name, "dev.log"), encoding="utf-8") as f:
            self.assertNotIn("An0ther-Secret", f.read())

    def test_each_encryption_mode_with_the_odbc_driver(self):
        # The ODBC driver shares tsql's library; its refusals read differently.
        cases = [("login-only", "require", "login", None),
                 ("not-supported", "require", None, "Unable to connect to data source"),
                 ("broken-tls", "require", None, "Unable to connect to data source"),
                 ("broken-tls", "off", "none", None)]
        for mode, setting, tls, refusal in cases:
            with self.subTest(mode=mode, setting=setting):
                self.sql.reset()
                self.sql.set_scenario(encryption=mode)
                if refusal:
                    with self.assertRaises(pyodbc.Error) as raised:
                        self.odbc(setting)
                    self.assertIn(refusal, str(raised.exception))
                    continue
                connection = self.odbc(setting)
                self.assertEqual(connection.cursor().execute(EDITION_QUERY).fetchone()[0],
                                 "Developer Edition (64-bit)")
                connection.close()
                self.assertEqual(self.sql.log()[0]["encryption"]["tls"], tls)


class SqlBrowserTest(StandInTest):
    def exchange(self, *requests):
        """Sends each request in turn and gives the first answer that comes back."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.settimeout(PATIENCE)
            for request in requests:
                udp.sendto(request, (self.sql.host, self.sql.browser_port))
            return udp.recv(65535)

    def response_text(self, answer):
        self.assertEqual(answer[0], 0x05)
        length = int.from_bytes(answer[1:3], "little")
        self.assertEqual(len(answer), 3 + length)
        return answer[3:].decode("ascii")

    def test_a_known_instance_points_at_the_tds_port(self):
        text = self.response_text(self.exchange(b"\x04VELTRINSQL\x00"))
        fields = text.split(";")
        self.assertEqual(fields[0], "ServerName")
        self.assertEqual(fields[2:], ["InstanceName", "VELTRINSQL", "IsClustered", "No",
                                      "Version", "16.0.1000.6", "tcp", str(self.sql.port), "", ""])

    def test_an_unknown_instance_gets_no_answer(self):
        # The unknown instance's request goes first; the first answer is the known one's.
        text = self.response_text(self.exchange(b"\x04NOSUCH\x00", b"\x04veltrinsql\x00"))
        self.assertIn(";InstanceName;VELTRINSQL;", text)

    def test_the_instance_list_names_every_instance(self):
        self.sql.set_scenario(instances={"VELTRINSQL": 0, "SECOND": 14330})
        text = self.response_text(self.exchange(b"\x03"))
        self.assertIn(f";InstanceName;VELTRINSQL;IsClustered;No;Version;16.0.1000.6;tcp;"
                      f"{self.sql.port};;", text)
        self.assertIn(";InstanceName;SECOND;IsClustered;No;Version;16.0.1000.6;tcp;14330;;", text)


class ControlTest(StandInTest):
    def test_the_addresses_name_the_stand_in(self):
        address = self.dev.addresses["sqlserver"]
        self.assertEqual(sorted(address), ["browserPort", "control", "host", "port"])
        self.assertEqual(address["host"], "127.0.0.1")
        self.assertEqual(address["control"].rsplit(":", 1)[0], "http://127.0.0.1")
        # A test build of the client finds named instances through this SQL Browser.
        self.assertEqual(self.dev.env["VELTRIN_SQL_BROWSER_PORT"], str(address["browserPort"]))

    def test_a_change_replaces_only_the_members_it_names(self):
        before = self.sql.scenario()
        after = self.sql.set_scenario(user="backup", holdSeconds=2.5)
        self.assertEqual((after["user"], after["holdSeconds"]), ("backup", 2.5))
        for member in ["encryption", "tlsBreak", "version", "edition", "defaultBackupPath",
                       "databases", "seed", "content", "instances"]:
            self.assertEqual(after[member], before[member])
        self.assertEqual(before["databases"], {
            "Sales": {"sizeEstimate": 48 * MIB, "backupSize": 40 * MIB, "failure": "none",
                      "pause": False}})
        self.assertEqual(before["instances"], {"VELTRINSQL": 0})
        self.assertEqual(before["content"], "random")
        self.assertNotIn("password", before)
        self.assertEqual(before["passwordLength"], len(PASSWORD))
        self.assertEqual(self.sql.reset()["user"], "sa")

    def test_an_unknown_or_malformed_member_is_refused_whole(self):
        cases = [({"encrypt": "tls"}, 'unknown scenario member "encrypt"'),
                 ({"user": "x", "encryption": "strict"}, 'scenario member "encryption" must be'),
                 ({"databases": {"Sales": {"size": 1}}},
                  'unknown scenario member "databases.Sales.size"'),
                 ({"databases": {"Sales": {"failure": 1234}}},
                  'scenario member "databases.Sales.failure" must be'),
                 ({"content": "text"}, 'scenario member "content" must be')]
        for changes, text in cases:
            with self.subTest(changes=changes):
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    self.sql.set_scenario(**changes)
                self.assertEqual(refused.exception.code, 400)
                self.assertIn(text, refused.exception.read().decode())
                self.assertEqual(self.sql.scenario()["user"], "sa")

    def test_the_log_shows_a_connection_while_it_is_open(self):
        connection = self.odbc()
        connection.cursor().execute(EDITION_QUERY).fetchall()
        line = self.only_line()
        self.assertTrue(line["open"])
        self.assertIn(EDITION_QUERY, self.statements(line))
        connection.close()


if __name__ == "__main__":
    unittest.main()
