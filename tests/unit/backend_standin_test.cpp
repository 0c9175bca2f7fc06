/*
 * Runs the development backend in process on a loopback port and checks its session tokens,
 * request signatures, login, upload quota and injected faults. The first tests call the token and
 * signature checks directly, with the current time passed in, so windows and expiry can be tried
 * without waiting. The later ones go over HTTP through a fixture: a generated device key logs in,
 * its token and a newly signed proof accompany the requests, and an in-memory storage records what
 * the backend asked of it. A nonce is good for one request, so signed headers are built anew for
 * each call unless a replay is wanted.
 */
#include "backend/backend_standin.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/backup_client_signature.h"
#include "backend/device_proof.h"
#include "backend/session_token.h"
#include "crypto/digest.h"
#include "test_support.h"
#include "util/encoding.h"
#include "util/json.h"

namespace veltrin::dev {
namespace {

using testing::TempDir;
using Clock = std::chrono::system_clock;

const std::string kSecret = "test-secret";
const std::string kPhone = "13800138000";
const std::string kCode = "246810";
const std::string kUploadPath = "/api/oss/upload";
// The other accepted nonce form beside 32 lower-case hex digits; client signatures use it by
// default, device proofs when a case asks for it.
const std::string kUuidNonce = "3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8b9c";

// Standard base64 turned into the URL-safe alphabet with its padding dropped, so hand-made token
// pieces have the same outer form as issued ones and are not refused for their encoding alone.
std::string base64url(std::string_view text) {
  std::string out = base64_encode(as_bytes(text));
  std::erase(out, '=');
  std::ranges::replace(out, '+', '-');
  std::ranges::replace(out, '/', '_');
  return out;
}

// Decimal milliseconds since the epoch, the form in which timestamps are both signed and sent.
std::string millis(Clock::time_point when) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
}

// A device identity as the client holds it.
class DeviceKey {
 public:
  DeviceKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    // Stays null if key generation fails; the expectation below reports that but does not stop the
    // constructor, so key_ is then left empty.
    EVP_PKEY* raw = nullptr;
    EXPECT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                EVP_PKEY_keygen(ctx.get(), &raw) == 1);
    key_.reset(raw);
  }

  // A raw Ed25519 public key is 32 bytes. The size argument goes in as the buffer's capacity and
  // comes back as the length written.
  std::vector<std::uint8_t> public_key() const {
    std::vector<std::uint8_t> bytes(32);
    std::size_t size = bytes.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), bytes.data(), &size), 1);
    return bytes;
  }
  std::string public_key_text() const { return base64_encode(public_key()); }
  // The hash is taken over the raw 32 key bytes, not over their base64 text; login refuses an id
  // that does not belong to the key sent with it.
  std::string installation_id() const { return sha256_hex(public_key()); }

  // Ed25519 hashes internally, so no digest is named, and OpenSSL takes the whole message in one
  // EVP_DigestSign call rather than in updates. The signature is 64 bytes, returned as base64.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> signature(64);
    std::size_t size = signature.size();
    EXPECT_TRUE(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
                EVP_DigestSign(ctx.get(), signature.data(), &size, as_bytes(message).data(),
                               message.size()) == 1);
    return base64_encode(signature);
  }

  // Signs method, path, token, timestamp and nonce together and returns the timestamp and nonce
  // exactly as signed. Tests spoil a proof by replacing one field afterwards, or by signing a
  // value that differs from the one later checked.
  DeviceProof proof(std::string_view path, std::string_view token, Clock::time_point when,
                    std::string nonce = "0123456789abcdef0123456789abcdef",
                    std::string_view method = "POST") const {
    const std::string timestamp = millis(when);
    return {timestamp, nonce, sign(device_request_text(method, path, token, timestamp, nonce))};
  }

  // Unlike a device proof, this one carries its own public key and also covers the body. The
  // method signed is fixed to POST, so a check against another method would not match.
  BackupClientSignature client_signature(std::string_view path, std::string_view token,
                                         std::string_view body, Clock::time_point when,
                                         std::string nonce = kUuidNonce) const {
    const std::string time = millis(when);
    return {public_key_text(), time, nonce,
            sign(backup_client_text("POST", path, token, time, nonce, body))};
  }

 private:
  // An empty deleter type, so the owning pointer needs no function pointer passed at construction,
  // unlike the short-lived contexts above.
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// Only the storage service's in-process side, which is all the backup service uses.
class FakeStorage final : public StorageStandIn {
 public:
  int port() const override { return 0; }
  void stop() override {}
  // Keyed by access key id, so registering an id again replaces its entry; that is how the STS
  // test sees the expiry change.
  void add_credentials(TemporaryCredentials credentials) override {
    credentials_[credentials.access_key_id] = credentials;
  }
  // The hook runs before anything is recorded, so a test that blocks in it holds the upload in its
  // opening state.
  std::expected<std::string, std::string> initiate_multipart(const std::string& key) override {
    // Calling an empty std::function throws, and most tests set no hook.
    if (on_initiate) on_initiate();
    initiated.push_back(key);
    // The key is added first, so numbering starts at 1: the first upload is "upload-1", the second
    // "upload-2".
    return "upload-" + std::to_string(initiated.size());
  }
  // Records the parts by upload id and ignores the key; an entry here proves that the backend
  // passed the completion on.
  std::expected<void, std::string> complete_multipart(const std::string&,
                                                      const std::string& upload_id,
                                                      const std::vector<PartRef>& parts) override {
    completed[upload_id] = parts;
    return {};
  }
  std::expected<void, std::string> abort_multipart(const std::string&,
                                                   const std::string& upload_id) override {
    aborted.push_back(upload_id);
    return {};
  }
  // Builds a predictable URL from its arguments, ignoring the lifetime, so a test can compare the
  // whole text. The MD5 comes back as a header, letting the test see that it was handed through.
  PresignedPart presign_part(const std::string& key, const std::string& upload_id,
                             std::uint32_t part_number, const std::string& content_md5,
                             std::chrono::seconds) override {
    return {"https://storage.test/" + key + "?uploadId=" + upload_id +
                "&partNumber=" + std::to_string(part_number),
            {{"Content-MD5", content_md5}}};
  }
  std::vector<std::string> open_uploads() const override { return {}; }
  std::expected<void, std::string> put_object(const std::string&, const std::string&) override {
    return {};
  }
  std::optional<std::string> object(const std::string&) const override { return std::nullopt; }
  std::expected<void, std::string> set_faults(const Json&) override { return {}; }
  Json requests() const override { return Json::array(); }
  void clear_requests() override {}
  AnswerLatency& latency() override { return latency_; }

