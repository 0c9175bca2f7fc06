"""Connections to SQL Server through the harness's test_db_connection, against the TDS stand-in
of veltrin-dev in each of its encryption modes."""

import unittest

from harness import Harness
from standins import DevServices

PASSWORD = "Passw0rd!"
WARNING = "encrypted SQL Server connection failed; retrying with local compatibility mode"
GENERIC = ("[FreeTDS][SQL Server]Unable to connect to data source; "
           "[FreeTDS][SQL Server]Adaptive Server connection failed")


class ConnectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = DevServices()
        cls.sql = cls.dev.sqlserver

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()

    def setUp(self):
        self.sql.reset()
        self.h = Harness(env=self.dev.env)
        self.addCleanup(self.h.cleanup)

    def add_source(self, host="127.0.0.1", port=None, password=PASSWORD, user="sa"):
        reply = self.h.call("add_db_source", {"input": {
            "name": "销售库", "host": host, "port": self.sql.port if port is None else port,
            "database": "Sales", "authType": "sql", "username": user, "password": password}})
        self.assertTrue(reply["ok"], reply)
        return reply["value"]["id"]

    def check(self, source_id):
        return self.h.call("test_db_connection", {"id": source_id})

    def warnings(self):
        return self.h.stderr().count(WARNING)

    def test_answers_the_version_over_an_encrypted_connection(self):
        source = self.add_source()
        reply = self.check(source)
        self.assertTrue(reply["ok"], reply)
        self.assertTrue(reply["value"].startswith("Microsoft SQL Server 2022 (RTM)"))
        self.assertIn("\n\t", reply["value"])
        [line] = self.sql.log()
        self.assertEqual(line["encryption"]["tls"], "connection")
        self.assertEqual(line["login"]["user"], "sa")
        self.assertEqual([s["text"] for s in line["statements"] if "text" in s],
                         ["SELECT @@VERSION"])
        for version in (None, {"noRow": True}):
            self.sql.set_scenario(version=version)
            reply = self.check(source)
            self.assertEqual((reply["ok"], reply["value"]), (True, ""))
        self.assertEqual(self.check("no-such-source")["error"], "数据源不存在")
        self.assertEqual(len(self.sql.log()), 3)

    def test_logins_keep_their_passwords_whole(self):
        for awkward in ("p}w{d;Trusted_Connection=Yes;", "中文密码 ", "ab}"):
            with self.subTest(password=awkward):
                self.sql.set_scenario(password=awkward)
                self.assertTrue(self.check(self.add_source(password=awkward))["ok"])
        # The driver reads a value up to the first "};", whatever follows.
        self.assertEqual(self.check(self.add_source(password="a};b"))["error"],
                         '连接 SQL Server 失败: PWD 含有驱动无法传递的字符序列 "};"')
        self.sql.set_scenario(password=PASSWORD)
        refused = self.check(self.add_source(password="wrong"))
        self.assertEqual(refused["error"], "连接 SQL Server 失败: [FreeTDS][SQL Server]Login failed "
                         "for user 'sa'.; [FreeTDS][SQL Server]Unable to connect to data source")
        self.assertEqual(self.warnings(), 0)

    # Scenario, whether the test succeeds, the encryption of each connection made, the warnings.
    ENCRYPTION_CASES = [
        # Cut off during the handshake: the library reports an unexpected end, so a server on
        # this computer is tried once more in clear.
        ({"encryption": "broken-tls"}, True, [("ON", "broken"), ("NOT_SUP", "none")], 1),
        # Answered with junk, the library reports nothing of TLS: no second attempt.
        ({"encryption": "broken-tls", "tlsBreak": "garbage"}, False, [("ON", "broken")], 0),
        ({"encryption": "not-supported"}, False, [("ON", "none")], 0),
        # The library settles for TLS around the login alone and cannot tell it.
        ({"encryption": "login-only"}, True, [("ON", "login")], 0),
    ]

    def test_each_encryption_mode(self):
        source = self.add_source()
        for scenario, succeeds, connections, warnings in self.ENCRYPTION_CASES:
            with self.subTest(scenario=scenario):
                self.sql.reset()
                self.sql.set_scenario(**scenario)
                before = self.warnings()
                reply = self.check(source)
                self.assertEqual(reply["ok"], succeeds, reply)
                if not succeeds:
                    self.assertEqual(reply["error"], "连接 SQL Server 失败: " + GENERIC)
                self.assertEqual([(line["encryption"]["client"], line["encryption"]["tls"])
                                  for line in self.sql.log()], connections)
                self.assertEqual(self.warnings() - before, warnings)

    def test_a_failed_clear_retry_reports_both_attempts(self):
        self.sql.set_scenario(encryption="broken-tls")
        reply = self.check(self.add_source(password="wrong"))
        error = reply["error"]
        self.assertTrue(error.startswith("连接 SQL Server 失败: 加密连接失败: 连接 SQL Server 失败: "),
                        error)
        self.assertEqual(error.count("连接 SQL Server 失败: "), 3)
        self.assertIn("; 兼容模式重试失败: 连接 SQL Server 失败: [FreeTDS][SQL Server]Login failed",
                      error)

    def test_a_remote_server_is_never_tried_in_clear(self):
        self.sql.set_scenario(encryption="broken-tls")
        # Loopback, yet not a name of this computer: nothing stands on 127.0.0.2's port.
        reply = self.check(self.add_source(host="127.0.0.2"))
        self.assertFalse(reply["ok"])
        self.assertEqual(self.warnings(), 0)

    def test_named_instances_are_found_through_sql_browser(self):
        reply = self.check(self.add_source(host="127.0.0.1\\veltrinsql", port=1))
        self.assertTrue(reply["ok"], reply)
        unknown = self.check(self.add_source(host="127.0.0.1\\NOSUCH", port=self.sql.port))
        self.assertEqual(unknown["error"], "连接 SQL Server 失败: SQL Server Browser on 127.0.0.1 "
                         "does not know instance NOSUCH")


if __name__ == "__main__":
    unittest.main()
