#include "storage/storage_standin.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <future>
#include <random>

#include "common/test_ca.h"
#include "common/v4_verifier.h"
#include "crypto/digest.h"
#include "test_support.h"
#include "util/encoding.h"
#include "util/json.h"

namespace veltrin::dev {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const std::string kRegion = "cn-hangzhou";
const std::string kHost = "veltrin-test.oss-cn-hangzhou.veltrin.test";
const v4::Credentials kTemporary{"STS.test-id", "test-secret", "test-token"};
const v4::Credentials kService{"standin-service", "standin-service-secret", ""};

// One request signed in header mode the way the client signs: host listed as additional header.
struct Call {
  std::string method = "GET";
  std::string key = {};
  std::vector<v4::NameValue> query = {};
  // These are covered by the signature, while unsigned_headers are added after signing. A Range
  // header can go there without breaking the signature; a Content-Type cannot.
  std::vector<v4::NameValue> signed_headers = {};
  std::vector<v4::NameValue> unsigned_headers = {};
  v4::Credentials credentials = kTemporary;
  system_clock::time_point when = system_clock::now();
  std::string body = {};
};

// Returns the text between the first opening tag and the next closing one, with entities still
// escaped, or nothing if the tag is absent. For <Code>NoSuchKey</Code> the text starts at 6, past
// the name and its two brackets, and the closing tag is found at 15, leaving nine characters.
std::string text_of(const std::string& body, const std::string& tag) {
  const auto begin = body.find("<" + tag + ">");
  if (begin == std::string::npos) return {};
  const auto from = begin + tag.size() + 2;
  return body.substr(from, body.find("</" + tag + ">", from) - from);
}

// Keeps document order, which the listing tests rely on to check the sorting.
std::vector<std::string> all_texts(const std::string& body, const std::string& tag) {
  std::vector<std::string> texts;
  const std::string open = "<" + tag + ">";
  for (auto at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    const auto from = at + open.size();
    texts.push_back(body.substr(from, body.find("</" + tag + ">", from) - from));
  }
  return texts;
}

// Needs a result that holds an answer; a request that failed in transport has nothing to look
// into.
std::string error_code(const httplib::Result& result) {
  if (result->body.empty()) {
    // HEAD answers carry the error document in a header instead.
    auto decoded = base64_decode(result->get_header_value("x-oss-err"));
    if (!decoded) return "(no error document)";
    return text_of(std::string(decoded->begin(), decoded->end()), "Code");
  }
  return text_of(result->body, "Code");
}

// Steps by 7 modulo 256, so the bytes repeat every 256 and a different seed gives different
// content. Use noise() where a read from a wrong offset has to show.
std::string pattern(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

// Bytes without a period, so that a read from the wrong offset never matches by chance.
std::string noise(std::size_t size, unsigned seed) {
  // The generator's sequence is fixed by the standard, so one seed gives the same bytes on every
  // run.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(generator());
  return bytes;
}

// The 16 digest bytes themselves, which may include zeros; hence the explicit length.
std::string md5_raw(const std::string& bytes) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

// Content-MD5 carries the base64 of the raw digest, not of its hex text.
std::string md5_base64(const std::string& bytes) {
  return base64_encode(as_bytes(md5_raw(bytes)));
}

std::string upper_hex(const std::string& bytes) {
  std::string text = hex_encode(as_bytes(bytes));
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class StorageStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = write_test_ca(dir_ / "tls", {storage_host_pattern(kRegion, "veltrin.test")});
    ASSERT_TRUE(ca.has_value()) << ca.error();
    // Kept in the fixture so that start() can run again with the same certificate after a restart.
    ca_ = *ca;
    start();
  }

  void start() {
    StorageConfig config;
    config.data_dir = dir_ / "data";
    config.cert_file = ca_.cert_file;
    config.key_file = ca_.key_file;
    auto started = StorageStandIn::start(config);
    ASSERT_TRUE(started.has_value()) << started.error();
    standin_ = std::move(*started);
    standin_->add_credentials({kTemporary.access_key_id, kTemporary.access_key_secret,
                               kTemporary.security_token, system_clock::now() + 1h});
  }

  std::unique_ptr<httplib::SSLClient> client() const {
    auto client = std::make_unique<httplib::SSLClient>(kHost, standin_->port());
    // Sends the name to loopback while the certificate is still checked against kHost, which the
    // wildcard name made in SetUp covers. The port is asked for on each call, as it may differ
    // after a restart.
    client->set_hostname_addr_map({{kHost, "127.0.0.1"}});
    client->set_ca_cert_path(ca_.ca_file.string());
    client->enable_server_certificate_verification(true);
    return client;
  }

  httplib::Result send(const Call& call, const std::function<void(httplib::Headers&)>& tamper = {},
                       httplib::SSLClient* via = nullptr) const {
    // Host is signed and also named as an additional header, so a request sent to another host
    // name no longer fits its signature.
    v4::SignedParts parts{call.method, "veltrin-test",    call.key,
                          call.query,  {{"Host", kHost}}, {"host"}};
    parts.headers.insert(parts.headers.end(), call.signed_headers.begin(),
                         call.signed_headers.end());
    httplib::Headers headers;
    for (auto& [name, value] :
         v4::sign_headers(call.credentials, kRegion, v4::format_datetime(call.when), parts)) {
      headers.emplace(name, value);
    }
    for (const auto& [name, value] : call.unsigned_headers)
      headers.emplace(name, value);
    // Runs after signing, so a change made here reaches the server with a signature computed for
    // the original headers.
    if (tamper) tamper(headers);
    std::string path = "/" + v4::uri_encode(call.key, true);
    // The query is sent in the same canonical form that is used for signing.
    if (!call.query.empty()) path += "?" + v4::canonical_query(call.query);
    return raw(call.method, path, headers, call.body, via);
  }

  httplib::Result raw(const std::string& method, const std::string& path,
                      const httplib::Headers& headers, const std::string& body = {},
                      httplib::SSLClient* via = nullptr) const {
    // Without a client passed in, each request gets a new connection of its own. Tests that need
    // several requests on one connection pass via.
    auto own = via ? nullptr : client();
    httplib::SSLClient& cli = via ? *via : *own;
    if (method == "HEAD") return cli.Head(path, headers);
    if (method == "PUT") return cli.Put(path, headers, body, "");
    if (method == "POST") return cli.Post(path, headers, body, "");
    if (method == "DELETE") return cli.Delete(path, headers);
    return cli.Get(path, headers);
  }

  // A PUT to a pre-signed address with the headers that came with it.
  httplib::Result put_presigned(const PresignedPart& part, const std::string& bytes,
                                bool with_headers = true, httplib::SSLClient* via = nullptr) const {
    // The address must point at the bucket's host; what follows it is the path and signed query,
    // which raw() sends to the mapped loopback address.
    const std::string origin = "https://" + kHost;
    EXPECT_TRUE(part.url.starts_with(origin)) << part.url;
    httplib::Headers headers{{"Host", kHost}};
    if (with_headers) headers.insert(part.headers.begin(), part.headers.end());
    return raw("PUT", part.url.substr(origin.size()), headers, bytes, via);
  }

  testing::TempDir dir_;
  TestCaFiles ca_;
  std::unique_ptr<StorageStandIn> standin_;
};

TEST_F(StorageStandInTest, SignedHeadAndGetServeObjectsOfAnyKey) {
  const std::vector<std::string> keys = {
      "dir/a b.txt", "dir/\xe4\xb8\xad+%?#=&.bin",     "../../outside",
      "line\nbreak", "long/" + std::string(1000, '%'), "/leading//double/"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const std::string bytes = pattern(1000, key[0]);
    ASSERT_TRUE(standin_->put_object(key, bytes).has_value());

    auto head = send({.method = "HEAD", .key = key});
    ASSERT_TRUE(head) << httplib::to_string(head.error());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
    // 32 hex digits and the two quotes around them.
    EXPECT_EQ(head->get_header_value("ETag").size(), 34u);

    auto get = send({.key = key});
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, bytes);
    EXPECT_EQ(standin_->object(key), bytes);
  }
  // No key names a path of its own.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "outside"));