  const std::map<std::string, TemporaryCredentials>& credentials() const { return credentials_; }

  // Runs on the thread that opens the upload, and may block it.
  std::function<void()> on_initiate;
  // These records have no lock of their own; read them once the request that fills them has been
  // answered.
  std::vector<std::string> initiated;
  std::map<std::string, std::vector<PartRef>> completed;
  std::vector<std::string> aborted;

 private:
  std::map<std::string, TemporaryCredentials> credentials_;
  AnswerLatency latency_;
};

TEST(BackendStandInToken, CarriesTheClaimsUntilItExpires) {
  const auto now = Clock::now();
  // The expiry is cut to whole seconds because it is compared exactly with the one read back, and
  // a fraction could be lost in the token.
  const SessionClaims claims{"7", "3", true,
                             std::chrono::floor<std::chrono::seconds>(now + std::chrono::hours(1))};
  const std::string token = issue_session_token(claims, kSecret);

  auto read = verify_session_token(token, kSecret, now);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value. The same pattern recurs below.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->user_id, "7");
  EXPECT_EQ(read->device_id, "3");
  EXPECT_TRUE(read->device_proof);
  EXPECT_EQ(read->expires, claims.expires);
  // The client reads the payload as unpadded URL-safe base64 JSON.
  EXPECT_EQ(token.find('='), std::string::npos);
  // Expiry is exclusive: at the very instant named in the claims the token is already refused.
  EXPECT_FALSE(verify_session_token(token, kSecret, claims.expires));
}

TEST(BackendStandInToken, RefusesForgedOrDamagedTokens) {
  const auto now = Clock::now();
  const std::string token = issue_session_token(
      {"7", "3", false, std::chrono::floor<std::chrono::seconds>(now + std::chrono::hours(1))},
      kSecret);
  // The token is header.payload.signature, so the first and last dots enclose the payload, and the
  // cases below can swap one piece and keep the others.
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  const std::string header = token.substr(0, first);
  const std::string signature = token.substr(last + 1);
  // Turns deviceProof from false to true. Joined to the old signature it must be refused, or a
  // session could change its own claims.
  const std::string raised_payload =
      base64url(R"({"userId":"7","deviceId":"3","deviceProof":true,"exp":)" + millis(now) + "}");
  const std::string unsigned_header = base64url(R"({"alg":"none","typ":"JWT"})");

  // For "alg none", the substring from the first dot up to the last brings its leading dot and the
  // original payload; the final "." then leaves an empty signature. The "padded signature" case
  // adds one "=" to an otherwise valid token, so decoding has to be strict.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"other secret", issue_session_token({"7", "3", false, now + std::chrono::hours(1)}, "x")},
      {"payload changed", header + "." + raised_payload + "." + signature},
      {"alg none", unsigned_header + token.substr(first, last - first) + "."},
      {"no dots", "abc"},
      {"two pieces", header + "." + signature},
      {"padded signature", token + "="},
  };
  for (const auto& [name, forged] : cases) {
    EXPECT_FALSE(verify_session_token(forged, kSecret, now)) << name;
  }
}

