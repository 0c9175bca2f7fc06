"""The backup service stand-in of veltrin-dev as the page uses it: the page's origin and
preflights, device proofs on every request of a device session, login, registration, the second
factor, the key escrow, the phone change and company record, backup records and their
registration, deletion and retention summary, storage credentials, heartbeats, the update offer,
failure mails, the test switches, the captcha script and the webhook receiver."""

import base64
import datetime
import http.client
import json
import os
import socket
import ssl
import threading
import time
import unittest
import urllib.parse
import uuid

from signing_device import Device
from standins import DevServices

PATIENCE = 60  # seconds: only a bound on a hang, never a measure of speed
PAGE_ORIGIN = "app://localhost"
PHONE = "13800138000"
OTHER_PHONE = "13900139000"
NEW_PHONE = "13700137000"
CAPTCHA_PATH = "/sd/smartCaptcha/0.0.4/index.js"
STALE_CHALLENGE = "二次验证已失效，请重新验证"
STALE_CHALLENGE_TOKEN = "二次验证令牌无效或已过期，请重新验证"
REGISTER = "/api/backup/register"
HEARTBEAT = "/api/device/heartbeat"
SWITCHES = "/__dev/backend/switches"


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    @property
    def data(self):
        return self.json().get("data")

    @property
    def error(self):
        return self.json().get("error")


