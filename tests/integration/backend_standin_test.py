"""The backup service stand-in of veltrin-dev as the page uses it: the page's origin and
preflights, device proofs on every request of a device session, login, registration, the second
factor, the key escrow, backup records, heartbeats, the test switches and the captcha script."""

import base64
import http.client
import json
import os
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
CAPTCHA_PATH = "/sd/smartCaptcha/0.0.4/index.js"
STALE_CHALLENGE = "二次验证已失效，请重新验证"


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
        self.assertIsNone(listed.data["retention"])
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
                "checksumSha256": "00" * 32, "retention": {"installationId": "i", "group": "g"}}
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
        deadline = time.monotonic() + PATIENCE
        while self.control("GET", "/__dev/backend/switches")["stalled"] != 1:
            self.assertLess(time.monotonic(), deadline, "the request never arrived")
            time.sleep(0.05)
        self.assertEqual(answers, [])
        self.assertEqual(self.control("POST", "/__dev/backend/switches", {"stallSeconds": 0}), {
            "next401": 0, "recoverRefused": False, "unreachable": False, "stallSeconds": 0,
            "loginChallenge": False, "failRequests": []})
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
                    {"failRequests": [{"method": "GET"}]}):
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