TEST(BackendStandInDeviceProof, AcceptsOnlyAFreshSignatureOverThisRequest) {
  const DeviceKey device;
  const DeviceKey other_device;
  const auto now = Clock::now();
  const std::string token = "header.payload.signature";
  struct Case {
    std::string name;
    DeviceProof proof;
    int status;  // 0: accepted
  };
  // Timestamp, nonce and signed text are the same for both devices here, so the key is the only
  // thing that differs.
  DeviceProof bad_signature = device.proof(kUploadPath, token, now);
  bad_signature.signature = other_device.proof(kUploadPath, token, now).signature;
  // The replacement is itself a well-formed nonce, so the refusal has to come from the signature,
  // not from the check of the form.
  DeviceProof renamed_nonce = device.proof(kUploadPath, token, now);
  renamed_nonce.nonce = "ffffffffffffffffffffffffffffffff";
  // Four minutes old passes while six minutes off in either direction fails, so the limit lies
  // between them. The upper-case and short nonces are correctly signed, which leaves their form as
  // the reason for refusal. The huge timestamp has twenty digits and exceeds the largest unsigned
  // 64-bit value, 18446744073709551615, so parsing must fail rather than wrap round.
  const std::vector<Case> cases = {
      {"good", device.proof(kUploadPath, token, now), 0},
      {"near the window's edge", device.proof(kUploadPath, token, now - std::chrono::minutes(4)),
       0},
      {"other device's signature", bad_signature, 403},
      {"nonce not the one signed", renamed_nonce, 403},
      {"stale timestamp", device.proof(kUploadPath, token, now - std::chrono::minutes(6)), 403},
      {"future timestamp", device.proof(kUploadPath, token, now + std::chrono::minutes(6)), 403},
      {"signed for another path", device.proof("/api/oss/sts", token, now), 403},
      {"signed for another token", device.proof(kUploadPath, "other.token.x", now), 403},
      {"upper-case nonce",
       device.proof(kUploadPath, token, now, "0123456789ABCDEF0123456789ABCDEF"), 403},
      {"short nonce", device.proof(kUploadPath, token, now, "0123456789abcdef"), 403},
      {"timestamp not a number", {"12a", "0123456789abcdef0123456789abcdef", "AAAA"}, 403},
      {"huge timestamp", {"99999999999999999999", "0123456789abcdef0123456789abcdef", "AAAA"}, 403},
      {"the page's UUID nonce", device.proof(kUploadPath, token, now, kUuidNonce), 0},
      {"upper-case UUID nonce",
       device.proof(kUploadPath, token, now, "3F2B8C1E-9A4D-4E7B-8C2A-1D5E6F7A8B9C"), 403},
      {"UUID without its dashes",
       device.proof(kUploadPath, token, now, "3f2b8c1e9a4d4e7b8c2a1d5e6f7a8b9c00000"), 403},
      {"signed for another method",
       device.proof(kUploadPath, token, now, "0123456789abcdef0123456789abcdef", "GET"), 403},
  };
  for (const auto& c : cases) {
    auto checked =
        check_device_proof(c.proof, "POST", kUploadPath, token, device.public_key(), now);
    if (c.status == 0) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().error;
    } else {
      // Fatal, because the next line reads error(), which an accepted result does not have.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().status, c.status) << c.name;
    }
  }
}

// A signature found good ahead of the lock answers only for the very key, text and signature.
TEST(BackendStandInDeviceProof, ASignatureVerifiedAheadAnswersOnlyForItsOwnRequest) {
  const DeviceKey device;
  const DeviceKey other_device;
  const auto now = Clock::now();
  const std::string token = "header.payload.signature";
  const DeviceProof proof = device.proof(kUploadPath, token, now);
  // Differs from the good proof in its signature alone, so a remembered result that ignored the
  // signature would wrongly accept it.
  DeviceProof forged = device.proof(kUploadPath, token, now);
  forged.signature = other_device.proof(kUploadPath, token, now).signature;
  {
    // Lives for this inner block only, so the two checks after the block show that the answers are
    // the same without it.
    VerifiedAhead ahead;
    EXPECT_TRUE(check_device_proof(proof, "POST", kUploadPath, token, device.public_key(), now));
    EXPECT_FALSE(check_device_proof(forged, "POST", kUploadPath, token, device.public_key(), now));
    // One good and one failed check come before this call. Afterwards the good one may be answered
    // from what was found, but the failed one must stay refused.
    ahead.record_until_here();
    EXPECT_TRUE(check_device_proof(proof, "POST", kUploadPath, token, device.public_key(), now));
    EXPECT_FALSE(check_device_proof(forged, "POST", kUploadPath, token, device.public_key(), now));
    // This check and the two after it reuse the good proof and change one thing each: the key, the
    // path, then the token. None of them may profit from the signature already found good.
    EXPECT_FALSE(
        check_device_proof(proof, "POST", kUploadPath, token, other_device.public_key(), now));
    EXPECT_FALSE(
        check_device_proof(proof, "POST", "/api/oss/sts", token, device.public_key(), now));
    EXPECT_FALSE(
        check_device_proof(proof, "POST", kUploadPath, "other.token.x", device.public_key(), now));
  }
  EXPECT_TRUE(check_device_proof(proof, "POST", kUploadPath, token, device.public_key(), now));
  EXPECT_FALSE(check_device_proof(forged, "POST", kUploadPath, token, device.public_key(), now));
}

