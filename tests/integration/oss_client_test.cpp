// The storage client against the storage and backup-service stand-ins, in process and over real
// HTTPS and HTTP on loopback.
#include "oss/oss_client.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/v4_verifier.h"
#include "crypto/stream_format.h"
#include "oss/client_environment.h"
#include "oss/object_reads.h"
#include "oss/oss_error.h"
#include "oss/sign.h"
#include "oss/upload.h"
#include "standins.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/random.h"

extern char** environ;

namespace veltrin {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kUploadPath = "/api/oss/upload";
const char* const kProofHeaders[] = {"x-device-timestamp", "x-device-nonce", "x-device-signature"};

// Period 251, so that a range shifted by a multiple of 256 or of a MiB reads differently.
std::string pattern(std::uint64_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

template <typename T>
std::optional<OssError> failure_of(const std::expected<T, OssError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The login token's payload, read here without the client's help.
bool payload_asks_for_device_proof(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  std::string piece = token.substr(first + 1, second - first - 1);
  std::ranges::replace(piece, '-', '+');
  std::ranges::replace(piece, '_', '/');
  piece.append((4 - piece.size() % 4) % 4, '=');
  auto bytes = base64_decode(piece);
  if (!bytes) return false;
  auto payload = parse_json(text_of(*bytes));
  return payload && payload->is_object() && payload->value("deviceProof", Json()) == Json(true);
}

bool members_in_byte_order(const Json& value) {
  if (value.is_array()) return std::ranges::all_of(value, members_in_byte_order);
  if (!value.is_object()) return true;
  std::optional<std::string> previous;
  for (const auto& [name, member] : value.items()) {
    if (previous && !(*previous < name)) return false;
    if (!members_in_byte_order(member)) return false;
    previous = name;
  }
  return true;
}

bool compact_in_byte_order(const std::string& raw) {
  auto parsed = parse_json(raw);
  return parsed && dump_json(*parsed) == raw && members_in_byte_order(*parsed);
}

std::string header_of(const Json& request, std::string_view name) {
  for (const auto& [key, value] : request["headers"].items()) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value.get<std::string>();
    }
  }
  return {};
}

std::string query_param(const Json& request, std::string_view name) {
  std::string_view query = request["query"].get_ref<const std::string&>();
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const auto equals = item.find('=');
    if (dev::v4::uri_decode(item.substr(0, equals)) != name) continue;
    auto value =
        dev::v4::uri_decode(equals == std::string_view::npos ? "" : item.substr(equals + 1));
    return value.value_or("(undecodable)");
  }
  return {};
}

// A file stream of `size` plaintext bytes in 16 MiB records, one part per record (the first
// with the header).
struct StreamObject {
  std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32);
  std::string plaintext;
  std::vector<std::vector<std::uint8_t>> parts;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts)
      all.insert(all.end(), part.begin(), part.end());
    return all;
  }
};