  const Json last = standin_->requests().back();
  EXPECT_EQ(last["method"], "GET");
  // The key itself starts with a slash, which follows the one that starts the path.
  EXPECT_EQ(last["path"], "//leading//double/");
  EXPECT_EQ(last["status"], 200);
  EXPECT_EQ(last["bodySize"], 0);
  EXPECT_EQ(last["headers"]["x-oss-security-token"], "test-token");
  // httplib's server puts REMOTE_ADDR among the request headers itself; the log should list only
  // what the client sent.
  EXPECT_FALSE(last["headers"].contains("REMOTE_ADDR"));
}

TEST_F(StorageStandInTest, MissingObjectIsNoSuchKey) {
  auto get = send({.key = "absent"});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
  EXPECT_EQ(error_code(get), "NoSuchKey");
  // The id in the error document and the one in the header must name the same request.
  EXPECT_EQ(text_of(get->body, "RequestId"), get->get_header_value("x-oss-request-id"));
  EXPECT_EQ(text_of(get->body, "HostId"), kHost);
}

TEST_F(StorageStandInTest, RefusesWhatTheServiceRefuses) {
  ASSERT_TRUE(standin_->put_object("k", "v").has_value());
  // Expired one second ago, so a correct signature with this key and token is still refused.
  standin_->add_credentials({"STS.old", "old-secret", "old-token", system_clock::now() - 1s});
  struct Case {
    const char* name;
    Call call;
    std::function<void(httplib::Headers&)> tamper;
    int status;
    std::string code;
  };
  // Builds a tamper step for send(). Headers are a multimap, so emplace alone would leave the old
  // value beside the new one.
  auto replace = [](std::string name, std::string value) {
    return [name, value](httplib::Headers& headers) {
      headers.erase(name);
      headers.emplace(name, value);
    };
  };
  const std::vector<Case> cases = {
      {"wrong secret",
       {.key = "k", .credentials = {"STS.test-id", "other", "test-token"}},
       {},
       403,
       "SignatureDoesNotMatch"},
      {"changed signed header",
       {.key = "k", .signed_headers = {{"x-oss-meta-note", "a"}}},
       replace("x-oss-meta-note", "b"),
       403,
       "SignatureDoesNotMatch"},
      {"header added to the signed set",
       {.key = "k"},
       replace("Content-Type", "text/plain"),
       403,
       "SignatureDoesNotMatch"},
      {"unknown key id",
       {.key = "k", .credentials = {"STS.nobody", "test-secret", "test-token"}},
       {},
       403,
       "InvalidAccessKeyId"},
      {"unknown token",
       {.key = "k", .credentials = {"STS.test-id", "test-secret", "other-token"}},
       {},
       403,
       "InvalidSecurityToken"},
      {"expired credentials",
       {.key = "k", .credentials = {"STS.old", "old-secret", "old-token"}},
       {},
       403,
       "SecurityTokenExpired"},
      {"skewed request time",
       {.key = "k", .when = system_clock::now() - 16min},
       {},
       403,
       "RequestTimeTooSkewed"},
      {"no signature",
       {.key = "k"},
       [](httplib::Headers& headers) { headers.erase("Authorization"); },
       403,
       "AccessDenied"},
      {"other bucket",
       {.key = "k"},
       replace("Host", "other.oss-cn-hangzhou.veltrin.test"),
       404,
       "NoSuchBucket"},
  };
  for (const auto& c : cases) {
    // Both methods must give the same code, although GET carries the error document in its body
    // and HEAD, which has none, in a header.
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      Call call = c.call;
      call.method = method;
      auto result = send(call, c.tamper);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, c.status);
      EXPECT_EQ(error_code(result), c.code);
      if (std::string(method) == "HEAD") {
        EXPECT_EQ(result->body, "");
      }
    }
  }
  auto expired = send({.key = "k", .credentials = {"STS.old", "old-secret", "old-token"}});
  EXPECT_EQ(text_of(expired->body, "Message"), "The security token you provided has expired.");
  // The service's own key signs without a token.
  auto service = send({.key = "k", .credentials = kService});
  EXPECT_EQ(service->status, 200);
}