TEST(BackendStandInBackupClient, AcceptsOnlyAFreshSignatureOverThisRequestAndBody) {
  const DeviceKey device;
  const DeviceKey other_device;
  const auto now = Clock::now();
  const std::string path = "/api/device/heartbeat";
  const std::string token = "header.payload.signature";
  const std::string body = R"({"deviceName":"pc"})";
  // The signature stays the first device's while the key named is the second's, so the two no
  // longer belong together.
  BackupClientSignature other_key = device.client_signature(path, token, body, now);
  other_key.key = other_device.public_key_text();
  struct Case {
    std::string name;
    BackupClientSignature signed_by;
    std::string token;
    std::string body;
    bool accepted;
  };
  // The changed body gains one trailing space, which leaves its JSON meaning the same: the
  // signature covers the bytes sent, not the parsed value. Without a session the token is signed
  // as empty text and must be checked as empty text too.
  const std::vector<Case> cases = {
      {"good", device.client_signature(path, token, body, now), token, body, true},
      {"no session: the hash of the empty text", device.client_signature(path, "", body, now), "",
       body, true},
      {"native nonce form",
       device.client_signature(path, token, body, now, "0123456789abcdef0123456789abcdef"), token,
       body, true},
      {"body changed", device.client_signature(path, token, body, now), token, body + " ", false},
      {"other token", device.client_signature(path, token, body, now), "other.token.x", body,
       false},
      {"signed for another path", device.client_signature("/api/backup/register", token, body, now),
       token, body, false},
      {"key of another device", other_key, token, body, false},
      {"stale time", device.client_signature(path, token, body, now - std::chrono::minutes(6)),
       token, body, false},
      {"nonce of another form", device.client_signature(path, token, body, now, "nonce"), token,
       body, false},
  };
  for (const auto& c : cases) {
    auto checked = check_backup_client_signature(c.signed_by, "POST", path, c.token, c.body, now);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().status, 403) << c.name;
    }
  }
}

// Status 0 means that no response came at all, so it can never match an expected HTTP status.
struct Answer {
  int status = 0;
  Json body;
};