void append_le32(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::expected<StreamObject, std::string> make_stream(std::uint64_t size) {
  StreamObject stream;
  random_fill(stream.key);
  stream.plaintext = pattern(size, 7);
  auto chunk = chunk_size_for(size);
  if (!chunk) return std::unexpected(chunk.error());
  auto encryptor = StreamEncryptor::create(stream.key, {1, 2, 3, 4}, *chunk);
  if (!encryptor) return std::unexpected(error_text(encryptor.error()));
  const auto header = encryptor->header();
  std::vector<std::uint8_t> part(header.begin(), header.end());
  for (std::uint64_t index = 0, offset = 0; offset < size; ++index, offset += *chunk) {
    const std::uint64_t length = std::min(*chunk, size - offset);
    const bool last = offset + length == size;
    auto record = encryptor->encrypt_record(
        index, as_bytes(std::string_view(stream.plaintext).substr(offset, length)), last);
    if (!record) return std::unexpected(error_text(record.error()));
    append_le32(part, record->size());
    part.insert(part.end(), record->begin(), record->end());
    stream.parts.push_back(std::move(part));
    part.clear();
  }
  return stream;
}

// The shared stand-ins plus what these tests read from them.
class OssClientTest : public testing::StandInTest {
 protected:
  void set_backend_faults(const Json& faults) const {
    auto set = call_backend("POST", "/__dev/backend/faults", faults);
    ASSERT_TRUE(set.has_value()) << set.error();
  }

  // What the upload endpoint received, in order.
  std::vector<Json> upload_requests() const {
    auto recorded = call_backend("GET", "/__dev/requests");
    EXPECT_TRUE(recorded.has_value()) << recorded.error();
    std::vector<Json> uploads;
    if (!recorded) return uploads;
    for (const auto& request : *recorded) {
      if (request["path"] == kUploadPath) uploads.push_back(request);
    }
    return uploads;
  }

  static std::string raw_body(const Json& request) {
    auto bytes = base64_decode(request["body"].get<std::string>());
    return bytes ? text_of(*bytes) : "(undecodable)";
  }

  static std::string action_of(const Json& request) {
    auto body = parse_json(raw_body(request));
    return body && body->is_object() ? body->value("action", "") : "";
  }

  std::size_t count_action(std::string_view action) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        upload_requests(), [&](const Json& request) { return action_of(request) == action; }));
  }

  std::vector<std::string> ranges_asked() const {
    std::vector<std::string> ranges;
    for (const auto& request : storage_requests("GET"))
      ranges.push_back(header_of(request, "Range"));
    return ranges;
  }

  void put(const std::string& object_key, const std::string& bytes) const {
    auto stored = storage().put_object(object_key, bytes);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }
};

// --- Multipart upload through the backup service ---

class OssClientUpload : public OssClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { start(GetParam()); }
};

TEST_P(OssClientUpload, StreamInTwoPartsRoundTrips) {
  const bool proof = GetParam();
  auto stream = make_stream(20 * kMiB);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_EQ(stream->parts.size(), 2u);
  ASSERT_EQ(stream->parts[0].size(), 16777249u);
  ASSERT_EQ(stream->parts[1].size(), 4194324u);
  const std::vector<std::uint8_t> object = stream->bytes();
  const std::string name = key("backup.vlt");
  const OssClient oss = client();

  auto upload_id = init_multipart_upload(oss, name, object.size(), false);
  ASSERT_TRUE(upload_id.has_value()) << upload_id.error().text();
  std::vector<CompletedPart> parts;
  for (std::uint32_t number = 1; number <= 2; ++number) {
    auto part = upload_part(oss, name, *upload_id, number, stream->parts[number - 1]);
    ASSERT_TRUE(part.has_value()) << part.error().text();
    EXPECT_EQ(part->part_number, number);
    parts.push_back(*part);
  }
  auto completed = complete_multipart_upload(oss, name, *upload_id, parts);
  ASSERT_TRUE(completed.has_value()) << completed.error().text();
  EXPECT_EQ(std::ranges::count(storage().open_uploads(), *upload_id), 0);

  auto read_back = get_object(oss, name);
  ASSERT_TRUE(read_back.has_value()) << read_back.error().text();
  EXPECT_TRUE(*read_back == object);
  auto decoded = decode_file_stream(stream->key, *read_back);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_TRUE(text_of(*decoded) == stream->plaintext);

  EXPECT_EQ(payload_asks_for_device_proof(token_), proof);
  std::vector<std::string> actions;
  std::vector<std::uint64_t> part_sizes;
  for (const Json& request : upload_requests()) {
    const std::string body = raw_body(request);
    actions.push_back(action_of(request));
    // The stand-in refuses a missing or wrong proof when the session asks for one.
    EXPECT_EQ(request["status"], 200) << body;
    EXPECT_TRUE(compact_in_byte_order(body)) << body;
    for (const char* header : kProofHeaders)
      EXPECT_EQ(request["headers"].contains(header), proof) << header << " in " << body;
    if (actions.back() == "part") part_sizes.push_back(parse_json(body)->value("bytes", 0ull));
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"init", "part", "part", "complete"}));
  EXPECT_EQ(part_sizes, (std::vector<std::uint64_t>{16777249, 4194324}));
}

INSTANTIATE_TEST_SUITE_P(DeviceProof, OssClientUpload, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Required" : "Off";
                         });

