#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/service_error.h"
#include "storage/storage_standin.h"
#include "util/file_io.h"

namespace veltrin::dev {

struct ObjectInfo {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;  // quoted, as the service sends it
  std::chrono::system_clock::time_point modified;
};

// An object opened for reading: the descriptor stays valid when the object is replaced meanwhile.
struct OpenObject {
  ObjectInfo info;
  std::shared_ptr<UniqueFd> file;
};

struct ListPage {
  std::vector<ObjectInfo> contents;
  bool truncated = false;
  std::string next_marker;  // set when truncated
};

// Objects and multipart uploads on disk. File names are hashes of the keys, so that no key,
// whatever its bytes, can name a path of its own; the keys themselves live in small metadata files.
//   objects/<sha256(key)>        the bytes
//   objects/<sha256(key)>.meta   {"key": hex, "etag", "modified"}
//   uploads/<id>/upload.meta     {"key": hex}
//   uploads/<id>/<n>.part        part n
class ObjectStore {
 public:
  static constexpr std::uint64_t kMinPartSize = 100 * 1024;
  static constexpr std::uint32_t kMaxPartNumber = 10000;

  static std::expected<std::unique_ptr<ObjectStore>, std::string> open(
      const std::filesystem::path& root);

  std::expected<void, std::string> put(const std::string& key, std::string_view bytes);
  std::optional<OpenObject> open_object(const std::string& key) const;
  std::optional<std::string> read_all(const std::string& key) const;
  // Keys after `marker` that begin with `prefix`, in byte order.
  ListPage list(std::string_view prefix, std::string_view marker, std::size_t max_keys) const;

  std::expected<std::string, ServiceError> initiate(const std::string& key);
  // Checks `content_md5` (standard base64 of the part's MD5) when given; returns the part's ETag.
  std::expected<std::string, ServiceError> put_part(const std::string& key,
                                                    const std::string& upload_id,
                                                    std::uint32_t part_number,
                                                    std::string_view bytes,
                                                    const std::optional<std::string>& content_md5);
  // Returns the new object's ETag.
  std::expected<std::string, ServiceError> complete(const std::string& key,
                                                    const std::string& upload_id,
                                                    const std::vector<PartRef>& parts);
  std::expected<void, ServiceError> abort(const std::string& key, const std::string& upload_id);
  std::vector<std::string> open_uploads() const;

 private:
  struct Entry {
    std::uint64_t size = 0;
    std::string etag;
    std::chrono::system_clock::time_point modified;
  };

  explicit ObjectStore(std::filesystem::path root) : root_(std::move(root)) {}
  std::expected<void, std::string> load();
  std::filesystem::path object_path(const std::string& key) const;
  std::filesystem::path upload_path(const std::string& upload_id) const;
  std::expected<void, ServiceError> check_upload(const std::string& key,
                                                 const std::string& upload_id) const;
  std::expected<void, std::string> record(const std::string& key, Entry entry);
  std::expected<std::string, ServiceError> assemble(const std::string& upload_id,
                                                    const std::vector<PartRef>& parts,
                                                    const std::filesystem::path& out) const;

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> objects_;        // guarded by mutex_
  std::map<std::string, std::string> uploads_;  // upload id -> key; guarded by mutex_
};

}  // namespace veltrin::dev