class BackendStandInServer : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Starts a backend, replacing a running one, on the same data directory and storage. Tests call
  // it again to change the configuration that SetUp used.
  void start(std::function<void(BackendConfig&)> adjust) {
    // The old instance must be gone before a new one opens the same data directory.
    backend_.reset();
    BackendConfig config;
    config.data_dir = dir_.path() / "backend";
    config.sms_code = kCode;
    config.token_secret = kSecret;
    // Small on purpose: the sizes in the quota tests below are chosen to land exactly on 1000 or
    // one byte over it.
    config.quota_bytes = 1000;
    // Applied last so that a test can override the defaults above; SetUp passes an empty function,
    // which is skipped.
    if (adjust) adjust(config);
    auto started = BackendStandIn::start(config, storage_);
    // A fatal failure leaves only this function. From SetUp, GoogleTest then skips the test body;
    // in a call from a test body, the test goes on.
    ASSERT_TRUE(started) << started.error();
    backend_ = std::move(*started);
    // The port is read from the backend just started, so the client has to be rebuilt with it.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", backend_->port());
  }

  Answer post(const std::string& path, const Json& body, httplib::Headers headers = {}) {
    auto res = client_->Post(path.c_str(), headers, dump_json(body), "application/json");
    if (!res) return {};
    auto parsed = parse_json(res->body);
    // A body that is not JSON is kept as a JSON string, which lets the fault test compare an HTML
    // page through the same type.
    return {res->status, parsed ? *parsed : Json(res->body)};
  }

  // A complete, valid login. The signature covers phone, installation id and timestamp, so a test
  // that changes one of these must sign again unless it wants a refusal.
  Json login_body(const DeviceKey& device) {
    const std::string timestamp = millis(Clock::now());
    return Json{{"phone", kPhone},
                {"code", kCode},
                {"installationId", device.installation_id()},
                {"devicePublicKey", device.public_key_text()},
                {"deviceTimestamp", timestamp},
                {"deviceSignature",
                 device.sign(device_login_text(kPhone, device.installation_id(), timestamp))}};
  }

  // Requests the code before verifying it, for the phone in the given body, so logins with another
  // number work too. Spoiled bodies still need a valid phone, since the first step is expected to
  // succeed.
  Answer login(const Json& body) {
    EXPECT_EQ(post("/api/auth/sms-send", {{"phone", body["phone"]}, {"purpose", "login"}}).status,
              200);
    return post("/api/auth/sms-verify", body);
  }

  std::string login_token(const DeviceKey& device) {
    auto answer = login(login_body(device));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body["data"]["token"].get<std::string>();
  }

  static httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  // Draws a new nonce on each call, so the result serves one request. Path and method must be
  // those of the request itself, because both are signed.
  static httplib::Headers signed_headers(const std::string& token, const DeviceKey& device,
                                         const std::string& path,
                                         std::string_view method = "POST") {
    const DeviceProof proof = device.proof(path, token, Clock::now(), next_nonce(), method);
    return {{"Authorization", "Bearer " + token},
            {"x-device-timestamp", proof.timestamp},
            {"x-device-nonce", proof.nonce},
            {"x-device-signature", proof.signature}};
  }

  Answer upload(const std::string& token, const Json& body, const DeviceKey& device) {
    return post(kUploadPath, body, signed_headers(token, device, kUploadPath));
  }

  // The key is the same for every call; the sizes alone matter to the quota tests.
  static Json init_body(std::uint64_t max_bytes) {
    return Json{{"action", "init"}, {"key", "users/1/a.bin"}, {"maxBytes", max_bytes}};
  }

  // Pads a counter with zeros to 32 digits, so 7 becomes 31 zeros and a 7, which is valid
  // lower-case hex. The counter is shared by all tests in the process and has no lock, so two
  // threads must not draw at once.
  static std::string next_nonce() {
    static int counter = 0;
    std::string digits = std::to_string(++counter);
    return std::string(32 - digits.size(), '0') + digits;
  }

  // Members are destroyed in reverse order: the client first, then the backend, and only then the
  // storage it uses and the directory it was given.
  TempDir dir_;
  FakeStorage storage_;
  std::unique_ptr<BackendStandIn> backend_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(BackendStandInServer, LoginBindsTheSessionToAVerifiedDevice) {
  const DeviceKey device;
  auto answer = login(login_body(device));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["success"], true);
  auto claims =
      verify_session_token(answer.body["data"]["token"].get<std::string>(), kSecret, Clock::now());
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_TRUE(claims->device_proof);
  EXPECT_FALSE(claims->device_id.empty());

  // The same phone without a device identity: the same account, no proof demanded.
  auto plain = login(Json{{"phone", kPhone}, {"code", kCode}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto plain_claims =
      verify_session_token(plain.body["data"]["token"].get<std::string>(), kSecret, Clock::now());
  ASSERT_TRUE(plain_claims);
  EXPECT_EQ(plain_claims->user_id, claims->user_id);
  EXPECT_FALSE(plain_claims->device_proof);
  EXPECT_EQ(plain_claims->device_id, "");
}

TEST_F(BackendStandInServer, LoginRefusesBadCodesAndIdentities) {
  const DeviceKey device;
  const DeviceKey other;
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    int status;
  };
  // In these cases a wrong code, a mismatched id or a missing field gives 400, while a complete
  // identity whose signature does not verify gives 403.
  const std::vector<Case> cases = {
      {"wrong code", [](Json& b) { b["code"] = "000000"; }, 400},
      {"installation id of another key",
       [&](Json& b) { b["installationId"] = other.installation_id(); }, 400},
      {"signature by another key",
       [&](Json& b) {
         // The timestamp is taken from the body, so the signed text is the right one and only the
         // key is wrong.
         b["deviceSignature"] = other.sign(device_login_text(
             kPhone, device.installation_id(), b["deviceTimestamp"].get<std::string>()));
       },
       403},
      {"signed for another phone",
       [&](Json& b) {
         b["deviceSignature"] = device.sign(device_login_text(
             "13900139000", device.installation_id(), b["deviceTimestamp"].get<std::string>()));
       },
       403},
      {"identity without its signature", [](Json& b) { b.erase("deviceSignature"); }, 400},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's change does not carry over into the next.
    Json body = login_body(device);
    c.change(body);
    auto answer = login(body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.body["success"], false) << c.name;
    EXPECT_TRUE(answer.body["error"].is_string()) << c.name;
  }
}

