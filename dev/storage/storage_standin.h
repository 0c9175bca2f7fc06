#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/answer_latency.h"
#include "util/json.h"

namespace veltrin::dev {

// Temporary credentials the backup service stand-in hands out; the storage stand-in refuses
// requests signed with anything else.
struct TemporaryCredentials {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  std::chrono::system_clock::time_point expires;
};

struct StorageConfig {
  std::filesystem::path data_dir;       // objects and multipart parts live here
  std::string domain = "veltrin.test";  // hosts are <bucket>.oss-<region>.<domain>
  std::string region = "cn-hangzhou";
  std::string bucket = "veltrin-test";
  std::filesystem::path
      cert_file;  // server certificate (PEM) for every <bucket>.oss-<region>.<domain>
  std::filesystem::path key_file;
  int port = 0;                          // 0: any free loopback port
  std::chrono::milliseconds latency{0};  // added to every answer, as a network's round trip
  // The service's own long-term key, with which the backup service pre-signs part uploads.
  std::string service_access_key_id = "standin-service";
  std::string service_access_key_secret = "standin-service-secret";
};

struct PartRef {
  std::uint32_t part_number;
  std::string etag;  // as the client sends it in the completion list (quotes optional)
};

struct PresignedPart {
  std::string url;                             // https://<bucket>.oss-<region>.<domain>/<key>?...
  std::map<std::string, std::string> headers;  // what the PUT must carry
};

// Fault switches, as JSON (all optional):
// {"expired_token": bool,            every signed request answers 403 SecurityTokenExpired
//  "fail_nth": {"n": N, "status": S, "code": "...", "message": "..."},
//                                     the N-th request from now answers S with that error XML
//  "drop_nth": N,                     the N-th request from now gets its connection closed
//  "delay_ms": D,                     every answer waits D ms first
//  "ignore_range": bool,              GET answers 200 with the whole object, whatever Range says
//  "omit_next_marker": bool,          truncated listings carry no NextMarker
//  "hold": bool,                      every answer waits until the faults are set again, and
//                                     is then answered as the new ones say
//  "path": "/<key>" | ["/<key>", ...]} the faults above apply to requests on these paths alone
//                                     ("*<end>": any path that ends so); the others are answered
//                                     as without faults and not counted
// Setting faults replaces the earlier ones and restarts the request count.

// The object storage service as the client sees it, on HTTPS loopback.
class StorageStandIn {
 public:
  static std::expected<std::unique_ptr<StorageStandIn>, std::string> start(StorageConfig config);
  virtual ~StorageStandIn() = default;

  virtual int port() const = 0;
  virtual void stop() = 0;

  virtual void add_credentials(TemporaryCredentials credentials) = 0;
  // What every answer waits first; unlike the faults, it stays until it is set again.
  virtual AnswerLatency& latency() = 0;

  // The backup service's own multipart steps (done in process, as its back end would).
  virtual std::expected<std::string, std::string> initiate_multipart(const std::string& key) = 0;
  virtual std::expected<void, std::string> complete_multipart(
      const std::string& key, const std::string& upload_id, const std::vector<PartRef>& parts) = 0;
  virtual std::expected<void, std::string> abort_multipart(const std::string& key,
                                                           const std::string& upload_id) = 0;
  // A pre-signed PUT of one part (query mode of the V4 signature under the service key); the
  // headers include Content-MD5 (standard base64 of the part's MD5), which the stand-in checks.
  virtual PresignedPart presign_part(const std::string& key, const std::string& upload_id,
                                     std::uint32_t part_number, const std::string& content_md5,
                                     std::chrono::seconds expires) = 0;
  virtual std::vector<std::string> open_uploads() const = 0;  // upload ids not completed/aborted

  // Test access.
  virtual std::expected<void, std::string> put_object(const std::string& key,
                                                      const std::string& bytes) = 0;
  virtual std::optional<std::string> object(const std::string& key) const = 0;
  virtual std::expected<void, std::string> set_faults(const Json& faults) = 0;
  // The requests seen, the newest RequestLog::kLimit of them:
  // {"method","path","query","headers":{...},"status","bodySize"}.
  virtual Json requests() const = 0;
  virtual void clear_requests() = 0;
};

}  // namespace veltrin::dev