TEST_F(StorageStandInTest, AnswersOneRangeWith206AndOthersWithTheWholeObject) {
  ASSERT_TRUE(standin_->put_object("r", "0123456789").has_value());
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // The object has ten bytes, so its last offset is 9. A range counted from the end, such as -3,
  // becomes 7-9. One whose end lies past the object, such as 5-10, is not clipped to 5-9 but
  // answered with everything, as are reversed, multiple and unreadable ranges; an empty
  // content_range then stands for a missing header.
  const std::vector<Case> cases = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"}, {"bytes=0-9", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},  {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-10", 200, "0123456789", ""},     {"bytes=10-12", 200, "0123456789", ""},
      {"bytes=4-2", 200, "0123456789", ""},      {"bytes=0-1,3-4", 200, "0123456789", ""},
      {"bytes=abc", 200, "0123456789", ""},      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto result = send({.key = "r", .unsigned_headers = {{"Range", c.range}}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->get_header_value("Content-Range"), c.content_range);
  }
  // A range does not cut an error answer.
  auto missing = send({.key = "absent", .unsigned_headers = {{"Range", "bytes=0-3"}}});
  EXPECT_EQ(error_code(missing), "NoSuchKey");

  // With this fault even a range that got a 206 above is answered with the whole object.
  ASSERT_TRUE(standin_->set_faults({{"ignore_range", true}}).has_value());
  auto ignored = send({.key = "r", .unsigned_headers = {{"Range", "bytes=2-4"}}});
  EXPECT_EQ(ignored->status, 200);
  EXPECT_EQ(ignored->body, "0123456789");
}