TEST_F(BackendStandInServer, StsNeedsATokenAndRegistersTheCredentials) {
  auto refused = post("/api/oss/sts", Json::object());
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, (Json{{"success", false}, {"error", "未登录"}}));
  EXPECT_EQ(post("/api/oss/sts", Json::object(), bearer("a.b.c")).status, 401);

  const DeviceKey device;
  const std::string token = login_token(device);
  // The token is good but comes from a device session without a proof, hence 403 and not the 401
  // given for a missing or unreadable token.
  EXPECT_EQ(post("/api/oss/sts", Json::object(), bearer(token)).status, 403);
  auto answer = post("/api/oss/sts", Json::object(), signed_headers(token, device, "/api/oss/sts"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json& data = answer.body["data"];
  auto claims = verify_session_token(token, kSecret, Clock::now());
  EXPECT_EQ(data["prefix"], "users/" + claims->user_id + "/");
  EXPECT_EQ(data["canWrite"], true);
  EXPECT_EQ(data["uploadProtocol"], "multipart-quota-v1");
  const auto& given = storage_.credentials();
  auto found = given.find(data["accessKeyId"].get<std::string>());
  ASSERT_NE(found, given.end());
  EXPECT_EQ(found->second.access_key_secret, data["accessKeySecret"]);
  EXPECT_EQ(found->second.security_token, data["securityToken"]);
  // A lower bound, because the clock moves on between the issue of the credentials and this check.
  EXPECT_GT(found->second.expires, Clock::now() + std::chrono::minutes(59));

  ASSERT_EQ(post("/__dev/sts/expire", Json::object()).status, 200);
  // The storage is read again after the expiry call. The iterator is still usable, since std::map
  // keeps iterators valid when entries are added or overwritten.
  EXPECT_LT(storage_.credentials().at(found->first).expires, Clock::now());
}

TEST_F(BackendStandInServer, UploadsOfADeviceSessionNeedAFreshDeviceProof) {
  const DeviceKey device;
  const std::string token = login_token(device);

  // 403, never 401: a signing fault must not look like an ended session.
  auto bare = post(kUploadPath, init_body(10), bearer(token));
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(bare.body["success"], false);

  const DeviceProof proof = device.proof(kUploadPath, token, Clock::now(), next_nonce());
  // Written out by hand, because the replay below needs exactly the same headers twice and the
  // fixture's helper would draw a new nonce. The local name hides that helper within this test.
  const httplib::Headers signed_headers = {{"Authorization", "Bearer " + token},
                                           {"x-device-timestamp", proof.timestamp},
                                           {"x-device-nonce", proof.nonce},
                                           {"x-device-signature", proof.signature}};
  auto accepted = post(kUploadPath, init_body(10), signed_headers);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.body["data"]["uploadId"], "upload-1");

  // The proof is still fresh and correctly signed, so the remembered nonce is the one reason to
  // refuse it.
  auto replayed = post(kUploadPath, init_body(10), signed_headers);
  EXPECT_EQ(replayed.status, 403);
  EXPECT_EQ(replayed.body["error"], "device nonce reused");

  // Uses a new nonce so that the refusal comes from the path and not from a reuse.
  const DeviceProof elsewhere = device.proof("/api/oss/sts", token, Clock::now(), next_nonce());
  auto wrong_path = post(kUploadPath, init_body(10),
                         {{"Authorization", "Bearer " + token},
                          {"x-device-timestamp", elsewhere.timestamp},
                          {"x-device-nonce", elsewhere.nonce},
                          {"x-device-signature", elsewhere.signature}});
  EXPECT_EQ(wrong_path.status, 403);
  // Of the four attempts, only the accepted one may have reached the storage.
  EXPECT_EQ(storage_.initiated.size(), 1u);
}

TEST_F(BackendStandInServer, SessionsWithoutDeviceProofUploadWithTheTokenAlone) {
  // The login still sends a full device identity; it is the setting that makes the token claim no
  // device proof.
  start([](BackendConfig& config) { config.device_proof = false; });
  const DeviceKey device;
  const std::string token = login_token(device);
  EXPECT_FALSE(verify_session_token(token, kSecret, Clock::now())->device_proof);
  EXPECT_EQ(post(kUploadPath, init_body(10), bearer(token)).status, 200);
}

TEST_F(BackendStandInServer, QuotaCountsOpenReservationsAndCompletedUploads) {
  const DeviceKey device;
  const std::string token = login_token(device);
  auto first = upload(token, init_body(600), device);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string first_id = first.body["data"]["uploadId"].get<std::string>();

  // 600 reserved plus 401 makes 1001, one byte over the quota of 1000.
  auto over = upload(token, init_body(401), device);
  EXPECT_EQ(over.status, 403);
  EXPECT_EQ(over.body["success"], false);

  const Json abort = {{"action", "abort"}, {"key", "users/1/a.bin"}, {"uploadId", first_id}};
  ASSERT_EQ(upload(token, abort, device).status, 200);
  EXPECT_EQ(storage_.aborted, std::vector<std::string>{first_id});

  // Fits only if the abort gave back the 600; otherwise the total would be 1300.
  auto second = upload(token, init_body(700), device);
  ASSERT_EQ(second.status, 200) << second.body;
  const Json complete = {{"action", "complete"},
                         {"key", "users/1/a.bin"},
                         {"parts", Json::array({{{"etag", "\"e1\""}, {"partNumber", 1}}})},
                         {"uploadId", second.body["data"]["uploadId"]}};
  ASSERT_EQ(upload(token, complete, device).status, 200);
  // The completed upload still counts its 700: adding 301 gives 1001 and is refused, while 300
  // gives exactly 1000, which is allowed.
  EXPECT_EQ(upload(token, init_body(301), device).status, 403);
  EXPECT_EQ(upload(token, init_body(300), device).status, 200);
}