// An endpoint step meeting a canned answer of the backup service.
struct EndpointCase {
  std::string name;
  std::string action;  // "init" or "complete"
  Json faults;
  std::optional<OssError::Kind> failure;  // none: the step succeeds
  std::uint16_t status = 0;
  std::string detail;
  std::size_t sent = 1;  // requests of that action the service saw
};

void PrintTo(const EndpointCase& c, std::ostream* out) {
  *out << c.name;
}

Json canned(std::string action, int status, std::string body, std::uint64_t times = 1,
            std::string content_type = "application/json") {
  return {{"action", std::move(action)},
          {"status", status},
          {"body", std::move(body)},
          {"contentType", std::move(content_type)},
          {"times", times}};
}

const std::string kGatewayPage = "<html><body><h1>502 Bad Gateway</h1></body></html>";

const EndpointCase kEndpointCases[] = {
    {"CompleteBusyOnceIsSentAgain", "complete",
     Json::array({canned("complete", 503, R"({"success":false,"error":"busy"})")}), std::nullopt, 0,
     "", 2},
    {"CompleteServerErrorIsFinal", "complete",
     Json::array({canned("complete", 500, R"({"success":false,"error":"boom"})")}),
     OssError::Kind::status, 500, "boom", 1},
    {"CompleteGatewayPageTwiceGivesUp", "complete",
     Json::array({canned("complete", 502, kGatewayPage, 2, "text/html")}), OssError::Kind::http, 0,
     "", 2},
    {"InitGatewayPageIsTransportFailure", "init",
     Json::array({canned("init", 502, kGatewayPage, 1, "text/html")}), OssError::Kind::http, 0, "",
     1},
};

class OssClientEndpoint : public OssClientTest,
                          public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(OssClientEndpoint, AnswersTheStepAsExpected) {
  const EndpointCase& c = GetParam();
  const OssClient oss = client();
  const std::string name = key("object");
  const std::string bytes = pattern(1000, 3);
  std::expected<void, OssError> outcome;
  if (c.action == "init") {
    ASSERT_NO_FATAL_FAILURE(set_backend_faults(c.faults));
    auto upload_id = init_multipart_upload(oss, name, bytes.size(), false);
    if (!upload_id) outcome = std::unexpected(upload_id.error());
  } else {
    auto upload_id = init_multipart_upload(oss, name, bytes.size(), false);
    ASSERT_TRUE(upload_id.has_value()) << upload_id.error().text();
    auto part = upload_part(oss, name, *upload_id, 1, as_bytes(bytes));
    ASSERT_TRUE(part.has_value()) << part.error().text();
    ASSERT_NO_FATAL_FAILURE(set_backend_faults(c.faults));
    outcome = complete_multipart_upload(oss, name, *upload_id, {*part});
  }

  EXPECT_EQ(count_action(c.action), c.sent);
  if (!c.failure) {
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(storage().object(name), bytes);
    return;
  }
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), *c.failure) << outcome.error().text();
  if (c.failure == OssError::Kind::status) {
    EXPECT_EQ(outcome.error(), OssError::status(c.status, c.detail)) << outcome.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, OssClientEndpoint, ::testing::ValuesIn(kEndpointCases),
                         [](const ::testing::TestParamInfo<EndpointCase>& info) {
                           return info.param.name;
                         });

class OssClientMultipart : public OssClientTest {};

TEST_F(OssClientMultipart, AbortGoesOutDuringACancelAndRemovesTheUpload) {
  const std::string name = key("object");
  auto upload_id = init_multipart_upload(client(), name, 10, false);
  ASSERT_TRUE(upload_id.has_value()) << upload_id.error().text();
  EXPECT_EQ(std::ranges::count(storage().open_uploads(), *upload_id), 1);

  const OssClient cancelled = client([] { return true; });
  auto aborted = abort_multipart_upload(cancelled, name, *upload_id);
  ASSERT_TRUE(aborted.has_value()) << aborted.error().text();
  EXPECT_EQ(std::ranges::count(storage().open_uploads(), *upload_id), 0);
  EXPECT_EQ(count_action("abort"), 1u);
}

// --- Reads ---

class OssClientReads : public OssClientTest {};