TEST_F(StorageStandInTest, ListsInPagesOfAtMostAThousand) {
  for (int i = 0; i < 2500; ++i) {
    char key[16];
    // Zero padding makes the byte order of the keys the same as their number order.
    std::snprintf(key, sizeof key, "k/%05d", i);
    ASSERT_TRUE(standin_->put_object(key, "x").has_value());
  }
  // This key sorts after every k/ key and the next one before them, so either would show up at an
  // end of the listing if the prefix were ignored.
  ASSERT_TRUE(standin_->put_object("kz", "outside the prefix").has_value());
  ASSERT_TRUE(standin_->put_object("a", "before the prefix").has_value());

  std::vector<std::string> keys;
  std::string marker;
  std::vector<std::size_t> page_sizes;
  auto cli = client();
  // Three pages are expected. The bound of four makes a listing that never ends fail the page
  // count instead of looping forever.
  for (int page = 0; page < 4; ++page) {
    Call call{.query = {{"prefix", "k/"}, {"max-keys", "1000"}}};
    // The first page is asked for without a marker; each later one passes the last key of the page
    // before and must start right after it.
    if (!marker.empty()) call.query.insert(call.query.begin(), {"marker", marker});
    auto result = send(call, {}, cli.get());
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const auto page_keys = all_texts(result->body, "Key");
    page_sizes.push_back(page_keys.size());
    keys.insert(keys.end(), page_keys.begin(), page_keys.end());
    if (text_of(result->body, "IsTruncated") != "true") {
      EXPECT_EQ(result->body.find("<NextMarker>"), std::string::npos);
      break;
    }
    marker = text_of(result->body, "NextMarker");
    EXPECT_EQ(marker, keys.back());
  }
  EXPECT_EQ(page_sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  ASSERT_EQ(keys.size(), 2500u);
  EXPECT_EQ(keys.front(), "k/00000");
  EXPECT_EQ(keys.back(), "k/02499");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // One below and one above the accepted range of 1 to 1000, and a word that is no number.
  for (const char* bad : {"0", "1001", "ten"}) {
    SCOPED_TRACE(bad);
    auto result = send({.query = {{"max-keys", bad}}});
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(error_code(result), "InvalidArgument");
  }
}

TEST_F(StorageStandInTest, ListingEscapesKeysAndSortsByBytes) {
  for (const char* key : {"p/a&b<c>.txt", "p/\xc3\xa9", "p/Z", "p/a"}) {
    ASSERT_TRUE(standin_->put_object(key, "12345").has_value());
  }
  auto result = send({.query = {{"prefix", "p/"}}});
  ASSERT_TRUE(result);
  // Bytes order the keys as Z (0x5a), a (0x61), then 0xc3. p/a comes before the longer key it is a
  // prefix of, and sorting applies to the keys as stored, before & and < are escaped.
  EXPECT_EQ(all_texts(result->body, "Key"),
            (std::vector<std::string>{"p/Z", "p/a", "p/a&amp;b&lt;c&gt;.txt", "p/\xc3\xa9"}));
  EXPECT_EQ(all_texts(result->body, "Size").front(), "5");
  EXPECT_EQ(text_of(result->body, "IsTruncated"), "false");
  EXPECT_NE(text_of(result->body, "ETag").find("&quot;"), std::string::npos);
  // The length of a UTC time with milliseconds, such as 2024-01-01T00:00:00.000Z.
  EXPECT_EQ(text_of(result->body, "LastModified").size(), 24u);
}

TEST_F(StorageStandInTest, MultipartThroughPresignedPartsAssemblesTheObject) {
  const std::string key = "backups/db 1.bak";
  auto upload = standin_->initiate_multipart(key);
  ASSERT_TRUE(upload.has_value()) << upload.error();
  EXPECT_EQ(standin_->open_uploads(), std::vector<std::string>{*upload});

  const std::vector<std::string> parts = {pattern(100 * 1024, 'a'), pattern(100 * 1024, 'b'),
                                          "tail"};
  std::vector<PartRef> refs;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Part numbers start at 1, one above the index.
    const auto n = static_cast<std::uint32_t>(i + 1);
    auto presigned = standin_->presign_part(key, *upload, n, md5_base64(parts[i]), 300s);
    EXPECT_EQ(presigned.headers.at("Content-MD5"), md5_base64(parts[i]));
    auto put = put_presigned(presigned, parts[i]);
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200) << put->body;
    const std::string etag = put->get_header_value("ETag");
    ASSERT_EQ(etag.size(), 34u);
    // The client trims the quotes; either form completes.
    refs.push_back({n, i == 0 ? etag : etag.substr(1, 32)});
  }
  // The log's latest entry is the third part, "tail", with its four bytes.
  const Json put_entry = standin_->requests().back();
  EXPECT_EQ(put_entry["method"], "PUT");
  EXPECT_EQ(put_entry["bodySize"], 4);

  ASSERT_TRUE(standin_->complete_multipart(key, *upload, refs).has_value());
  EXPECT_EQ(standin_->object(key), parts[0] + parts[1] + parts[2]);
  EXPECT_TRUE(standin_->open_uploads().empty());
  auto head = send({.method = "HEAD", .key = key});
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(200 * 1024 + 4));
}

TEST_F(StorageStandInTest, RefusesBadPartUploads) {
  const std::string key = "parts";
  const std::string upload = standin_->initiate_multipart(key).value();
  const std::string bytes = pattern(300, 'p');

  auto wrong_md5 =
      put_presigned(standin_->presign_part(key, upload, 1, md5_base64("other bytes"), 300s), bytes);
  EXPECT_EQ(wrong_md5->status, 400);
  EXPECT_EQ(error_code(wrong_md5), "InvalidDigest");

  auto without_md5 =
      put_presigned(standin_->presign_part(key, upload, 1, md5_base64(bytes), 300s), bytes, false);
  EXPECT_EQ(error_code(without_md5), "SignatureDoesNotMatch");

  auto moved = standin_->presign_part(key, upload, 1, md5_base64(bytes), 300s);
  // partNumber=1 is twelve characters long. The query is part of what was signed, so an address
  // for one part cannot be turned into one for another.
  moved.url.replace(moved.url.find("partNumber=1"), 12, "partNumber=2");
  EXPECT_EQ(error_code(put_presigned(moved, bytes)), "SignatureDoesNotMatch");

  auto unknown_upload =
      put_presigned(standin_->presign_part(key, "NOSUCHUPLOAD", 1, md5_base64(bytes), 300s), bytes);
  EXPECT_EQ(error_code(unknown_upload), "NoSuchUpload");

  // Signed properly an hour ago for ten minutes.
  v4::SignedParts parts{"PUT", "veltrin-test", key, {{"partNumber", "1"}, {"uploadId", upload}}, {},
                        {}};
  // Ten minutes of validity from an hour ago means it ended fifty minutes ago, though the
  // signature itself is right.
  const auto old = v4::presign_query(kService, kRegion,
                                     v4::format_datetime(system_clock::now() - 1h), 600s, parts);
  auto expired = raw("PUT", "/" + key + "?" + old.query, {{"Host", kHost}}, bytes);
  EXPECT_EQ(expired->status, 403);
  EXPECT_EQ(error_code(expired), "AccessDenied");
  EXPECT_EQ(text_of(expired->body, "Message"), "Request has expired.");
}