// The storage's work runs without the service's lock, so other requests are answered meanwhile;
// the bytes of an upload still opening count against the quota all the same.
TEST_F(BackendStandInServer, AnUploadStillOpeningHoldsItsShareOfTheQuota) {
  const DeviceKey device;
  const std::string token = login_token(device);
  std::promise<void> entered;
  std::promise<void> release;
  // The flag lives in the stored function, so the first opening blocks and later ones return
  // before touching the promises. That matters because the hook stays set for the uploads at the
  // end of the test.
  storage_.on_initiate = [&, once = true]() mutable {
    if (!std::exchange(once, false)) return;
    entered.set_value();
    release.get_future().wait();
  };
  std::jthread opening([&] { EXPECT_EQ(upload(token, init_body(600), device).status, 200); });
  // Returns once the first upload is inside the storage call. By then the other thread has drawn
  // its nonce, so this thread may safely draw the next one.
  entered.get_future().wait();

  // The fixture's client is still waiting for its own answer, so the second request needs a
  // separate connection.
  httplib::Client other("127.0.0.1", backend_->port());
  auto over = other.Post(kUploadPath, signed_headers(token, device, kUploadPath),
                         dump_json(init_body(401)), "application/json");
  ASSERT_TRUE(over);
  // The 600 still being opened plus 401 makes 1001, so the reservation must be made before the
  // storage is called.
  EXPECT_EQ(over->status, 403);
  release.set_value();
  // The fixture's client is used again below, so its pending request has to end first.
  opening.join();
  // 600 and 400 fill the quota exactly and one more byte is refused, which shows that the opened
  // upload is counted once, neither lost nor doubled.
  EXPECT_EQ(upload(token, init_body(400), device).status, 200);
  EXPECT_EQ(upload(token, init_body(1), device).status, 403);
}