TEST_F(OssClientReads, GetJustOverTenMiBTakesTwoRanges) {
  const std::string name = key("object");
  const std::string bytes = pattern(10 * kMiB + 1, 1);
  ASSERT_NO_FATAL_FAILURE(put(name, bytes));
  auto read = get_object(client(), name);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_TRUE(text_of(*read) == bytes);
  EXPECT_EQ(ranges_asked(),
            (std::vector<std::string>{"bytes=0-10485759", "bytes=10485760-10485760"}));
}

TEST_F(OssClientReads, DownloadToFileTakesTenMiBRanges) {
  const std::string name = key("object");
  const std::string bytes = pattern(25 * kMiB, 2);
  ASSERT_NO_FATAL_FAILURE(put(name, bytes));
  const auto path = dir_ / "out" / "object";
  auto written = download_to_file(client(), name, path);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(*written, bytes.size());
  EXPECT_TRUE(testing::read_text(path) == bytes);
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=0-10485759", "bytes=10485760-20971519",
                                                      "bytes=20971520-26214399"}));
}

TEST_F(OssClientReads, ServerIgnoringRangesIsReadOnce) {
  const std::string name = key("object");
  const std::string bytes = pattern(15 * kMiB, 3);
  ASSERT_NO_FATAL_FAILURE(put(name, bytes));
  ASSERT_TRUE(storage().set_faults({{"ignore_range", true}}).has_value());
  const OssClient oss = client();
  const auto path = dir_ / "object";
  const std::pair<const char*, std::function<std::expected<std::string, OssError>()>> reads[] = {
      {"get_object",
       [&]() -> std::expected<std::string, OssError> {
         auto read = get_object(oss, name);
         if (!read) return std::unexpected(read.error());
         return text_of(*read);
       }},
      {"download_to_file",
       [&]() -> std::expected<std::string, OssError> {
         auto written = download_to_file(oss, name, path);
         if (!written) return std::unexpected(written.error());
         return testing::read_text(path);
       }},
  };
  for (const auto& [what, read] : reads) {
    SCOPED_TRACE(what);
    storage().clear_requests();
    auto got = read();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(*got == bytes) << got->size() << " bytes";
    EXPECT_EQ(storage_requests("GET").size(), 1u);
  }
}

TEST_F(OssClientReads, HeadGivesTheSize) {
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{12345}}) {
    const std::string name = key(std::to_string(size));
    ASSERT_NO_FATAL_FAILURE(put(name, pattern(size, 4)));
    auto head = head_object(client(), name);
    ASSERT_TRUE(head.has_value()) << head.error().text();
    EXPECT_EQ(*head, size);
  }
}

TEST_F(OssClientReads, ListingFollowsMarkersWithOrWithoutNextMarker) {
  const std::string prefix = key("list/");
  std::vector<std::string> keys;
  for (int i = 0; i < 2500; ++i) {
    keys.push_back(prefix + std::to_string(10000 + i));
    ASSERT_NO_FATAL_FAILURE(put(keys.back(), "x"));
  }
  const OssClient oss = client();
  for (const bool omit : {false, true}) {
    SCOPED_TRACE(omit ? "without NextMarker" : "with NextMarker");
    ASSERT_TRUE(storage().set_faults({{"omit_next_marker", omit}}).has_value());

    // The first page as the service sends it, to be sure which case this is.
    const SignedRequest first = sign_request_v4(signing_credentials(oss), "GET", "",
                                                {{"prefix", prefix}, {"max-keys", "1000"}});
    auto answer = oss.http().send({.url = first.url, .headers = first.headers});
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    auto page = parse_list_objects(answer->body);
    ASSERT_TRUE(page.has_value()) << answer->body;
    EXPECT_TRUE(page->is_truncated);
    EXPECT_EQ(page->next_marker.has_value(), !omit);

    storage().clear_requests();
    auto listed = list_objects(oss, prefix);
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    EXPECT_TRUE(*listed == keys) << listed->size() << " keys";
    std::vector<std::string> markers;
    for (const Json& request : storage_requests("GET"))
      markers.push_back(query_param(request, "marker"));
    EXPECT_EQ(markers, (std::vector<std::string>{"", keys[999], keys[1999]}));
  }
}