TEST_F(StorageStandInTest, CompletionChecksThePartList) {
  const std::string key = "assembled";
  const std::string upload = standin_->initiate_multipart(key).value();
  const std::string big = pattern(100 * 1024, 'x');
  // One byte under 100 KiB, the least a part may have unless it is the last one listed.
  const std::string small = pattern(100 * 1024 - 1, 'y');
  std::vector<std::string> etags;
  const std::vector<std::pair<std::uint32_t, std::string>> uploads = {
      {1, big}, {2, small}, {3, "end"}};
  for (const auto& [n, bytes] : uploads) {
    auto put = put_presigned(standin_->presign_part(key, upload, n, md5_base64(bytes), 60s), bytes);
    ASSERT_EQ(put->status, 200);
    etags.push_back(put->get_header_value("ETag"));
  }
  struct Case {
    const char* name;
    std::string upload_id;
    std::vector<PartRef> parts;
    std::string code;
  };
  // etags counts from 0, so etags[0] belongs to part 1. Part 4 was never sent, and the wrong etag
  // case offers part 1's tag for part 3. In the small part case, part 2 is too short because part
  // 3 follows it, while the three bytes of part 3 are fine at the end.
  const std::vector<Case> cases = {
      {"unknown upload", "NOSUCH", {{1, etags[0]}}, "NoSuchUpload"},
      {"no parts", upload, {}, "MalformedXML"},
      {"missing part", upload, {{1, etags[0]}, {4, etags[2]}}, "InvalidPart"},
      {"wrong etag", upload, {{1, etags[0]}, {3, etags[0]}}, "InvalidPart"},
      {"descending", upload, {{3, etags[2]}, {1, etags[0]}}, "InvalidPartOrder"},
      {"repeated", upload, {{1, etags[0]}, {1, etags[0]}}, "InvalidPartOrder"},
      {"small part before the last", upload, {{2, etags[1]}, {3, etags[2]}}, "EntityTooSmall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto completed = standin_->complete_multipart(key, c.upload_id, c.parts);
    ASSERT_FALSE(completed.has_value());
    EXPECT_TRUE(completed.error().starts_with(c.code + ":")) << completed.error();
  }
  // None of the refused lists may create the object or use up the upload, which is completed with
  // a valid list right after.
  EXPECT_FALSE(standin_->object(key).has_value());
  // Unlisted parts are left out.
  ASSERT_TRUE(standin_->complete_multipart(key, upload, {{1, etags[0]}, {3, etags[2]}}));
  // Part 2 was received but not listed, so its bytes are missing here; a gap in the part numbers
  // is allowed.
  EXPECT_EQ(standin_->object(key), big + "end");
}

TEST_F(StorageStandInTest, MultipartOverSignedRequests) {
  const std::string key = "over/http";
  // Initiating, completing and aborting are signed with the service's key; the part itself goes up
  // with the temporary credentials that Call uses by default.
  auto initiated =
      send({.method = "POST", .key = key, .query = {{"uploads", ""}}, .credentials = kService});
  ASSERT_EQ(initiated->status, 200) << initiated->body;
  const std::string upload = text_of(initiated->body, "UploadId");
  ASSERT_FALSE(upload.empty());

  const std::string bytes = "only part";
  auto put = send({.method = "PUT",
                   .key = key,
                   .query = {{"partNumber", "1"}, {"uploadId", upload}},
                   .signed_headers = {{"Content-MD5", md5_base64(bytes)},
                                      {"Content-Type", "application/octet-stream"}},
                   .body = bytes});
  ASSERT_EQ(put->status, 200) << put->body;
  // The ETag is passed on with the quotes it came in.
  const std::string body = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                           put->get_header_value("ETag") +
                           "</ETag></Part></CompleteMultipartUpload>";
  auto completed = send({.method = "POST",
                         .key = key,
                         .query = {{"uploadId", upload}},
                         .signed_headers = {{"Content-Type", "application/xml"}},
                         .credentials = kService,
                         .body = body});
  ASSERT_EQ(completed->status, 200) << completed->body;
  EXPECT_EQ(standin_->object(key), bytes);

  // A second upload under a key that already has an object, opened only to be aborted.
  const std::string other = standin_->initiate_multipart(key).value();
  auto aborted = send(
      {.method = "DELETE", .key = key, .query = {{"uploadId", other}}, .credentials = kService});
  EXPECT_EQ(aborted->status, 204);
  EXPECT_TRUE(standin_->open_uploads().empty());
  // The first abort removed the upload, so repeating it is an error and not another 204.
  auto again = send(
      {.method = "DELETE", .key = key, .query = {{"uploadId", other}}, .credentials = kService});
  EXPECT_EQ(error_code(again), "NoSuchUpload");
}

TEST_F(StorageStandInTest, KeepsObjectsAndUploadsAcrossRestarts) {
  ASSERT_TRUE(standin_->put_object("kept", "bytes").has_value());
  const std::string whole = standin_->initiate_multipart("whole").value();
  const std::string part = pattern(100 * 1024, 'w');
  auto first =
      put_presigned(standin_->presign_part("whole", whole, 1, md5_base64(part), 60s), part);
  auto last =
      put_presigned(standin_->presign_part("whole", whole, 2, md5_base64("end"), 60s), "end");
  ASSERT_TRUE(standin_
                  ->complete_multipart(
                      "whole", whole,
                      {{1, first->get_header_value("ETag")}, {2, last->get_header_value("ETag")}})
                  .has_value());
  // Left open on purpose: after the restart it must be among the open uploads but not among the
  // listed objects.
  const std::string upload = standin_->initiate_multipart("open").value();
  auto early =
      put_presigned(standin_->presign_part("open", upload, 1, md5_base64("early"), 60s), "early");
  ASSERT_EQ(early->status, 200);
  standin_->stop();
  standin_.reset();
  start();
  EXPECT_EQ(standin_->object("kept"), "bytes");
  EXPECT_EQ(standin_->object("whole"), part + "end");
  EXPECT_EQ(standin_->open_uploads(), std::vector<std::string>{upload});
  auto listed = send({.query = {{"prefix", ""}}});
  EXPECT_EQ(all_texts(listed->body, "Key"), (std::vector<std::string>{"kept", "whole"}));
  // A part received before the restart still completes its upload.
  ASSERT_TRUE(standin_->complete_multipart("open", upload, {{1, early->get_header_value("ETag")}}));
  EXPECT_EQ(standin_->object("open"), "early");
}

TEST_F(StorageStandInTest, ARestartGivesBackAnUploadWhoseCompletionNeverCommitted) {
  const std::string key = "interrupted";
  const std::string upload = standin_->initiate_multipart(key).value();
  auto put = put_presigned(standin_->presign_part(key, upload, 1, md5_base64("only"), 60s), "only");
  ASSERT_EQ(put->status, 200);
  standin_->stop();
  standin_.reset();
  // As a crash leaves it between moving the upload's parts to the object and writing the
  // object's metadata, beside the data of an object whose metadata never got written.
  const auto data = dir_.path() / "data";
  // An object's files are named after the SHA-256 of its key, in hex; the part data lies in a
  // folder with a dot and the upload id added.
  const std::string hashed = sha256_hex(as_bytes(key));
  // Moves the parts but writes no metadata file, so the object does not count as stored and the
  // upload has to come back on the next start.
  std::filesystem::rename(data / "uploads" / upload, data / "objects" / (hashed + "." + upload));
  std::filesystem::create_directory(data / "objects" / (hashed + ".ORPHAN"));
  std::filesystem::copy_file(data / "objects" / (hashed + "." + upload) / "1.part",
                             data / "objects" / (hashed + ".ORPHAN") / "1.part");
  start();
  EXPECT_FALSE(standin_->object(key).has_value());
  EXPECT_EQ(standin_->open_uploads(), std::vector<std::string>{upload});
  EXPECT_FALSE(std::filesystem::exists(data / "objects" / (hashed + ".ORPHAN")));
  // The upload that was given back still has its part and completes with the ETag from before the
  // restart.
  ASSERT_TRUE(standin_->complete_multipart(key, upload, {{1, put->get_header_value("ETag")}}));
  EXPECT_EQ(standin_->object(key), "only");
}

TEST_F(StorageStandInTest, ReadsObjectsAnEarlierVersionStoredInOneFile) {
  standin_->stop();
  standin_.reset();
  const auto objects = dir_.path() / "data" / "objects";
  const std::string hashed = sha256_hex(as_bytes(std::string("old")));
  std::filesystem::create_directories(objects);
  // In this layout the data is a plain file named by the hash alone, with a .meta file beside it
  // that holds the key in hex, the ETag and the time of change.
  testing::write_text(objects / hashed, "0123456789");
  testing::write_text(objects / (hashed + ".meta"),
                      dump_json({{"key", hex_encode(as_bytes(std::string("old")))},
                                 {"etag", "\"781E5E245D69B566979B86E28D23F2C7\""},
                                 {"modified", 1700000000}}));
  start();
  EXPECT_EQ(standin_->object("old"), "0123456789");
  auto range = send({.key = "old", .unsigned_headers = {{"Range", "bytes=3-5"}}});
  EXPECT_EQ(range->body, "345");
  // The ETag is served as the metadata gives it, not computed again from the data.
  EXPECT_EQ(range->get_header_value("ETag"), "\"781E5E245D69B566979B86E28D23F2C7\"");
  ASSERT_TRUE(standin_->put_object("old", "new").has_value());
  EXPECT_EQ(standin_->object("old"), "new");
  // Overwriting the object must also remove the old single file.
  EXPECT_FALSE(std::filesystem::exists(objects / hashed));
}

TEST_F(StorageStandInTest, PartsArriveInAnyOrderAndALaterUploadOfOneReplacesIt) {
  const std::string key = "ranges";
  const std::string upload = standin_->initiate_multipart(key).value();
  // The first part spans more of the stand-in's 1 MiB buffers than its drain has and ends inside
  // one.
  const std::vector<std::string> parts = {noise((11 << 19) + 3, 1), noise(100 * 1024, 2),
                                          noise(1000, 3)};
  auto upload_part = [&](std::uint32_t n, const std::string& bytes) {
    auto put = put_presigned(standin_->presign_part(key, upload, n, md5_base64(bytes), 60s), bytes);
    EXPECT_EQ(put->status, 200) << put->body;
    return put->get_header_value("ETag");
  };
  // Part 2 goes up first with other bytes of the same length; the later upload with parts[1] takes
  // its place, which makes this ETag stale.
  const std::string replaced = upload_part(2, noise(100 * 1024, 9));
  const std::string third = upload_part(3, parts[2]);
  const std::string first = upload_part(1, parts[0]);
  const std::string second = upload_part(2, parts[1]);
  EXPECT_EQ(standin_->requests().back()["bodySize"], 100 * 1024);
  // The stale ETag is refused and the upload stays open, so the next line can complete it.
  EXPECT_FALSE(standin_->complete_multipart(key, upload, {{1, first}, {2, replaced}, {3, third}}));
  ASSERT_TRUE(standin_->complete_multipart(key, upload, {{1, first}, {2, second}, {3, third}}));
  const std::string whole = parts[0] + parts[1] + parts[2];
  EXPECT_EQ(standin_->object(key), whole);
  // The service's multipart ETag: the MD5 of the parts' MD5s, then their count.
  auto head = send({.method = "HEAD", .key = key});
  EXPECT_EQ(head->get_header_value("ETag"),
            "\"" + upper_hex(md5_raw(md5_raw(parts[0]) + md5_raw(parts[1]) + md5_raw(parts[2]))) +
                "-3\"");

  const std::uint64_t one = parts[0].size();
  const std::uint64_t two = one + parts[1].size();
  const std::uint64_t size = whole.size();
  struct Case {
    std::uint64_t first;
    std::uint64_t last;
  };
  // Chosen around the seams between parts. With one = 5767171 and two = 5869571, the range from
  // one - 1 to two takes the last byte of part 1, all of part 2 and the first byte of part 3,
  // 102402 bytes in all.
  const std::vector<Case> cases = {
      {0, size - 1},       {0, one - 1},        {one - 10, one + 10}, {one - 1, two},
      {one, one},          {two - 1, size - 1}, {two, size - 1},      {1 << 20, (1 << 20) + 1},
      {size - 1, size - 1}};
  for (const auto& c : cases) {
    const std::string range = "bytes=" + std::to_string(c.first) + "-" + std::to_string(c.last);
    SCOPED_TRACE(range);
    auto result = send({.key = key, .unsigned_headers = {{"Range", range}}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 206);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of bytes.
    EXPECT_TRUE(result->body == whole.substr(c.first, c.last - c.first + 1));
  }
  auto all = send({.key = key});
  EXPECT_EQ(all->status, 200);
  EXPECT_TRUE(all->body == whole);
}

TEST_F(StorageStandInTest, KeepsAConnectionOpenForManyRequests) {
  ASSERT_TRUE(standin_->put_object("k", "v").has_value());
  const std::string key = "kept";
  const std::string upload = standin_->initiate_multipart(key).value();
  auto cli = client();
  cli->set_keep_alive(true);
  // Bodies read straight from the connection must end exactly where the next request starts:
  // sizes on and off a TLS record's 16 KiB and the stand-in's buffers, the smallest last.
  const std::vector<std::size_t> sizes = {112 << 10, (112 << 10) + 1, (1 << 20) + 3, 300 << 10, 1};
  std::vector<PartRef> refs;
  std::string whole;
  // Eleven requests on one connection: a GET at each even i and a part upload at each odd one, so
  // every upload is followed by a GET that fails if body bytes were left over or taken too many.
  // The single byte has to come last, as only the last part may be under 100 KiB.
  for (std::size_t i = 0; i < 2 * sizes.size() + 1; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 1) {
      const auto n = static_cast<std::uint32_t>(refs.size() + 1);
      const std::string bytes = noise(sizes[refs.size()], static_cast<unsigned>(i));
      auto put = put_presigned(standin_->presign_part(key, upload, n, md5_base64(bytes), 60s),
                               bytes, true, cli.get());
      ASSERT_TRUE(put);
      ASSERT_EQ(put->status, 200) << put->body;
      refs.push_back({n, put->get_header_value("ETag")});
      whole += bytes;
      continue;
    }
    auto result = send({.key = "k"}, {}, cli.get());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, "v");
    // So the library's default answers the fifth request of every connection.
    EXPECT_NE(result->get_header_value("Connection"), "close");
  }
  auto completed = standin_->complete_multipart(key, upload, refs);
  ASSERT_TRUE(completed.has_value()) << completed.error();
  EXPECT_TRUE(standin_->object(key) == whole);
}

