"""Connections to SQL Server through the harness's test_db_connection, against the TDS stand-in
of veltrin-dev in each of its encryption modes."""

import unittest

from harness import Harness
from standins import DevServices

PASSWORD = "Passw0rd!"
WARNING = "encrypted SQL Server connection failed; retrying with local compatibility mode"
# In the driver's order (without a driver manager, nothing sorts its messages).
GENERIC = ("[FreeTDS][SQL Server]Adaptive Server connection failed; "
           "[FreeTDS][SQL Server]Unable to connect to data source")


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

    # What either parser of a connection text treats specially: the driver manager's (unixODBC:
    # ";", "=", braces, a braced value ending at the first lone "}", a keyword given again
    # winning) and the driver's (FreeTDS: ";", "=", braces, a braced value ending at "};",
    # blanks before a keyword, "\\" before an instance), and texts made to take either over.
    SPECIALS = [";", "=", "{", "}", "{}", "}}", "}{", " ", " x", "\\", "[", "]", "'", '"', "%",
                "DRIVER={/nonexistent/libnope.so}", "x}DRIVER={/nonexistent/libnope.so",
                "x}}DRIVER={/nonexistent/libnope.so", "a}UID={b", "p}w{d;Trusted_Connection=Yes;",
                "ab}", "}x", "中文密码 "]

    def test_logins_keep_every_character_of_the_user_and_the_password(self):
        for special in self.SPECIALS:
            for user, password in ((f"sa{special}", PASSWORD), ("sa", f"pw{special}"),
                                   (special, special)):
                if "\\" in user:
                    continue  # the driver's sign of a domain login: refused, below
                with self.subTest(user=user, password=password):
                    self.sql.reset()
                    self.sql.set_scenario(user=user, password=password)
                    reply = self.check(self.add_source(user=user, password=password))
                    self.assertTrue(reply["ok"], reply)
                    [line] = self.sql.log()
                    self.assertEqual(line["login"]["user"], user)
        self.sql.set_scenario(user="sa", password=PASSWORD)
        refused = self.check(self.add_source(password="wrong"))
        self.assertEqual(refused["error"], "连接 SQL Server 失败: [FreeTDS][SQL Server]Login failed "
                         "for user 'sa'.; [FreeTDS][SQL Server]Unable to connect to data source")
        self.assertEqual(self.warnings(), 0)

    def test_what_the_driver_cannot_pass_is_refused_by_name_before_any_connection(self):
        # The driver reads a braced value up to the first "};", whatever follows, and a NUL ends
        # the whole text.
        self.sql.reset()
        for field, host, user, password in [
                ("主机名", "127.0.0.1};PORT={1", "sa", PASSWORD),
                ("用户名", "127.0.0.1", "sa};UID={other", PASSWORD),
                ("密码", "127.0.0.1", "sa", "a};b"),
                ("密码", "127.0.0.1", "sa", "x};DRIVER={/nonexistent/libnope.so}")]:
            with self.subTest(field=field):
                reply = self.check(self.add_source(host=host, user=user, password=password))
                self.assertEqual(reply["error"], f'连接 SQL Server 失败: {field}不能含有字符序列 "}}'
                                 f';"，SQL Server 驱动无法传递它')
        reply = self.check(self.add_source(password="a\u0000b"))
        self.assertEqual(reply["error"], "连接 SQL Server 失败: 密码不能含有空字符 (U+0000)")
        reply = self.check(self.add_source(user="DOMAIN\\sa"))
        self.assertEqual(reply["error"], '连接 SQL Server 失败: 用户名不能含有 "\\"：驱动会把带它的'
                         '名字当作域账户以 NTLM 登录；域账户请选 Windows 身份验证')
        self.assertEqual(self.sql.log(), [])

    def test_a_host_cannot_name_another_driver_or_server(self):
        for special in self.SPECIALS:
            host = "nonexistent.invalid" + special
            with self.subTest(host=host):
                reply = self.check(self.add_source(host=host))
                self.assertFalse(reply["ok"], reply)
                self.assertNotIn("libnope", reply["error"])
                self.assertNotIn("unixODBC", reply["error"])
        self.assertEqual(self.sql.log(), [])

    def test_a_host_in_brackets_connects(self):
        self.assertTrue(self.check(self.add_source(host="[127.0.0.1]"))["ok"])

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