TEST_F(OssClientReads, KeysWithAmpersandsComeBackDecoded) {
  const std::string prefix = key("a&b=c/");
  const std::vector<std::string> keys = {prefix + "q&r.txt", prefix + "x<y>&amp;z"};
  for (const auto& name : keys)
    ASSERT_NO_FATAL_FAILURE(put(name, "x"));
  auto listed = list_objects(client(), prefix);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(*listed, keys);
}

// --- The storage stand-in's fault switches ---

class OssClientFaults : public OssClientTest {};

TEST_F(OssClientFaults, ExpiredTokenIsRecognisedOnHeadAndPartPut) {
  const OssClient oss = client();
  const std::string object = key("object");
  ASSERT_NO_FATAL_FAILURE(put(object, "abc"));
  const std::string upload_key = key("upload");
  auto upload_id = init_multipart_upload(oss, upload_key, 3, false);
  ASSERT_TRUE(upload_id.has_value()) << upload_id.error().text();
  ASSERT_TRUE(storage().set_faults({{"expired_token", true}}).has_value());

  const std::string bytes = "abc";
  const std::pair<const char*, std::function<std::optional<OssError>()>> steps[] = {
      {"HEAD", [&] { return failure_of(head_object(oss, object)); }},
      {"part PUT",
       [&] { return failure_of(upload_part(oss, upload_key, *upload_id, 1, as_bytes(bytes))); }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    const auto failure = step();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), OssError::Kind::status) << failure->text();
    EXPECT_EQ(failure->status_code(), 403);
    EXPECT_TRUE(is_sts_token_expired(failure->text())) << failure->text();
  }
}

TEST_F(OssClientFaults, RefusedHeadGivesStatusAndErrorDocument) {
  const std::string object = key("object");
  ASSERT_NO_FATAL_FAILURE(put(object, "abc"));
  ASSERT_TRUE(storage()
                  .set_faults({{"fail_nth",
                                {{"n", 1},
                                 {"status", 503},
                                 {"code", "ServiceUnavailable"},
                                 {"message", "Please reduce your request rate."}}}})
                  .has_value());
  const auto failure = failure_of(head_object(client(), object));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), OssError::Kind::status);
  EXPECT_EQ(failure->status_code(), 503);
  const std::string text = failure->text();
  EXPECT_TRUE(text.starts_with("OSS returned status 503: ")) << text;
  EXPECT_NE(text.find("<Code>ServiceUnavailable</Code>"), std::string::npos) << text;
  EXPECT_NE(text.find("Please reduce your request rate."), std::string::npos) << text;
  EXPECT_FALSE(is_sts_token_expired(text));
}

TEST_F(OssClientFaults, AnswersRepeatingOurCredentialsNeverPassThemOn) {
  const OssClient oss = client();
  const std::string secret = oss.access_key_secret();
  const std::string token = oss.security_token();
  const std::string login = *oss.auth_token();
  ASSERT_GE(secret.size(), 8u);
  ASSERT_GE(token.size(), 8u);
  const std::string object = key("object");
  ASSERT_NO_FATAL_FAILURE(put(object, "abc"));
  const std::string echo = "secret " + secret + " token " + token + " encoded " +
                           uri_encode(token) + " url /k?x-oss-signature=0123abcd&x-oss-date=1";
  ASSERT_TRUE(
      storage()
          .set_faults(
              {{"fail_nth",
                {{"n", 1}, {"status", 403}, {"code", "InvalidSecurityToken"}, {"message", echo}}}})
          .has_value());
  const auto refused_head = failure_of(head_object(oss, object));
  ASSERT_NO_FATAL_FAILURE(set_backend_faults(Json::array(
      {canned("init", 401, dump_json({{"success", false}, {"error", "bad token " + login}}))})));
  const auto refused_init = failure_of(init_multipart_upload(oss, key("upload"), 3, false));

  for (const auto& failure : {refused_head, refused_init}) {
    ASSERT_TRUE(failure.has_value());
    const std::string text = failure->text();
    for (const std::string& credential : {secret, token, uri_encode(token), login})
      EXPECT_EQ(text.find(credential), std::string::npos) << text;
    EXPECT_EQ(text.find("0123abcd"), std::string::npos) << text;
  }
  const std::string head_text = refused_head->text();
  EXPECT_NE(head_text.find("secret *** token *** encoded *** url /k?x-oss-signature=***&"),
            std::string::npos)
      << head_text;
  EXPECT_TRUE(is_sts_token_expired(head_text)) << head_text;
  EXPECT_EQ(refused_init->text(), "OSS returned status 401: bad token ***");
}