// A client that goes away inside a part's body leaves no part behind and no worker waiting.
TEST_F(StorageStandInTest, APartCutShortIsNotKept) {
  const std::string key = "cut";
  const std::string upload = standin_->initiate_multipart(key).value();
  const std::string bytes = noise(1 << 20, 5);
  const PresignedPart part = standin_->presign_part(key, upload, 1, md5_base64(bytes), 60s);
  {
    httplib::SSLClient cli(kHost, standin_->port());
    cli.set_hostname_addr_map({{kHost, "127.0.0.1"}});
    // This client is set up without the test CA, so it cannot check the certificate.
    cli.enable_server_certificate_verification(false);
    httplib::Headers headers{{"Host", kHost}};
    headers.insert(part.headers.begin(), part.headers.end());
    // The provider claims the whole part and stops after a tenth of it.
    std::size_t sent = 0;
    auto put = cli.Put(
        part.url.substr(("https://" + kHost).size()), headers, bytes.size(),
        [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // A tenth of the 1 MiB is 104857 bytes. In steps of 4096 the offset 102400 is still sent
          // and 106496 is not, so at most 106496 bytes leave before the provider gives up.
          if (offset >= bytes.size() / 10) return false;
          sent += 4096;
          return sink.write(bytes.data() + offset, 4096);
        },
        "application/octet-stream");
    EXPECT_FALSE(put);
    EXPECT_GT(sent, 0u);
  }
  // The same pre-signed address is used again, now with the whole body, and must work as if the
  // first attempt had never been made.
  auto put = put_presigned(part, bytes);
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  ASSERT_TRUE(standin_->complete_multipart(key, upload, {{1, put->get_header_value("ETag")}}));
  EXPECT_TRUE(standin_->object(key) == bytes);
}

