#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/digest.h"
#include "storage/body_file.h"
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

// Bytes [first, first + length) of an object.
struct ObjectSpan {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// One file of an object's bytes, from `offset` in the object on.
struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::shared_ptr<UniqueFd> file;
};

// An object opened for reading: the descriptors stay valid when the object is replaced meanwhile.
struct OpenObject {
  ObjectInfo info;
  std::vector<Extent> extents;  // those that hold the span opened, in order
};

// Up to `out.size()` bytes from `offset` in the object, which must lie in the span opened; fewer
// at the end of an extent, 0 past the end of the object.
std::expected<std::size_t, std::string> read_some(const OpenObject& object, std::uint64_t offset,
                                                  std::span<char> out);

struct ListPage {
  std::vector<ObjectInfo> contents;
  bool truncated = false;
  std::string next_marker;  // set when truncated
};

// Objects and multipart uploads on disk. File names are hashes of the keys, so that no key,
// whatever its bytes, can name a path of its own; the keys themselves live in small metadata files.
//   objects/<sha256(key)>.meta        {"key": hex, "etag", "modified", "data": folder,
//                                      "parts": [[n, size], ...]}
//   objects/<sha256(key)>.<id>/<n>.part   the bytes: the parts listed, one after the other
//   uploads/<id>/upload.meta          {"key": hex}
//   uploads/<id>/<n>.part             part n
//   incoming/                         request bodies still arriving
// A part is written once, as it arrives; completing an upload moves its folder under objects/
// (an object stored whole is one part of a folder of its own) and never copies or re-reads bytes.
// The .meta file is the commit point: it is replaced through a rename, so a reader sees the old
// object or the new one, never half of either. On the next start after a crash, a completion that
// had not committed gives its upload back, open, and data that no .meta names is removed, as is
// incoming/. Nothing is synced: a stand-in's data need not survive a crash of the machine.
class ObjectStore {
 public:
  static constexpr std::uint64_t kMinPartSize = 100 * 1024;
  static constexpr std::uint32_t kMaxPartNumber = 10000;

  static std::expected<std::unique_ptr<ObjectStore>, std::string> open(
      const std::filesystem::path& root);

  std::expected<void, std::string> put(const std::string& key, std::string_view bytes);
  // Opens the span that `pick` chooses once the object's size is known.
  std::optional<OpenObject> open_object(
      const std::string& key, const std::function<ObjectSpan(const ObjectInfo&)>& pick) const;
  std::optional<std::string> read_all(const std::string& key) const;
  // Keys after `marker` that begin with `prefix`, in byte order.
  ListPage list(std::string_view prefix, std::string_view marker, std::size_t max_keys) const;

  std::expected<std::string, ServiceError> initiate(const std::string& key);
  // A file to receive a part's body into, before it is known which upload it is for.
  std::expected<BodyFile, ServiceError> receive() const;
  // Checks `content_md5` (standard base64 of the part's MD5) when given; returns the part's ETag.
  std::expected<std::string, ServiceError> put_part(const std::string& key,
                                                    const std::string& upload_id,
                                                    std::uint32_t part_number, BodyFile body,
                                                    const std::optional<std::string>& content_md5);
  // Returns the new object's ETag.
  std::expected<std::string, ServiceError> complete(const std::string& key,
                                                    const std::string& upload_id,
                                                    const std::vector<PartRef>& parts);
  std::expected<void, ServiceError> abort(const std::string& key, const std::string& upload_id);
  std::vector<std::string> open_uploads() const;

 private:
  struct Part {
    std::uint64_t size = 0;
    Md5Digest md5{};
  };
  // One part file of an object, from `offset` in the object on.
  struct Piece {
    std::uint32_t number = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  struct Entry {
    std::uint64_t size = 0;
    std::string etag;
    std::chrono::system_clock::time_point modified;
    std::string data;  // folder under objects/; empty: the single file objects/<sha256(key)>
    std::vector<Piece> parts;  // in the object's order
  };
  struct Upload {
    std::string key;
    std::map<std::uint32_t, Part> parts;
  };

  explicit ObjectStore(std::filesystem::path root) : root_(std::move(root)) {}
  std::expected<void, std::string> load();
  std::expected<void, std::string> load_objects();
  std::expected<void, std::string> load_uploads();
  std::filesystem::path meta_path(const std::string& key) const;
  std::filesystem::path data_path(const std::string& key, const Entry& entry) const;
  std::filesystem::path upload_path(const std::string& upload_id) const;
  std::expected<void, ServiceError> check_upload(const std::string& key,
                                                 const std::string& upload_id) const;
  std::expected<Entry, ServiceError> assemble(const Upload& upload,
                                              const std::vector<PartRef>& parts) const;
  // Commits `entry` as the object `key`; gives the data it replaced, to be removed.
  std::expected<std::optional<std::filesystem::path>, std::string> record(const std::string& key,
                                                                          Entry entry);

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> objects_;   // guarded by mutex_
  std::map<std::string, Upload> uploads_;  // by upload id; guarded by mutex_
};

}  // namespace veltrin::dev