TEST_F(OssClientFaults, DroppedConnectionFailsWithoutSendingAgain) {
  const std::string object = key("object");
  ASSERT_NO_FATAL_FAILURE(put(object, "abc"));
  const OssClient oss = client();
  // A first request leaves a kept-alive connection, the case in which curl would send again.
  ASSERT_TRUE(head_object(oss, object).has_value());
  storage().clear_requests();
  ASSERT_TRUE(storage().set_faults({{"drop_nth", 1}}).has_value());

  const auto failure = failure_of(head_object(oss, object));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), OssError::Kind::http) << failure->text();
  const Json seen = storage().requests();
  ASSERT_EQ(seen.size(), 1u) << dump_json(seen);
  EXPECT_EQ(seen[0]["status"], 0);
}

TEST_F(OssClientFaults, StopDuringADownloadEndsIt) {
  const std::string object = key("object");
  const std::string bytes = pattern(25 * kMiB, 5);
  ASSERT_NO_FATAL_FAILURE(put(object, bytes));
  const auto path = dir_ / "object";
  // Turns true once the first bytes have reached the file, that is in the middle of a range.
  const OssClient oss = client([&path] {
    std::error_code missing;
    const auto size = std::filesystem::file_size(path, missing);
    return !missing && size > 0;
  });

  const auto failure = failure_of(download_to_file(oss, object, path));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, OssError::http("transfer cancelled"));
  EXPECT_LT(std::filesystem::file_size(path), bytes.size());
  EXPECT_EQ(storage_requests("GET").size(), 1u);
}

// --- Time-outs ---

// The scale is read once per process, so the short time-outs run in a process of their own: the
// test starts this executable again with VELTRIN_TIMEOUT_SCALE set and only itself selected.
class OssClientTimeout : public OssClientTest {
 protected:
  static bool scaled() { return client_environment().timeout_scale < 1.0; }

  void SetUp() override {
    // The stand-ins set the environment the client reads on first use.
    std::string error;
    ASSERT_NE(testing::StandIns::get(error), nullptr) << error;
    if (scaled()) OssClientTest::SetUp();
  }

  static int run_scaled_copy() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> variables = {"VELTRIN_TIMEOUT_SCALE=0.01"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view variable = *entry;
      if (!variable.starts_with("VELTRIN_TIMEOUT_SCALE=") && !variable.starts_with("GTEST_OUTPUT="))
        variables.emplace_back(variable);
    }
    std::vector<char*> envp;
    for (auto& variable : variables)
      envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = self;
    char* argv[] = {program.data(), const_cast<char*>(filter.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(OssClientTimeout, StalledAnswersFailAsTransportErrors) {
  if (!scaled()) {
    EXPECT_EQ(run_scaled_copy(), 0);
    return;
  }
  // With the scale of 0.01: reads give up after a second without data, a part PUT after three.
  const std::string object = key("object");
  ASSERT_NO_FATAL_FAILURE(put(object, "abc"));
  const OssClient oss = client();
  const std::string upload_key = key("upload");
  auto upload_id = init_multipart_upload(oss, upload_key, 3, false);
  ASSERT_TRUE(upload_id.has_value()) << upload_id.error().text();
  ASSERT_TRUE(storage().set_faults({{"delay_ms", 4000}}).has_value());

  const std::string bytes = "abc";
  const std::pair<const char*, std::function<std::optional<OssError>()>> steps[] = {
      {"HEAD", [&] { return failure_of(head_object(oss, object)); }},
      {"part PUT",
       [&] { return failure_of(upload_part(oss, upload_key, *upload_id, 1, as_bytes(bytes))); }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    const auto failure = step();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), OssError::Kind::http) << failure->text();
  }
}

}  // namespace
}  // namespace veltrin