TEST_F(StorageStandInTest, FailsTheNthRequestAsTold) {
  ASSERT_TRUE(standin_->put_object("f", "v").has_value());
  ASSERT_TRUE(standin_
                  ->set_faults({{"fail_nth",
                                 {{"n", 2},
                                  {"status", 503},
                                  {"code", "ServiceUnavailable"},
                                  {"message", "Please reduce your request rate."}}}})
                  .has_value());
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i)
    statuses.push_back(send({.key = "f"})->status);
  // Requests are counted from 1, starting when the faults are set, and only the second one fails.
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 200}));
  // Setting faults starts the count over, so the very next request fails. Without a code in the
  // fault, the answer says InternalError.
  ASSERT_TRUE(standin_->set_faults({{"fail_nth", {{"n", 1}, {"status", 500}}}}).has_value());
  auto failed = send({.method = "HEAD", .key = "f"});
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(error_code(failed), "InternalError");
}

TEST_F(StorageStandInTest, DropsTheNthConnection) {
  ASSERT_TRUE(standin_->put_object("d", "v").has_value());
  ASSERT_TRUE(standin_->set_faults({{"drop_nth", 2}}).has_value());
  EXPECT_TRUE(send({.key = "d"}));
  auto dropped = send({.key = "d"});
  EXPECT_FALSE(dropped);
  auto next = send({.key = "d"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "v");
  // Index 1 is the second request; it is logged with status 0 because no answer was sent.
  EXPECT_EQ(standin_->requests()[1]["status"], 0);
}

TEST_F(StorageStandInTest, DelaysEveryAnswer) {
  ASSERT_TRUE(standin_->put_object("slow", "v").has_value());
  ASSERT_TRUE(standin_->set_faults({{"delay_ms", 400}}).has_value());
  auto cli = client();
  // Zero seconds and 50000 microseconds, well under the 400 ms delay, so this client gives up
  // while the patient one below gets its answer.
  cli->set_read_timeout(0, 50 * 1000);
  EXPECT_FALSE(send({.key = "slow"}, {}, cli.get()));
  auto patient = send({.key = "slow"});
  ASSERT_TRUE(patient);
  EXPECT_EQ(patient->body, "v");
}

// The faults of one path leave every other one alone, and its requests are the only ones counted;
// "*<end>" names every path that ends so.
TEST_F(StorageStandInTest, FaultsOfOnePathAreCountedThereAlone) {
  for (const char* key : {"p", "q", "r", "a/r"})
    ASSERT_TRUE(standin_->put_object(key, "v").has_value());
  for (const Json& paths : {Json::array({"/q", "/r"}), Json::array({"/q", "*r"})}) {
    ASSERT_TRUE(standin_->set_faults({{"path", paths}, {"fail_nth", {{"n", 2}, {"status", 500}}}})
                    .has_value());
    std::vector<int> statuses;
    for (const char* key : {"p", "q", "p", "r", "q"})
      statuses.push_back(send({.key = key})->status);
    // Only /q and /r count: q is the first, r the second and thus the one that fails, and the last
    // q is the third. The two requests for p pass uncounted.
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 500, 200})) << paths.dump();
  }
  ASSERT_TRUE(standin_->set_faults({{"path", "*a/r"}, {"fail_nth", {{"n", 1}, {"status", 500}}}})
                  .has_value());
  // /r does not end in a/r, so this request is not counted and the fault still waits for the next
  // one.
  EXPECT_EQ(send({.key = "r"})->status, 200);
  EXPECT_EQ(send({.key = "a/r"})->status, 500);
}