TEST_F(BackendStandInServer, PartsAreAuthorisedForTheOwnerAndFaultsReplaceTheWork) {
  const DeviceKey device;
  const std::string token = login_token(device);
  auto init = upload(token, init_body(100), device);
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string upload_id = init.body["data"]["uploadId"].get<std::string>();
  const std::string md5 = "1B2M2Y8AsgTpgAmY7PhCfg==";
  const Json part = {{"action", "part"}, {"bytes", 0},      {"key", "users/1/a.bin"},
                     {"md5", md5},       {"partNumber", 2}, {"uploadId", upload_id}};
  auto authorised = upload(token, part, device);
  ASSERT_EQ(authorised.status, 200) << authorised.body;
  EXPECT_EQ(authorised.body["data"]["url"],
            "https://storage.test/users/1/a.bin?uploadId=" + upload_id + "&partNumber=2");
  EXPECT_EQ(authorised.body["data"]["headers"], (Json{{"Content-MD5", md5}}));

  // Another account cannot touch the upload.
  const DeviceKey stranger;
  Json stranger_login = login_body(stranger);
  stranger_login["phone"] = "13900139000";
  // The signature covers the phone, so changing the number means signing again.
  stranger_login["deviceSignature"] =
      stranger.sign(device_login_text("13900139000", stranger.installation_id(),
                                      stranger_login["deviceTimestamp"].get<std::string>()));
  auto other = login(stranger_login);
  ASSERT_EQ(other.status, 200) << other.body;
  // The stranger's token and proof are both valid for this request; what is refused is touching an
  // upload of another account.
  EXPECT_EQ(upload(other.body["data"]["token"].get<std::string>(), part, stranger).status, 403);

  // A fault for one object's uploads, named whole or by its end, leaves the others alone.
  for (auto [key, refused] : {std::pair{"users/1/other.bin", false},
                              {"users/1/a.bin", true},
                              {"*/other.bin", false},
                              {"*/a.bin", true}}) {
    const Json keyed = Json::array({{{"action", "part"}, {"status", 503}, {"key", key}}});
    // Each post replaces the previous list: the third case answers 200 although the second had set
    // a fault for this very key.
    ASSERT_EQ(post("/__dev/backend/faults", keyed).status, 200);
    EXPECT_EQ(upload(token, part, device).status, refused ? 503 : 200) << key;
  }
  ASSERT_EQ(post("/__dev/backend/faults", Json::array()).status, 200);

  // Without a "key" the fault is not tied to one object. It also replaces the body and content
  // type, as a failing proxy might.
  const Json faults = Json::array({{{"action", "complete"},
                                    {"status", 502},
                                    {"body", "<html>bad gateway</html>"},
                                    {"contentType", "text/html"}}});
  ASSERT_EQ(post("/__dev/backend/faults", faults).status, 200);
  const Json complete = {{"action", "complete"},
                         {"key", "users/1/a.bin"},
                         {"parts", Json::array({{{"etag", "e2"}, {"partNumber", 2}}})},
                         {"uploadId", upload_id}};
  auto faulty = upload(token, complete, device);
  EXPECT_EQ(faulty.status, 502);
  EXPECT_EQ(faulty.body, "<html>bad gateway</html>");
  // The fault is answered in place of the work, so the storage never saw the completion.
  EXPECT_TRUE(storage_.completed.empty());

  // The same request now succeeds without the list being cleared, so this fault was used up by one
  // answer.
  ASSERT_EQ(upload(token, complete, device).status, 200);
  ASSERT_EQ(storage_.completed.at(upload_id).size(), 1u);
  EXPECT_EQ(storage_.completed.at(upload_id)[0].part_number, 2u);
  EXPECT_EQ(storage_.completed.at(upload_id)[0].etag, "e2");

  auto recorded = client_->Get("/__dev/requests");
  ASSERT_TRUE(recorded);
  auto list = parse_json(recorded->body);
  ASSERT_TRUE(list);
  // The last entry is the completion and not the request that fetched the list.
  const Json& last = (*list)["data"].back();
  EXPECT_EQ(last["path"], kUploadPath);
  EXPECT_EQ(last["status"], 200);
  EXPECT_EQ(last["headers"]["authorization"], "Bearer " + token);
  // Bodies are recorded as base64, which allows a comparison of the exact bytes sent.
  auto body = base64_decode(last["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), dump_json(complete));
}

// A deleted backup gives back the space of its completed uploads: all below a key ending in "/",
// else the one object; open uploads keep their reservations.
TEST_F(BackendStandInServer, DeletingABackupReleasesTheSpaceOfItsCompletedUploads) {
  const DeviceKey device;
  auto login_answer = login(login_body(device));
  ASSERT_EQ(login_answer.status, 200) << login_answer.body;
  const std::string token = login_answer.body["data"]["token"].get<std::string>();
  // Deleting a backup needs this second token from the login answer, which is why login_token is
  // not used here.
  const std::string challenge = login_answer.body["data"]["challengeToken"].get<std::string>();
  // Reserves the bytes and, if asked, completes the upload so that they move from reserved to
  // used. A failed ASSERT leaves only the lambda, which must therefore return nothing.
  const auto store_upload = [&](const std::string& key, std::uint64_t bytes, bool complete) {
    auto init = upload(token, {{"action", "init"}, {"key", key}, {"maxBytes", bytes}}, device);
    ASSERT_EQ(init.status, 200) << init.body;
    if (!complete) return;
    const Json done = {{"action", "complete"},
                       {"key", key},
                       {"parts", Json::array({{{"etag", "e"}, {"partNumber", 1}}})},
                       {"uploadId", init.body["data"]["uploadId"]}};
    ASSERT_EQ(upload(token, done, device).status, 200);
  };
  store_upload("users/1/a/x.bin", 300, true);
  store_upload("users/1/a/sub/y.bin", 100, true);
  // Shares the text "users/1/a" with the folder deleted first but lies outside "users/1/a/", so a
  // prefix match without the slash would release it by mistake.
  store_upload("users/1/ab/z.dbenc", 200, true);
  store_upload("users/1/a/open.bin", 50, false);
  const auto usage = [&]() {
    auto res = client_->Get("/api/user/profile",
                            signed_headers(token, device, "/api/user/profile", "GET"));
    // Not fatal, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(res && res->status == 200);
    auto body = parse_json(res ? res->body : "");
    EXPECT_TRUE(body);
    const Json& data = (*body)["data"];
    return std::pair(data["storageUsed"].get<std::uint64_t>(),
                     data["storageReserved"].get<std::uint64_t>());
  };
  using Usage = std::pair<std::uint64_t, std::uint64_t>;  // used, reserved
  // 300 + 100 + 200 completed gives 600 used; the open upload holds 50 reserved.
  ASSERT_EQ(usage(), Usage(600, 50));

  struct Case {
    std::string oss_key;
    Usage after;
  };
  // Deleting the folder frees 300 + 100 and leaves 200; deleting the single object frees those
  // 200. The open upload lies below the deleted folder, yet its 50 stay reserved both times.
  const std::vector<Case> cases = {{"users/1/a/", {200, 50}}, {"users/1/ab/z.dbenc", {0, 50}}};
  for (const auto& c : cases) {
    auto registered = post("/api/backup/register",
                           {{"fileName", "b"}, {"ossKey", c.oss_key}, {"checksumSha256", "t"}},
                           signed_headers(token, device, "/api/backup/register"));
    ASSERT_EQ(registered.status, 200) << registered.body;
    const std::string path =
        "/api/backup/" + registered.body["data"]["backupId"].get<std::string>();
    // The backup id is part of the signed path, so these headers can be made only after the
    // registration has answered.
    httplib::Headers headers = signed_headers(token, device, path, "DELETE");
    // The same challenge token serves both deletions, so one use does not end it.
    headers.emplace("X-Challenge-Token", challenge);
    auto res = client_->Delete(path.c_str(), headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << c.oss_key << ": " << res->body;
    EXPECT_EQ(usage(), c.after) << c.oss_key;
  }
}

}  // namespace
}  // namespace veltrin::dev
