"""Integrated logins as Kerberos: the harness's test_db_connection logs in through FreeTDS's
GSSAPI to the SQL Server stand-in, with tickets from a KDC of this test's own."""

import os
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Harness
from standins import PATIENCE, DevServices

REALM = "VELTRIN.TEST"
USER = "tester"
UNTRUSTED = ("连接 SQL Server 失败: [FreeTDS][SQL Server]Login failed. The login is from an "
             "untrusted domain and cannot be used with Integrated authentication.; "
             "[FreeTDS][SQL Server]Unable to connect to data source")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Realm:
    """A throwaway realm in `folder`: its database, and its KDC on a loopback TCP port."""

    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.krb5_conf = self._write("krb5.conf", f"""[libdefaults]
\tdefault_realm = {REALM}
\tdns_lookup_kdc = false
\tdns_lookup_realm = false
\trdns = false
\tdns_canonicalize_hostname = false
\tudp_preference_limit = 1
[realms]
\t{REALM} = {{
\t\tkdc = 127.0.0.1:{self.port}
\t}}
""")
        # kdc_listen empty: no UDP, whose port nobody checked was free.
        self.kdc_conf = self._write("kdc.conf", f"""[realms]
\t{REALM} = {{
\t\tdatabase_name = {folder}/principal
\t\tkey_stash_file = {folder}/stash
\t\tkdc_listen = ""
\t\tkdc_tcp_listen = 127.0.0.1:{self.port}
\t}}
[logging]
\tkdc = FILE:{folder}/kdc.log
""")
        self.env = dict(os.environ, KRB5_CONFIG=self.krb5_conf, KRB5_KDC_PROFILE=self.kdc_conf)
        self._run(["kdb5_util", "create", "-s", "-r", REALM, "-P", "throwaway-master-key"])
        self._kdc_output = open(os.path.join(folder, "kdc.out"), "wb")
        self.kdc = subprocess.Popen(["krb5kdc", "-n", "-r", REALM], env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=self._kdc_output,
                                    stderr=subprocess.STDOUT)
        self._wait_for_kdc()

    def _write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def _run(self, command, env=None):
        return subprocess.run(command, env=env or self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=PATIENCE, check=True)

    def _wait_for_kdc(self):
        deadline = time.monotonic() + PATIENCE
        while True:
            if self.kdc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("krb5kdc did not start")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE).close()
                return
            except ConnectionRefusedError:
                time.sleep(0.05)

    def add_principal(self, name, keytab):
        """A principal with a random key, which goes into `keytab`."""
        self._run(["kadmin.local", "-r", REALM, "-q", f"addprinc -randkey {name}"])
        self._run(["kadmin.local", "-r", REALM, "-q", f"ktadd -k {keytab} {name}"])

    def kinit(self, name, keytab, ccache):
        self._run(["kinit", "-k", "-t", keytab, name],
                  env=dict(self.env, KRB5CCNAME="FILE:" + ccache))

    def close(self):
        self.kdc.terminate()
        self.kdc.wait(PATIENCE)
        self._kdc_output.close()


class KerberosLoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="veltrin-kerberos-")
        cls.addClassCleanup(cls.folder.cleanup)
        cls.dev = DevServices()
        cls.addClassCleanup(cls.dev.close)
        cls.sql = cls.dev.sqlserver
        cls.realm = Realm(cls.folder.name)
        cls.addClassCleanup(cls.realm.close)
        cls.user_keytab = os.path.join(cls.folder.name, "user.keytab")
        cls.service_keytab = os.path.join(cls.folder.name, "service.keytab")
        cls.realm.add_principal(USER, cls.user_keytab)
        # FreeTDS asks for MSSQLSvc/<server>:<port>, the server as given when it has a dot.
        cls.realm.add_principal(f"MSSQLSvc/127.0.0.1:{cls.sql.port}", cls.service_keytab)
        cls.ccache = os.path.join(cls.folder.name, "ccache")
        cls.realm.kinit(USER, cls.user_keytab, cls.ccache)

    def setUp(self):
        self.sql.reset()
        self.sql.set_scenario(keytab=self.service_keytab)

    def check_as(self, ccache):
        """test_db_connection of a Windows-authenticated source, with tickets from `ccache`."""
        h = Harness(env=dict(self.dev.env, KRB5_CONFIG=self.realm.krb5_conf,
                             KRB5CCNAME="FILE:" + ccache))
        self.addCleanup(h.cleanup)
        added = h.call("add_db_source", {"input": {
            "name": "域账户库", "host": "127.0.0.1", "port": self.sql.port, "database": "Sales",
            "authType": "windows"}})
        self.assertTrue(added["ok"], added)
        return h.call("test_db_connection", {"id": added["value"]["id"]})

    def test_a_ticket_logs_in_as_its_principal(self):
        reply = self.check_as(self.ccache)
        self.assertTrue(reply["ok"], reply)
        self.assertTrue(reply["value"].startswith("Microsoft SQL Server 2022 (RTM)"), reply)
        [line] = self.sql.log()
        login = line["login"]
        self.assertEqual((login["integrated"], login["principal"], login["user"]),
                         (True, f"{USER}@{REALM}", ""))
        self.assertGreater(login["sspiLength"], 0)
        self.assertTrue(line["loggedIn"])
        self.assertEqual(line["encryption"]["tls"], "connection")
        self.assertEqual([s["text"] for s in line["statements"] if "text" in s],
                         ["SELECT @@VERSION"])

    def test_without_a_ticket_nothing_is_sent_and_the_user_learns_why(self):
        reply = self.check_as(os.path.join(self.folder.name, "no-such-ccache"))
        self.assertFalse(reply["ok"])
        self.assertTrue(reply["error"].startswith(
            "连接 SQL Server 失败: Windows 身份验证需要 Kerberos 票据: No credentials were "
            "supplied"), reply["error"])
        self.assertEqual(self.sql.log(), [])

    def test_a_service_without_its_key_refuses_the_login(self):
        self.sql.set_scenario(keytab=self.user_keytab)
        reply = self.check_as(self.ccache)
        self.assertEqual((reply["ok"], reply["error"]), (False, UNTRUSTED))
        [line] = self.sql.log()
        self.assertEqual(line["errors"], [18452])
        self.assertNotIn("principal", line["login"])
        self.assertIn(f"MSSQLSvc/127.0.0.1:{self.sql.port}", line["login"]["sspiError"])


if __name__ == "__main__":
    unittest.main()