// A held answer goes out once the faults are set again, while other paths are answered meanwhile.
TEST_F(StorageStandInTest, HoldsTheAnswersOfAPathUntilTheFaultsChange) {
  for (const char* key : {"held", "free"})
    ASSERT_TRUE(standin_->put_object(key, "v").has_value());
  ASSERT_TRUE(standin_->set_faults({{"path", "/held"}, {"hold", true}}).has_value());
  // Sent from another thread, since the call does not return until the answer is let go.
  auto held = std::async(std::launch::async, [&] { return send({.key = "held"}); });
  EXPECT_EQ(send({.key = "free"})->body, "v");
  const Json seen = standin_->requests();
  // A request enters the log when it is answered, so the held one is not in it yet.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/free");
  // An empty object clears the faults, which releases the held answer.
  ASSERT_TRUE(standin_->set_faults(Json::object()).has_value());
  auto answer = held.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "v");
}

TEST_F(StorageStandInTest, ExpiredTokenFaultRefusesSignedRequests) {
  ASSERT_TRUE(standin_->put_object("t", "v").has_value());
  ASSERT_TRUE(standin_->set_faults({{"expired_token", true}}).has_value());
  // The credentials are still valid for an hour; the refusal comes from the fault alone.
  auto refused = send({.key = "t"});
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(error_code(refused), "SecurityTokenExpired");
  ASSERT_TRUE(standin_->set_faults(Json::object()).has_value());
  EXPECT_EQ(send({.key = "t"})->status, 200);
}

TEST_F(StorageStandInTest, RefusesMalformedFaults) {
  for (const char* text :
       {R"("on")", R"({"drop_nth": 0})", R"({"delay_ms": -1})", R"({"fail_nth": {"n": 1}})",
        R"({"fail_nth": {"n": 1, "status": 200}})", R"({"ignore_range": 1})", R"({"drop": 1})",
        R"({"hold": "yes"})", R"({"path": 3})", R"({"path": ["/a", 3]})"}) {
    SCOPED_TRACE(text);
    // Each text is valid JSON, so the refusal comes from set_faults. Counts start at 1, delays
    // cannot be negative, fail_nth needs a status and does not take 200, flags must be booleans, a
    // path is a string or a list of strings, and a name it does not know is refused, not ignored.
    EXPECT_FALSE(standin_->set_faults(parse_json(text).value()).has_value());
  }
}

}  // namespace
}  // namespace veltrin::dev