class BackendStandInTest(unittest.TestCase):
    def setUp(self):
        self.dev = DevServices()
        self.addCleanup(self.dev.close)
        self.backend = self.dev.backend

    def send(self, method, target, body=None, headers=None, origin=None):
        """One request on a connection of its own; `target` goes out exactly as given."""
        address = urllib.parse.urlsplit(origin or self.backend)
        connection = http.client.HTTPConnection(address.hostname, address.port, timeout=PATIENCE)
        self.addCleanup(connection.close)
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        all_headers = {"Content-Type": "application/json", **(headers or {})}
        connection.request(method, target, body=data, headers=all_headers)
        reply = connection.getresponse()
        return Answer(reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read())

    def control(self, method, path, body=None):
        answer = self.send(method, path, body)
        self.assertEqual(answer.status, 200, answer.body)
        return answer.data

    def signed(self, method, target, token, device, body=None, headers=None):
        proof = device.proof_headers(token, target, method, nonce=str(uuid.uuid4()))
        return self.send(method, target, body,
                         {"Authorization": "Bearer " + token, **proof, **(headers or {})})

    def login(self, device, phone=PHONE):
        """The whole login answer's data."""
        self.assertEqual(self.send("POST", "/api/auth/sms-send",
                                   {"phone": phone, "purpose": "login"}).status, 200)
        code = self.control("GET", "/__dev/sms?phone=" + phone)["code"]
        answer = self.send("POST", "/api/auth/sms-verify",
                           {"phone": phone, "code": code, **device.login_identity(phone)})
        self.assertEqual(answer.status, 200, answer.body)
        return answer.data

    def register(self, token, device, item):
        """`backup.register` as the page sends it: signed as a backup client when tagged."""
        text = json.dumps(item)
        client = device.client_headers(token, REGISTER, text) if item.get("retention") else {}
        return self.signed("POST", REGISTER, token, device, text.encode(), client)

    def heartbeat(self, token, device, **report):
        """`device.heartbeat` as the page sends it, the report naming the device unless told."""
        text = json.dumps({"installationId": device.installation_id,
                           "devicePublicKey": device.public_key, **report})
        return self.signed("POST", HEARTBEAT, token, device, text.encode(),
                           device.client_headers(token, HEARTBEAT, text))

    def devices(self, token, device):
        answer = self.signed("GET", "/api/device/list", token, device)
        self.assertEqual(answer.status, 200, answer.body)
        return answer.data

    def wait_until_stalled(self, count):
        deadline = time.monotonic() + PATIENCE
        while self.control("GET", SWITCHES)["stalled"] != count:
            self.assertLess(time.monotonic(), deadline, "the request never arrived")
            time.sleep(0.05)

    def listed(self, token, device):
        answer = self.signed("GET", "/api/backup/list?page=1&limit=100", token, device)
        self.assertEqual(answer.status, 200, answer.body)
        return answer.data

    def assert_refused(self, answer, status, error=None):
        self.assertEqual(answer.status, status, answer.body)
        self.assertIs(answer.json()["success"], False)
        if error is not None:
            self.assertEqual(answer.error, error)

    def test_the_page_origin_is_admitted_with_every_header_it_sends(self):
        preflight = self.send("OPTIONS", "/api/backup/list?page=1&limit=50", headers={
            "Origin": PAGE_ORIGIN, "Access-Control-Request-Method": "GET",
            "Access-Control-Request-Headers": "authorization,x-device-signature"})
        self.assertEqual(preflight.status, 204)
        self.assertEqual(preflight.headers["access-control-allow-origin"], PAGE_ORIGIN)
        methods = {m.strip() for m in preflight.headers["access-control-allow-methods"].split(",")}
        self.assertLessEqual({"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}, methods)
        allowed = {h.strip().lower()
                   for h in preflight.headers["access-control-allow-headers"].split(",")}
        for header in ("Authorization", "Content-Type", "X-Device-Timestamp", "X-Device-Nonce",
                       "X-Device-Signature", "X-Backup-Client-Key", "X-Backup-Client-Time",
                       "X-Backup-Client-Nonce", "X-Backup-Client-Signature",
                       "X-Challenge-Token"):
            self.assertIn(header.lower(), allowed)
        self.assertTrue(preflight.headers["access-control-max-age"])

        refused = self.send("GET", "/api/user/profile", headers={"Origin": PAGE_ORIGIN})
        self.assert_refused(refused, 401, "未登录")
        self.assertEqual(refused.headers["access-control-allow-origin"], PAGE_ORIGIN)
        self.assertIn("Origin", refused.headers["vary"])
        stranger = self.send("GET", "/api/user/profile", headers={"Origin": "https://evil.test"})
        self.assertNotIn("access-control-allow-origin", stranger.headers)

        recorded = self.control("GET", "/__dev/requests")
        self.assertNotIn("OPTIONS", [r["method"] for r in recorded])

    def test_a_request_refused_before_its_body_came_ends_its_connection(self):
        # A switch answers from the request's head. Its body, still on its way, was then read as
        # the start of the connection's next request: the page's next request on that connection
        # got a 400 it never asked for. The answer now ends the connection for the client.
        self.control("POST", SWITCHES, {"failRequests": [{"method": "POST", "path": REGISTER,
                                                          "status": 503}]})
        address = urllib.parse.urlsplit(self.backend)
        body = b'{"fileName": "late"}'
        with socket.create_connection((address.hostname, address.port), timeout=PATIENCE) as s:
            s.sendall(f"POST {REGISTER} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(4096)
            self.assertTrue(head.startswith(b"HTTP/1.1 503"), head)
            self.assertIn(b"Connection: close", head)
            s.sendall(body)
        # What was left of it is no request of anyone's.
        recorded = self.control("GET", "/__dev/requests")
        self.assertEqual([(r["method"], r["status"]) for r in recorded], [("POST", 503)])

    def test_a_device_session_signs_every_request_its_query_included(self):
        device = Device()
        token = self.login(device)["token"]
        self.control("POST", "/__dev/backups", {"phone": PHONE, "items": [
            {"fileName": "a.vlt", "ossKey": "users/1/a.vlt", "fileSize": 10, "partsTotal": 2,
             "createdAt": "2024-05-01 07:00:00", "completedAt": "2024-05-01 08:00:00"},
            {"fileName": "b.vlt", "ossKey": "users/1/b.vlt", "status": "uploading"}]})
        target = "/api/backup/list?page=1&limit=50"

        listed = self.signed("GET", target, token, device)
        self.assertEqual(listed.status, 200, listed.body)
        self.assertEqual(listed.data["total"], 2)
        self.assertEqual((listed.data["retention"]["managedCompleted"],
                          listed.data["retention"]["legacyCompleted"]), (0, 1))
        newest, oldest = listed.data["items"]
        self.assertEqual(newest["status"], "uploading")
        self.assertIsNone(newest["completedAt"])
        self.assertEqual({k: v for k, v in oldest.items() if k != "id"}, {
            "fileName": "a.vlt", "ossKey": "users/1/a.vlt", "fileSize": 10, "partsTotal": 2,
            "status": "completed", "completedAt": "2024-05-01 08:00:00",
            "createdAt": "2024-05-01 07:00:00"})

        bearer = {"Authorization": "Bearer " + token}
        reused = device.proof_headers(token, target, "GET")
        self.assertEqual(self.send("GET", target, headers={**bearer, **reused}).status, 200)
        cases = [
            ("no proof", bearer),
            ("signed without the query",
             {**bearer, **device.proof_headers(token, "/api/backup/list", "GET")}),
            ("signed for POST", {**bearer, **device.proof_headers(token, target, "POST")}),
            ("signed by another device", {**bearer, **Device().proof_headers(token, target, "GET")}),
            ("nonce used before", {**bearer, **reused}),
        ]
        for name, headers in cases:
            with self.subTest(name):
                self.assert_refused(self.send("GET", target, headers=headers), 403)

    def test_the_escrow_is_kept_and_handed_out_only_under_a_valid_challenge(self):
        device = Device()
        login = self.login(device)
        token = login["token"]
        self.assertEqual(login["challengeExpiresIn"], 300)
        profile = self.signed("GET", "/api/user/profile", token, device).data
        self.assertEqual((profile["hasEscrowedKey"], profile["hasWrappedKey"]), (False, False))
        self.assertEqual(self.signed("GET", "/api/user/wrapped-key", token, device).data,
                         {"wrappedMasterKey": ""})
        recover = "/api/user/wrapped-key/recover"
        challenge = {"X-Challenge-Token": login["challengeToken"]}
        self.assert_refused(self.signed("POST", recover, token, device, headers=challenge), 404,
                            "未找到托管密钥")

        master = base64.b64encode(bytes(range(32))).decode()
        escrow = {"wrappedMasterKey": "wrapped-text", "masterKey": master}
        self.assert_refused(self.signed("PUT", "/api/user/wrapped-key", token, device,
                                        {"wrappedMasterKey": "wrapped-text"}), 400)
        self.assertEqual(self.signed("PUT", "/api/user/wrapped-key", token, device, escrow).status,
                         200)
        profile = self.signed("GET", "/api/user/profile", token, device).data
        self.assertEqual((profile["hasEscrowedKey"], profile["hasWrappedKey"]), (True, True))
        self.assertEqual(self.signed("GET", "/api/user/wrapped-key", token, device).data,
                         {"wrappedMasterKey": "wrapped-text"})
        account = self.control("GET", "/__dev/accounts?phone=" + PHONE)
        self.assertEqual((account["masterKeyLength"], account["wrappedMasterKeyLength"]),
                         (len(master), len("wrapped-text")))
        self.assertNotIn(master, json.dumps(account))
        self.assertEqual(self.control("GET", "/__dev/escrow?phone=" + PHONE), escrow)

        # The login's challenge token serves more than once within its lifetime.
        for _ in range(2):
            answer = self.signed("POST", recover, token, device, headers=challenge)
            self.assertEqual(answer.status, 200, answer.body)
            self.assertEqual(answer.data, {"masterKey": master})

        other = Device()
        other_login = self.login(other, OTHER_PHONE)
        cases = [
            ("no challenge token", {}),
            ("unknown challenge token", {"X-Challenge-Token": "0" * 48}),
            ("another account's token", {"X-Challenge-Token": other_login["challengeToken"]}),
        ]
        for name, headers in cases:
            with self.subTest(name):
                self.assert_refused(self.signed("POST", recover, token, device, headers=headers),
                                    403, STALE_CHALLENGE)

        self.control("POST", "/__dev/backend/switches", {"recoverRefused": True})
        refused = self.signed("POST", recover, token, device, headers=challenge)
        self.assert_refused(refused, 403)
        self.assertNotEqual(refused.error, STALE_CHALLENGE)
        self.assertEqual(self.control("GET", "/__dev/requests")[-1]["responseError"],
                         refused.error)

        # The escrow never reaches the log.
        self.dev.process.terminate()
        self.dev.process.wait(PATIENCE)
        with open(os.path.join(self.dev.folder.name, "dev.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn("/api/user/wrapped-key", log)
        self.assertNotIn(master, log)
        self.assertNotIn("wrapped-text", log)

    def test_the_second_factor_sends_once_a_minute_and_verifies_its_code(self):
        device = Device()
        token = self.login(device)["token"]
        self.control("POST", "/__dev/accounts", {"phone": PHONE, "masterKey": "seeded-master"})
        send = self.signed("POST", "/api/auth/challenge-send", token, device)
        self.assertEqual(send.status, 200, send.body)
        code = self.control("GET", "/__dev/sms?phone=" + PHONE)["code"]
        self.assert_refused(self.signed("POST", "/api/auth/challenge-send", token, device), 429,
                            "请求过于频繁，请稍后再试")
        wrong = str((int(code) + 1) % 1000000).zfill(6)
        self.assert_refused(self.signed("POST", "/api/auth/challenge-verify", token, device,
                                        {"code": wrong}), 400, "验证码错误或已过期")

        verified = self.signed("POST", "/api/auth/challenge-verify", token, device, {"code": code})
        self.assertEqual(verified.status, 200, verified.body)
        self.assertEqual(verified.data["expiresIn"], 300)
        recovered = self.signed("POST", "/api/user/wrapped-key/recover", token, device,
                                headers={"X-Challenge-Token": verified.data["challengeToken"]})
        self.assertEqual(recovered.data, {"masterKey": "seeded-master"})
        # A code is used up by its verification.
        self.assert_refused(self.signed("POST", "/api/auth/challenge-verify", token, device,
                                        {"code": code}), 400)

    def test_a_phone_registers_once(self):
        device = Device()
        send = {"phone": PHONE, "purpose": "register"}
        self.assertEqual(self.send("POST", "/api/auth/sms-send", send).status, 200)
        code = self.control("GET", "/__dev/sms?phone=" + PHONE)["code"]
        record = {"phone": PHONE, "code": code, "nickname": " 小王 ", "companyName": "维特林",
                  **device.login_identity(PHONE)}
        registered = self.send("POST", "/api/auth/register", record)
        self.assertEqual(registered.status, 200, registered.body)
        self.assertNotIn("challengeToken", registered.data)
        token = registered.data["token"]
        profile = self.signed("GET", "/api/user/profile", token, device).data
        self.assertEqual((profile["phone"], profile["nickname"]), (PHONE, "小王"))
        self.assertEqual(profile["company"]["companyName"], "维特林")
        self.assertEqual(profile["storageLimit"], 10 * 1024 ** 3)
        self.assertTrue(profile["deviceId"])
        self.assertIs(profile["legacyDevice"], False)

        self.assert_refused(self.send("POST", "/api/auth/sms-send", send), 400, "该手机号已注册")
        self.assert_refused(self.send("POST", "/api/auth/register", record), 400, "该手机号已注册")
        # A login code of that phone is still sent.
        self.assertEqual(self.send("POST", "/api/auth/sms-send",
                                   {"phone": PHONE, "purpose": "login"}).status, 200)

    def test_heartbeats_and_retained_registrations_carry_the_backup_client_signature(self):
        device = Device()
        token = self.login(device)["token"]
        beat = json.dumps({"installationId": device.installation_id, "deviceName": "财务电脑"})
        path = "/api/device/heartbeat"
        self.assert_refused(self.signed("POST", path, token, device, beat.encode()), 403)
        self.assert_refused(self.signed("POST", path, token, device, beat.encode(),
                                        Device().client_headers(token, path, beat)), 403)
        accepted = self.signed("POST", path, token, device, beat.encode(),
                               device.client_headers(token, path, beat))
        self.assertEqual(accepted.status, 200, accepted.body)
        self.assertIsNone(accepted.data)
        account = self.control("GET", "/__dev/accounts?phone=" + PHONE)
        self.assertEqual(account["heartbeats"], 1)
        self.assertEqual(self.signed("GET", "/api/user/profile", token, device).data["deviceName"],
                         "财务电脑")

        path = "/api/backup/register"
        item = {"fileName": "a.vlt", "ossKey": "users/1/a.vlt", "fileSize": 5, "partsTotal": 1,
                "checksumSha256": "task-1",
                "retention": {"installationId": device.installation_id, "group": "files:g"}}
        text = json.dumps(item)
        self.assert_refused(self.signed("POST", path, token, device, text.encode()), 403)
        first = self.signed("POST", path, token, device, text.encode(),
                            device.client_headers(token, path, text))
        self.assertEqual(first.status, 200, first.body)
        untagged = self.signed("POST", path, token, device, {**item, "retention": None})
        self.assertEqual(untagged.data, first.data, "the same object key is the same record")
        backup_id = first.data["backupId"]
        self.assertEqual(self.signed("PATCH", "/api/backup/complete", token, device,
                                     {"backupId": backup_id}).status, 200)
        self.assert_refused(self.signed("PATCH", "/api/backup/complete", token, device,
                                        {"backupId": "999"}), 404)
        [listed] = self.signed("GET", "/api/backup/list", token, device).data["items"]
        self.assertEqual((listed["id"], listed["status"]), (backup_id, "completed"))
        self.assertRegex(listed["completedAt"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

    def test_a_registration_is_one_record_per_object_key_and_task_and_never_downgrades(self):
        device = Device()
        token = self.login(device)["token"]
        tag = {"installationId": device.installation_id, "group": "files:" + "a" * 64}
        item = {"id": "users/1/b/:task-1", "fileName": "备份_1", "ossKey": "users/1/b/",
                "checksumSha256": "task-1", "partsTotal": 3, "retention": tag, "attempts": 0}
        steps = [
            ("partial", {"complete": False, "fileSize": 5}, "partial", 5),
            ("the same partial again", {"complete": False, "fileSize": 5}, "partial", 5),
            ("complete upgrades it", {"complete": True, "fileSize": 9}, "pending", 9),
            ("a later partial changes nothing", {"complete": False, "fileSize": 3}, "pending", 9),
            ("complete again", {"complete": True, "fileSize": 9}, "pending", 9),
        ]
        ids = set()
        for name, change, status, size in steps:
            with self.subTest(name):
                answer = self.register(token, device, {**item, **change})
                self.assertEqual(answer.status, 200, answer.body)
                ids.add(answer.data["backupId"])
                [record] = self.listed(token, device)["items"]
                self.assertEqual((record["status"], record["fileSize"]), (status, size))
        self.assertEqual(len(ids), 1)
        [backup_id] = ids
        for _ in range(2):  # a completion whose answer was lost comes again
            self.assertEqual(self.signed("PATCH", "/api/backup/complete", token, device,
                                         {"backupId": backup_id}).status, 200)
        repeated = self.register(token, device, {**item, "complete": False})
        self.assertEqual(repeated.data, {"backupId": backup_id})
        [record] = self.listed(token, device)["items"]
        self.assertEqual(record["status"], "completed")

        partial = self.register(token, device, {**item, "ossKey": "users/1/c/", "complete": False})
        self.assert_refused(self.signed("PATCH", "/api/backup/complete", token, device,
                                        {"backupId": partial.data["backupId"]}), 409)
        stranger = Device()
        other_user = self.login(stranger, OTHER_PHONE)
        other_id = json.loads(base64.urlsafe_b64decode(
            other_user["token"].split(".")[1] + "=="))["userId"]
        refusals = [
            ("another task at the same object key", {"checksumSha256": "task-2"}, 409),
            ("another account's item", {"ownerUserId": other_id}, 403),
            ("a tag of another installation",
             {"retention": {"installationId": stranger.installation_id, "group": "files:x"}}, 403),
            ("a tag without its group", {"retention": {"installationId": device.installation_id}},
             400),
            ("no object key", {"ossKey": ""}, 400),
        ]
        for name, change, status in refusals:
            with self.subTest(name):
                self.assert_refused(self.register(token, device, {**item, **change}), status)
        self.assertEqual(self.listed(token, device)["total"], 2)

    def test_a_backup_is_deleted_only_under_a_valid_challenge_token(self):
        device = Device()
        login = self.login(device)
        token = login["token"]
        other = self.login(Device(), OTHER_PHONE)
        first, second = self.control("POST", "/__dev/backups", {"phone": PHONE, "items": [
            {"fileName": "a", "ossKey": "users/1/a/"}, {"fileName": "b", "ossKey": "users/1/b/"}]}
        )["ids"]
        [foreign] = self.control("POST", "/__dev/backups", {"phone": OTHER_PHONE, "items": [
            {"fileName": "c", "ossKey": "users/2/c/"}]})["ids"]
        good = {"X-Challenge-Token": login["challengeToken"]}
        cases = [
            ("no challenge token", first, {}, 403),
            ("an unknown token", first, {"X-Challenge-Token": "0" * 48}, 403),
            ("another account's token", first, {"X-Challenge-Token": other["challengeToken"]},
             403),
            ("another account's record", foreign, good, 404),
            ("no such record", "999", good, 404),
        ]
        for name, backup_id, headers, status in cases:
            with self.subTest(name):
                answer = self.signed("DELETE", "/api/backup/" + backup_id, token, device,
                                     headers=headers)
                self.assert_refused(answer, status)
                if status == 403:
                    self.assertIn("验证令牌", answer.error)
        deleted = self.signed("DELETE", "/api/backup/" + first, token, device, headers=good)
        self.assertEqual(deleted.status, 200, deleted.body)
        self.assertIsNone(deleted.data)
        self.assertEqual([r["id"] for r in self.listed(token, device)["items"]], [second])
        self.assert_refused(self.signed("DELETE", "/api/backup/" + first, token, device,
                                        headers=good), 404)

    def test_the_retention_summary_counts_each_source_and_can_be_set(self):
        device = Device()
        token = self.login(device)["token"]
        path = "/api/device/heartbeat"
        beat = json.dumps({"installationId": device.installation_id, "deviceName": "财务电脑",
                           "settings": {"retentionCount": 2, "sources": []}})
        self.assertEqual(self.signed("POST", path, token, device, beat.encode(),
                                     device.client_headers(token, path, beat)).status, 200)
        files = {"installationId": device.installation_id, "group": "files:" + "1" * 64}
        database = {"installationId": device.installation_id, "group": "db-copy-full:" + "2" * 64}
        elsewhere = {"installationId": "f" * 64, "group": "files:" + "3" * 64}
        self.control("POST", "/__dev/backups", {"phone": PHONE, "items": [
            *[{"fileName": f"f{n}", "ossKey": f"users/1/f{n}/", "retention": files}
              for n in range(3)],
            {"fileName": "d", "ossKey": "users/1/d.dbenc", "retention": database},
            {"fileName": "partial", "ossKey": "users/1/p/", "retention": files,
             "status": "partial"},
            {"fileName": "e", "ossKey": "users/1/e/", "retention": elsewhere},
            {"fileName": "old", "ossKey": "users/1/old/"}]})

        summary = self.listed(token, device)["retention"]
        self.assertEqual(summary, {
            "enabled": True, "pending": False, "error": None, "pausedReason": None,
            "managedCompleted": 5, "excessCompleted": 1, "legacyCompleted": 1, "lastRunAt": None,
            "clients": [
                {"installationId": device.installation_id, "deviceName": "财务电脑",
                 "managedCompleted": 4, "retentionCount": 2, "excessCompleted": 1,
                 "pending": False, "error": None},
                {"installationId": "f" * 64, "deviceName": "未知设备", "managedCompleted": 1,
                 "retentionCount": 10, "excessCompleted": 0, "pending": False, "error": None}]})

        changes = {"pausedReason": "设备上存在差异备份", "pending": True,
                   "lastRunAt": "2026-01-14T09:30:00Z", "clients": []}
        set_answer = self.control("POST", "/__dev/retention",
                                  {"phone": PHONE, "summary": changes, "retentionCount": 1})
        expected = {**summary, **changes}
        self.assertEqual(set_answer, {"retention": expected})
        self.assertEqual(self.listed(token, device)["retention"], expected)
        self.control("POST", "/__dev/retention", {"phone": PHONE, "summary": {}})
        clients = self.listed(token, device)["retention"]["clients"]
        self.assertEqual([c["retentionCount"] for c in clients], [2, 1],
                         "a heartbeat's count wins over the service's")
        self.control("POST", "/__dev/retention", {"phone": PHONE, "summary": None})
        self.assertIsNone(self.listed(token, device)["retention"])
        for bad in ({"summary": 3}, {"retentionCount": 0}, {"phone": "1"}):
            with self.subTest(bad):
                self.assert_refused(self.send("POST", "/__dev/retention", {"phone": PHONE, **bad}),
                                    400)

    def test_the_device_list_shows_each_device_with_the_health_of_its_newest_heartbeat(self):
        office, laptop, silent = Device(), Device(), Device()
        token = self.login(office)["token"]
        laptop_token = self.login(laptop)["token"]
        self.login(silent)
        healthy = {"nativeOk": True, "schedulerOk": True, "pendingRegistrations": 0, "tasks": []}
        self.assertEqual(self.heartbeat(token, office, deviceName="旧名字").status, 200)
        self.assertEqual(self.heartbeat(token, office, deviceName="财务电脑",
                                        clientVersion="0.1.43", runtime=healthy,
                                        failures=[]).status, 200)
        troubled = {**healthy, "schedulerOk": False,
                    "tasks": [{"id": "t1", "stalled": True}, {"id": "t2", "stalled": False}]}
        failures = [{"code": "backup_failed"}, {"code": "backup_failed"},
                    {"code": "registration_failed"}]
        self.assertEqual(self.heartbeat(laptop_token, laptop, deviceName="笔记本",
                                        clientVersion="0.1.42", runtime=troubled,
                                        failures=failures).status, 200)

        listed = self.devices(token, office)
        self.assertEqual([{k: v for k, v in d.items() if k != "id"} for d in listed["devices"]], [
            {"installationId": office.installation_id, "deviceName": "财务电脑",
             "status": "active"},
            {"installationId": laptop.installation_id, "deviceName": "笔记本",
             "status": "active"},
            {"installationId": silent.installation_id, "status": "active"}])
        ids = [d["id"] for d in listed["devices"]]
        self.assertEqual(self.signed("GET", "/api/user/profile", token, office).data["deviceId"],
                         ids[0])
        for client in listed["clients"]:
            self.assertRegex(client.pop("heartbeatAt"), r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(listed["clients"], [
            {"deviceId": ids[0], "deviceName": "财务电脑",
             "installationId": office.installation_id, "health": "normal",
             "clientVersion": "0.1.43", "issues": []},
            {"deviceId": ids[1], "deviceName": "笔记本",
             "installationId": laptop.installation_id, "health": "attention",
             "clientVersion": "0.1.42",
             "issues": ["定时备份未就绪", "1 个备份任务长时间无进展", "最近 2 次备份失败",
                        "1 个备份登记失败"]}])

        self.control("POST", SWITCHES, {"offlineAfterSeconds": 0})
        self.assertEqual([c["health"] for c in self.devices(token, office)["clients"]],
                         ["offline", "offline"])
        self.control("POST", SWITCHES, {"deviceListMissing": True})
        self.assert_refused(self.signed("GET", "/api/device/list", token, office), 404)
        self.control("POST", SWITCHES, {"deviceListMissing": False})
        self.assertEqual(len(self.devices(token, office)["devices"]), 3)

    def test_a_heartbeat_is_signed_by_the_installation_it_reports_and_obeys_the_stalls(self):
        device = Device()
        token = self.login(device)["token"]
        stranger = Device()
        refusals = [
            ("another installation's id", {"installationId": stranger.installation_id}),
            ("another device's key", {"devicePublicKey": stranger.public_key}),
        ]
        for name, report in refusals:
            with self.subTest(name):
                self.assert_refused(self.heartbeat(token, device, **report), 403)
        self.assertEqual(self.devices(token, device)["clients"], [])

        self.control("POST", SWITCHES, {"stallRequests": [
            {"method": "POST", "path": HEARTBEAT, "seconds": 600}]})
        answers = []
        beat = threading.Thread(target=lambda: answers.append(
            self.heartbeat(token, device, deviceName="财务电脑")))
        beat.start()
        self.wait_until_stalled(1)
        self.assertEqual(self.devices(token, device)["clients"], [])
        self.control("POST", SWITCHES, {"stallRequests": []})
        beat.join(PATIENCE)
        self.assertEqual([a.status for a in answers], [200])
        [client] = self.devices(token, device)["clients"]
        self.assertEqual(client["deviceName"], "财务电脑")

    def test_a_device_is_revoked_only_under_a_valid_challenge_and_then_locked_out(self):
        device, other = Device(), Device()
        login = self.login(device)
        token = login["token"]
        other_token = self.login(other)["token"]
        stranger = self.login(Device(), OTHER_PHONE)
        own_id, other_id = [d["id"] for d in self.devices(token, device)["devices"]]
        good = {"X-Challenge-Token": login["challengeToken"]}
        cases = [
            ("no challenge token", other_id, {}, 403),
            ("an unknown token", other_id, {"X-Challenge-Token": "0" * 48}, 403),
            ("another account's token", other_id,
             {"X-Challenge-Token": stranger["challengeToken"]}, 403),
            ("this session's own device", own_id, good, 400),
            ("no such device", "999", good, 404),
            ("an id with a slash", urllib.parse.quote(other_id + "/x", safe=""), good, 404),
        ]
        for name, device_id, headers, status in cases:
            with self.subTest(name):
                answer = self.signed("POST", f"/api/device/{device_id}/revoke", token, device,
                                     headers=headers)
                self.assert_refused(answer, status)
                if status == 403:
                    self.assertEqual(answer.error, STALE_CHALLENGE_TOKEN)
        self.assertEqual(self.signed("GET", "/api/user/profile", other_token, other).status, 200)

        revoked = self.signed("POST", f"/api/device/{other_id}/revoke", token, device,
                              headers=good)
        self.assertEqual(revoked.status, 200, revoked.body)
        self.assertIsNone(revoked.data)
        self.assertEqual([d["status"] for d in self.devices(token, device)["devices"]],
                         ["active", "revoked"])
        self.assert_refused(self.signed("GET", "/api/user/profile", other_token, other), 401,
                            "设备已停用")
        self.assertEqual(self.send("POST", "/api/auth/sms-send",
                                   {"phone": PHONE, "purpose": "login"}).status, 200)
        code = self.control("GET", "/__dev/sms?phone=" + PHONE)["code"]
        self.assert_refused(self.send("POST", "/api/auth/sms-verify", {
            "phone": PHONE, "code": code, **other.login_identity(PHONE)}), 403, "设备已停用")
        # Its key signs nothing for the account any more, even within another session.
        self.assert_refused(self.signed("POST", HEARTBEAT, token, device, b"{}",
                                        other.client_headers(token, HEARTBEAT, "{}")), 403,
                            "设备已停用")
        self.assertEqual(self.heartbeat(token, device).status, 200)

    def test_a_phone_moves_to_a_new_one_whose_code_confirms_it(self):
        device = Device()
        login = self.login(device)
        token, challenge = login["token"], {"X-Challenge-Token": login["challengeToken"]}
        account_id = self.signed("GET", "/api/user/profile", token, device).data["id"]

        sent = self.signed("POST", "/api/user/phone/send", token, device,
                           {"newPhone": NEW_PHONE}, challenge)
        self.assertEqual(sent.status, 200, sent.body)
        request_id = sent.data["requestId"]
        code = self.control("GET", "/__dev/sms?phone=" + NEW_PHONE)["code"]
        confirmed = self.signed("POST", "/api/user/phone/confirm", token, device,
                                {"requestId": request_id, "code": code}, challenge)
        self.assertEqual(confirmed.status, 200, confirmed.body)
        self.assertEqual(confirmed.data["phone"], NEW_PHONE)

        # The new session is the same account on the same device; the old one stays valid.
        for session in (confirmed.data["token"], token):
            profile = self.signed("GET", "/api/user/profile", session, device).data
            self.assertEqual((profile["id"], profile["phone"], profile["previousPhones"],
                              profile["storagePhone"]),
                             (account_id, NEW_PHONE, [PHONE], PHONE))
        relogin = self.login(device, NEW_PHONE)["token"]
        self.assertEqual(self.signed("GET", "/api/user/profile", relogin, device).data["id"],
                         account_id)
        self.assert_refused(self.send("GET", "/__dev/accounts?phone=" + PHONE), 404)
        self.assert_refused(self.signed("POST", "/api/user/phone/confirm", token, device,
                                        {"requestId": request_id, "code": code}, challenge),
                            400, "更换请求无效或已过期，请重新获取验证码")

    def test_a_phone_change_is_refused_without_its_challenge_request_or_code(self):
        device = Device()
        login = self.login(device)
        token, good = login["token"], {"X-Challenge-Token": login["challengeToken"]}
        stranger = self.login(Device(), OTHER_PHONE)
        pending = self.signed("POST", "/api/user/phone/send", token, device,
                              {"newPhone": NEW_PHONE}, good).data["requestId"]
        code = self.control("GET", "/__dev/sms?phone=" + NEW_PHONE)["code"]
        wrong = str((int(code) + 1) % 1000000).zfill(6)
        send, confirm = "/api/user/phone/send", "/api/user/phone/confirm"
        right = {"requestId": pending, "code": code}
        cases = [
            ("send without a challenge", send, {"newPhone": NEW_PHONE}, {}, 403,
             STALE_CHALLENGE_TOKEN),
            ("send under another account's challenge", send, {"newPhone": NEW_PHONE},
             {"X-Challenge-Token": stranger["challengeToken"]}, 403, STALE_CHALLENGE_TOKEN),
            ("a number starting with 12", send, {"newPhone": "12700137000"}, good, 400,
             "手机号格式不正确"),
            ("ten digits", send, {"newPhone": "1370013700"}, good, 400, "手机号格式不正确"),
            ("no number", send, {}, good, 400, "手机号格式不正确"),
            ("the bound number", send, {"newPhone": PHONE}, good, 400,
             "新手机号不能与原手机号相同"),
            ("another account's number", send, {"newPhone": OTHER_PHONE}, good, 400,
             "该手机号已注册"),
            ("confirm under an unknown challenge", confirm, right,
             {"X-Challenge-Token": "0" * 48}, 403, STALE_CHALLENGE_TOKEN),
            ("an unknown request", confirm, {"requestId": "f" * 32, "code": code}, good, 400,
             "更换请求无效或已过期，请重新获取验证码"),
            ("a wrong code", confirm, {"requestId": pending, "code": wrong}, good, 400,
             "验证码错误或已过期"),
        ]
        for name, path, body, headers, status, error in cases:
            with self.subTest(name):
                self.assert_refused(self.signed("POST", path, token, device, body, headers),
                                    status, error)

        self.control("POST", SWITCHES, {"phoneChangeRefused": True})
        for path, body in ((send, {"newPhone": NEW_PHONE}), (confirm, right)):
            with self.subTest("switched off", path=path):
                self.assert_refused(self.signed("POST", path, token, device, body, good), 403,
                                    "当前账户暂不允许更换手机号")
        self.control("POST", SWITCHES, {"phoneChangeRefused": False})
        # None of the refusals used up the code or moved the account.
        self.assertEqual(self.control("GET", "/__dev/accounts?phone=" + PHONE)["previousPhones"],
                         [])
        self.assertEqual(self.signed("POST", confirm, token, device, right, good).status, 200)

    def test_the_company_record_is_kept_with_all_seven_keys(self):
        device = Device()
        token = self.login(device)["token"]
        self.assertEqual(set(self.signed("GET", "/api/user/profile", token, device)
                             .data["company"].values()), {""})
        company = {"companyName": "维特林科技有限公司", "unifiedSocialCreditCode": "91310000X",
                   "contactName": "王经理", "contactPhone": "021-12345678",
                   "email": "it@veltrin.test", "address": "上海市浦东新区 1 号", "industry": ""}
        saved = self.signed("PATCH", "/api/user/profile", token, device, {"company": company})
        self.assertEqual(saved.status, 200, saved.body)
        self.assertEqual(saved.data, {"company": company})
        self.assertEqual(self.signed("GET", "/api/user/profile", token, device).data["company"],
                         company)
        self.assertEqual(self.control("GET", "/__dev/accounts?phone=" + PHONE)["company"],
                         company)

        for bad in ({"company": "维特林"}, {"company": {**company, "email": 5}},
                    {"company": {**company, "address": "x" * 513}}, {"nickname": "小王"}):
            with self.subTest(bad):
                self.assert_refused(self.signed("PATCH", "/api/user/profile", token, device, bad),
                                    400, "公司信息格式错误")
        self.assertEqual(self.signed("GET", "/api/user/profile", token, device).data["company"],
                         company)

    def test_the_update_check_answers_the_configured_offer(self):
        check = "/api/app/update-check"
        self.assertIsNone(self.control("GET", check))
        offer = {"version": "0.1.44", "downloadUrl": "https://download.veltrin.test/0.1.44.exe",
                 "notes": "修复若干问题", "mandatory": True}
        self.assertEqual(self.control("POST", "/__dev/update-offer", offer), {"offer": offer})
        self.assertEqual(self.control("GET", check), offer)
        # Partial offers go out as given, so that the page's handling of them can be tried.
        self.control("POST", "/__dev/update-offer", {"version": "0.2"})
        self.assertEqual(self.control("GET", check), {"version": "0.2"})

        self.control("POST", SWITCHES, {"failRequests": [
            {"method": "GET", "path": check, "status": 503, "error": "服务维护中", "times": 1}]})
        self.assert_refused(self.send("GET", check), 503, "服务维护中")
        self.assertEqual(self.send("POST", "/__dev/update-offer", b"null").data, {"offer": None})
        self.assertIsNone(self.control("GET", check))

        for bad in ({"version": 44}, {"downloadUrl": None}, {"mandatory": "yes"}, ["0.1.44"],
                    "0.1.44"):
            with self.subTest(bad):
                self.assert_refused(self.send("POST", "/__dev/update-offer", bad), 400)
        self.assertIsNone(self.control("GET", check))

    def test_failure_mails_are_kept_as_sent_to_at_most_five_good_addresses(self):
        device = Device()
        token = self.login(device)["token"]
        notify = "/api/notify/backup-failure"
        failure = {"recipients": ["ops@veltrin.test", "王.li+it@mail.example.cn"],
                   "error": "上传失败：网络中断", "taskId": "task-1",
                   "failedAt": "2024-05-01T08:00:00+08:00", "consecutiveFailures": 3}
        trial = {"recipients": ["ops@veltrin.test"], "error": "测试邮件", "test": True}
        for body in (failure, trial):
            answer = self.signed("POST", notify, token, device, body)
            self.assertEqual(answer.status, 200, answer.body)
            self.assertIsNone(answer.data)
        mails = self.control("GET", "/__dev/mail")
        self.assertEqual([{k: v for k, v in m.items() if k != "receivedAt"} for m in mails],
                         [failure, trial])
        for mail in mails:
            self.assertRegex(mail["receivedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        self.assert_refused(self.send("POST", notify, trial), 401, "未登录")
        six = [f"user{i}@veltrin.test" for i in range(6)]
        cases = [
            ("no recipients", {"recipients": [], "error": "x"}, "请填写至少一个收件人邮箱"),
            ("recipients as a text", {"recipients": "ops@veltrin.test", "error": "x"},
             "请填写至少一个收件人邮箱"),
            ("six recipients", {"recipients": six, "error": "x"}, "收件人最多 5 个"),
            ("no at sign", {"recipients": ["ops.veltrin.test"], "error": "x"},
             "收件人邮箱格式不正确：ops.veltrin.test"),
            ("no dotted domain", {"recipients": ["ops@localhost"], "error": "x"},
             "收件人邮箱格式不正确：ops@localhost"),
            ("a space", {"recipients": ["o ps@veltrin.test"], "error": "x"},
             "收件人邮箱格式不正确：o ps@veltrin.test"),
            ("two at signs", {"recipients": ["a@b@veltrin.test"], "error": "x"},
             "收件人邮箱格式不正确：a@b@veltrin.test"),
            ("a number", {"recipients": [5], "error": "x"}, "收件人邮箱格式不正确：5"),
            ("no error text", {"recipients": ["ops@veltrin.test"]}, "缺少错误信息"),
        ]
        for name, body, error in cases:
            with self.subTest(name):
                self.assert_refused(self.signed("POST", notify, token, device, body), 400, error)
        self.assertEqual(len(self.control("GET", "/__dev/mail")), 2)
        self.assertEqual(self.signed("POST", notify, token, device,
                                     {"recipients": six[:5], "error": "x"}).status, 200)

    def test_the_webhook_receiver_takes_the_pages_json_over_https(self):
        webhook = self.dev.addresses["webhook"]
        self.assertRegex(webhook, r"^https://127\.0\.0\.1:\d+$")
        address = urllib.parse.urlsplit(webhook)
        trusted = ssl.create_default_context(cafile=self.dev.addresses["caFile"])

        def call(method, path, body=None, headers=None):
            connection = http.client.HTTPSConnection(address.hostname, address.port,
                                                     timeout=PATIENCE, context=trusted)
            self.addCleanup(connection.close)
            connection.request(method, path, body=body, headers=headers or {})
            reply = connection.getresponse()
            return Answer(reply.status, {k.lower(): v for k, v in reply.getheaders()},
                          reply.read())

        preflight = call("OPTIONS", "/hooks/backup?k=1", headers={
            "Origin": PAGE_ORIGIN, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type,x-hook-secret"})
        self.assertEqual(preflight.status, 204)
        self.assertEqual(preflight.headers["access-control-allow-origin"], PAGE_ORIGIN)
        self.assertIn("POST", preflight.headers["access-control-allow-methods"])
        self.assertEqual(preflight.headers["access-control-allow-headers"],
                         "content-type,x-hook-secret")
        report = json.dumps({"type": "backup_failure", "error": "上传失败", "taskId": "t-1",
                             "timestamp": "2024-05-01T08:00:00+08:00"}, ensure_ascii=False)
        posted = call("POST", "/hooks/backup?k=1", report.encode(), {
            "Origin": PAGE_ORIGIN, "Content-Type": "application/json", "X-Hook-Secret": "s1"})
        self.assertEqual(posted.status, 200)
        self.assertEqual(posted.headers["access-control-allow-origin"], PAGE_ORIGIN)
        self.assertEqual(posted.json(), {"received": True})
        stranger = call("PUT", "/other", b"{}", {"Origin": "https://evil.test"})
        self.assertEqual(stranger.status, 200)
        self.assertNotIn("access-control-allow-origin", stranger.headers)

        seen = self.control("GET", "/__dev/webhooks")
        self.assertEqual([(r["method"], r["path"], r["target"]) for r in seen], [
            ("OPTIONS", "/hooks/backup", "/hooks/backup?k=1"),
            ("POST", "/hooks/backup", "/hooks/backup?k=1"), ("PUT", "/other", "/other")])
        self.assertEqual(seen[1]["body"], report)
        self.assertEqual((seen[1]["headers"]["x-hook-secret"], seen[1]["headers"]["origin"]),
                         ("s1", PAGE_ORIGIN))
        with self.assertRaises(ssl.SSLError):
            connection = http.client.HTTPSConnection(
                address.hostname, address.port, timeout=PATIENCE,
                context=ssl.create_default_context())
            self.addCleanup(connection.close)
            connection.request("POST", "/hooks/backup", b"{}")

    def test_storage_credentials_follow_the_write_switches_and_lifetime(self):
        device = Device()
        token = self.login(device)["token"]

        def credentials():
            answer = self.signed("POST", "/api/oss/sts", token, device)
            self.assertEqual(answer.status, 200, answer.body)
            return answer.data

        for reason in ("quota_baseline_pending", "quota_cutover_pending",
                       "quota_verification_failed", "storage_full", "maintenance"):
            with self.subTest(reason):
                self.control("POST", "/__dev/backend/switches", {"writeBlockReason": reason})
                data = credentials()
                self.assertEqual((data["canWrite"], data["writeBlockReason"]), (False, reason))
        self.control("POST", "/__dev/backend/switches", {"writeBlockReason": ""})
        data = credentials()
        self.assertEqual((data["canWrite"], data["writeBlockReason"]), (True, ""))
        self.control("POST", "/__dev/accounts", {"phone": PHONE, "storageLimit": 0})
        data = credentials()
        self.assertEqual((data["canWrite"], data["writeBlockReason"]), (False, "storage_full"))

        def lifetime():
            expires = datetime.datetime.fromisoformat(credentials()["expiration"])
            return expires - datetime.datetime.now(datetime.timezone.utc)

        self.assertGreater(lifetime(), datetime.timedelta(minutes=50))
        self.control("POST", "/__dev/backend/switches", {"stsLifetimeSeconds": 3})
        self.assertLess(lifetime(), datetime.timedelta(minutes=1))
        self.control("POST", "/__dev/backend/switches", {"stsLifetimeSeconds": 0})
        self.assertGreater(lifetime(), datetime.timedelta(minutes=50))

    def test_per_endpoint_switches_drop_and_stall_only_their_requests(self):
        device = Device()
        token = self.login(device)["token"]
        switches = "/__dev/backend/switches"
        self.control("POST", switches, {"dropRequests": [
            {"method": "delete", "path": "/api/backup/*", "times": 1}]})
        self.assertEqual(self.signed("GET", "/api/backup/list", token, device).status, 200)
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            self.signed("DELETE", "/api/backup/1", token, device)
        self.assertEqual(self.control("GET", "/__dev/requests")[-1]["status"], 0)
        self.assert_refused(self.signed("DELETE", "/api/backup/1", token, device), 403)

        self.control("POST", switches, {"stallRequests": [
            {"method": "POST", "path": "/api/oss/sts", "seconds": 600}]})
        answers = []
        stalled = threading.Thread(target=lambda: answers.append(
            self.signed("POST", "/api/oss/sts", token, device)))
        stalled.start()
        self.wait_until_stalled(1)
        self.assertEqual(self.signed("GET", "/api/user/profile", token, device).status, 200)
        self.assertEqual(answers, [])
        self.control("POST", switches, {"stallRequests": []})
        stalled.join(PATIENCE)
        self.assertEqual([a.status for a in answers], [200])
        self.assertEqual(self.control("GET", switches)["stalled"], 0)

        self.control("POST", switches, {"failRequests": [
            {"method": "POST", "path": REGISTER, "status": 503, "error": "服务维护中"}]})
        item = {"fileName": "a", "ossKey": "users/1/a/", "checksumSha256": "t"}
        for _ in range(2):
            self.assert_refused(self.register(token, device, item), 503, "服务维护中")
        self.control("POST", switches, {"failRequests": []})
        self.assertEqual(self.register(token, device, item).status, 200)

    def test_switches_refuse_drop_and_stall_api_requests_but_not_control_routes(self):
        device = Device()
        self.control("POST", "/__dev/backend/switches", {"loginChallenge": False})
        login = self.login(device)
        self.assertEqual(set(login), {"token"})
        token = login["token"]

        self.control("POST", "/__dev/backend/switches", {"next401": 2})
        self.assert_refused(self.signed("GET", "/api/user/profile", token, device), 401, "未登录")
        self.assertEqual(self.send("OPTIONS", "/api/user/profile",
                                   headers={"Origin": PAGE_ORIGIN}).status, 204)
        self.assert_refused(self.send("POST", "/api/auth/sms-send", {"phone": PHONE}), 401)
        self.assertEqual(self.signed("GET", "/api/user/profile", token, device).status, 200)

        self.control("POST", "/__dev/backend/switches", {"unreachable": True})
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            self.signed("GET", "/api/user/profile", token, device)
        self.assertEqual(self.control("GET", "/__dev/requests")[-1]["status"], 0)
        self.control("POST", "/__dev/backend/switches", {"unreachable": False})
        self.assertEqual(self.signed("GET", "/api/user/profile", token, device).status, 200)

        self.control("POST", "/__dev/backend/switches", {"stallSeconds": 600})
        answers = []
        stalled = threading.Thread(target=lambda: answers.append(
            self.signed("GET", "/api/user/profile", token, device)))
        stalled.start()
        self.wait_until_stalled(1)
        self.assertEqual(answers, [])
        self.assertEqual(self.control("POST", "/__dev/backend/switches", {"stallSeconds": 0}), {
            "next401": 0, "recoverRefused": False, "unreachable": False, "stallSeconds": 0,
            "loginChallenge": False, "failRequests": [], "dropRequests": [], "stallRequests": [],
            "writeBlockReason": "", "stsLifetimeSeconds": 0, "deviceListMissing": False,
            "phoneChangeRefused": False, "offlineAfterSeconds": 300})
        stalled.join(PATIENCE)
        self.assertEqual([a.status for a in answers], [200])

        failure = {"method": "PUT", "path": "/api/user/wrapped-key", "status": 500,
                   "error": "托管服务暂不可用", "times": 1}
        self.control("POST", "/__dev/backend/switches", {"failRequests": [failure]})
        escrow = {"wrappedMasterKey": "w", "masterKey": "m"}
        self.assertEqual(self.signed("GET", "/api/user/wrapped-key", token, device).status, 200)
        self.assert_refused(self.signed("PUT", "/api/user/wrapped-key", token, device, escrow),
                            500, "托管服务暂不可用")
        self.assertEqual(self.signed("PUT", "/api/user/wrapped-key", token, device, escrow).status,
                         200)

        for bad in ({"next401": -1}, {"unreachable": "yes"}, {"nextFour01": 1},
                    {"failRequests": [{"method": "GET"}]},
                    {"stallRequests": [{"method": "GET", "path": "/api/user/profile"}]},
                    {"dropRequests": [{"method": "GET", "path": "/x", "times": 0}]},
                    {"writeBlockReason": False}, {"stsLifetimeSeconds": 10 ** 9},
                    {"deviceListMissing": 1}, {"offlineAfterSeconds": 10 ** 9}):
            with self.subTest(bad):
                self.assert_refused(self.send("POST", "/__dev/backend/switches", bad), 400)

    def test_the_captcha_script_follows_its_mode(self):
        addresses = self.dev.addresses
        captcha = addresses["captcha"]
        self.assertRegex(captcha, r"^http://127\.0\.0\.1:\d+$")
        self.assertEqual(addresses["env"]["VELTRIN_TEST_CAPTCHA_ORIGIN"], captcha)
        self.assertEqual(addresses["env"]["VELTRIN_TEST_BACKEND_ORIGIN"], self.backend)

        def script():
            return self.send("GET", CAPTCHA_PATH, headers={"Origin": PAGE_ORIGIN}, origin=captcha)

        solving = script()
        self.assertEqual(solving.status, 200)
        self.assertTrue(solving.headers["content-type"].startswith("application/javascript"))
        self.assertIn("no-store", solving.headers["cache-control"])
        self.assertEqual(solving.headers["access-control-allow-origin"], PAGE_ORIGIN)
        text = solving.body.decode()
        for needle in ("window.initAliyunCaptcha", "getInstance", "captchaVerifyCallback",
                       "拖动滑块完成验证", "完成验证", "certifyId", "position:fixed"):
            self.assertIn(needle, text)

        self.assertEqual(self.control("POST", "/__dev/captcha", {"mode": "silent"}),
                         {"mode": "silent"})
        silent = script()
        self.assertEqual(silent.status, 200)
        self.assertNotIn("initAliyunCaptcha", silent.body.decode())
        self.control("POST", "/__dev/captcha", {"mode": "missing"})
        self.assertEqual(script().status, 404)
        self.assert_refused(self.send("POST", "/__dev/captcha", {"mode": "broken"}), 400)
        self.assertEqual(self.send("GET", "/other.js", origin=captcha).status, 404)


if __name__ == "__main__":
    unittest.main()
