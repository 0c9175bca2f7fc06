#include "storage/object_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "crypto/digest.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/random.h"

namespace veltrin::dev {
namespace {

namespace fs = std::filesystem;
using Md5Digest = std::array<std::uint8_t, 16>;

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) {
    require(ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1);
  }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  ~Md5() { EVP_MD_CTX_free(ctx_); }

  void update(std::span<const std::uint8_t> data) {
    require(EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1);
  }
  Md5Digest finish() {
    Md5Digest out{};
    unsigned int n = 0;
    require(EVP_DigestFinal_ex(ctx_, out.data(), &n) == 1);
    return out;
  }

 private:
  // Fails only when out of memory; nothing sensible can follow.
  static void require(bool ok) {
    if (!ok) {
      std::fputs("fatal: MD5 failed\n", stderr);
      std::abort();
    }
  }
  EVP_MD_CTX* ctx_;
};

Md5Digest md5(std::string_view bytes) {
  Md5 hash;
  hash.update(as_bytes(bytes));
  return hash.finish();
}

std::string upper_hex(std::span<const std::uint8_t> bytes) {
  std::string text = hex_encode(bytes);
  std::ranges::transform(text, text.begin(), [](char c) { return c >= 'a' ? c - 'a' + 'A' : c; });
  return text;
}

std::string quoted(std::string text) {
  return "\"" + text + "\"";
}

// The client may send an ETag with or without its quotes, in either case.
std::string bare_etag(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"')
    etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"')
    etag.remove_suffix(1);
  std::string text(etag);
  std::ranges::transform(text, text.begin(),
                         [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
  return text;
}

std::expected<Json, std::string> read_meta(const fs::path& path) {
  auto text = read_file_if_present(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected("missing " + path.string());
  auto json = parse_json(**text);
  if (!json || !json->is_object() || !(*json)["key"].is_string()) {
    return std::unexpected("unreadable " + path.string());
  }
  return json;
}

std::expected<std::string, std::string> meta_key(const Json& meta, const fs::path& path) {
  auto key = hex_decode(meta["key"].get<std::string>());
  if (!key) return std::unexpected("unreadable key in " + path.string());
  return std::string(key->begin(), key->end());
}

std::string new_upload_id() {
  std::uint8_t bytes[16];
  random_fill(bytes);
  return upper_hex(bytes);
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// Appends the file to `out`, hashing what it copies.
std::expected<Md5Digest, std::string> copy_hashed(const fs::path& from, int out,
                                                  const fs::path& out_path) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(system_failure("open", from, errno));
  Md5 hash;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_failure("read", from, errno));
    }
    const auto chunk = std::span(buffer).first(static_cast<std::size_t>(n));
    hash.update(chunk);
    if (auto written = write_all(out, chunk, out_path); !written) {
      return std::unexpected(written.error());
    }
  }
  return hash.finish();
}

// Replaces the file through a rename, so that readers never see half of it. Nothing is synced:
// a stand-in's data need not survive a crash of the machine.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path;
  temporary += ".writing";
  UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return std::unexpected(system_failure("open", temporary, errno));
  if (auto written = write_all(out.get(), as_bytes(bytes), temporary); !written) {
    return std::unexpected(written.error());
  }
  if (out.close() != 0) return std::unexpected(system_failure("close", temporary, errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(system_failure("rename", temporary, errno));
  }
  return {};
}

ServiceError malformed_xml() {
  return {400, "MalformedXML",
          "The XML you provided was not well-formed or did not validate against our published "
          "schema."};
}

}  // namespace

std::expected<std::unique_ptr<ObjectStore>, std::string> ObjectStore::open(const fs::path& root) {
  std::error_code error;
  for (const char* folder : {"objects", "uploads"}) {
    fs::create_directories(root / folder, error);
    if (error)
      return std::unexpected("create " + (root / folder).string() + ": " + error.message());
  }
  std::unique_ptr<ObjectStore> store(new ObjectStore(root));
  if (auto loaded = store->load(); !loaded) return std::unexpected(loaded.error());
  return store;
}

std::expected<void, std::string> ObjectStore::load() {
  std::error_code error;
  for (const auto& item : fs::directory_iterator(root_ / "objects", error)) {
    if (item.path().extension() != ".meta") continue;
    auto meta = read_meta(item.path());
    if (!meta) return std::unexpected(meta.error());
    auto key = meta_key(*meta, item.path());
    if (!key) return std::unexpected(key.error());
    Entry entry;
    entry.etag = (*meta).value("etag", "");
    entry.modified = std::chrono::system_clock::from_time_t((*meta).value("modified", 0));
    entry.size = fs::file_size(object_path(*key), error);
    if (error)
      return std::unexpected("size of " + object_path(*key).string() + ": " + error.message());
    objects_.emplace(std::move(*key), std::move(entry));
  }
  if (error) return std::unexpected("list objects: " + error.message());
  for (const auto& item : fs::directory_iterator(root_ / "uploads", error)) {
    auto meta = read_meta(item.path() / "upload.meta");
    if (!meta) return std::unexpected(meta.error());
    auto key = meta_key(*meta, item.path());
    if (!key) return std::unexpected(key.error());
    uploads_.emplace(item.path().filename().string(), std::move(*key));
  }
  if (error) return std::unexpected("list uploads: " + error.message());
  return {};
}

fs::path ObjectStore::object_path(const std::string& key) const {
  return root_ / "objects" / sha256_hex(as_bytes(key));
}

fs::path ObjectStore::upload_path(const std::string& upload_id) const {
  return root_ / "uploads" / upload_id;
}

std::expected<void, std::string> ObjectStore::record(const std::string& key, Entry entry) {
  Json meta = {{"key", hex_encode(as_bytes(key))},
               {"etag", entry.etag},
               {"modified", unix_seconds(entry.modified)}};
  fs::path meta_path = object_path(key);
  meta_path += ".meta";
  if (auto written = write_file(meta_path, dump_json(meta)); !written) {
    return std::unexpected(written.error());
  }
  objects_[key] = std::move(entry);
  return {};
}

std::expected<void, std::string> ObjectStore::put(const std::string& key, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (auto written = write_file(object_path(key), bytes); !written) {
    return std::unexpected(written.error());
  }
  return record(key,
                {bytes.size(), quoted(upper_hex(md5(bytes))), std::chrono::system_clock::now()});
}

std::optional<OpenObject> ObjectStore::open_object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto found = objects_.find(key);
  if (found == objects_.end()) return std::nullopt;
  auto file = std::make_shared<UniqueFd>(::open(object_path(key).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file->valid()) return std::nullopt;
  const Entry& entry = found->second;
  return OpenObject{{key, entry.size, entry.etag, entry.modified}, std::move(file)};
}

std::optional<std::string> ObjectStore::read_all(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (!objects_.contains(key)) return std::nullopt;
  auto bytes = read_file_if_present(object_path(key));
  if (!bytes) return std::nullopt;
  return *bytes;
}

ListPage ObjectStore::list(std::string_view prefix, std::string_view marker,
                           std::size_t max_keys) const {
  std::lock_guard lock(mutex_);
  max_keys = std::max<std::size_t>(max_keys, 1);
  ListPage page;
  auto item = objects_.upper_bound(std::string(marker));
  // Before the prefix nothing can match; jump there.
  if (item != objects_.end() && item->first < prefix)
    item = objects_.lower_bound(std::string(prefix));
  for (; item != objects_.end() && item->first.starts_with(prefix); ++item) {
    if (page.contents.size() == max_keys) {
      page.truncated = true;
      page.next_marker = page.contents.back().key;
      break;
    }
    page.contents.push_back(
        {item->first, item->second.size, item->second.etag, item->second.modified});
  }
  return page;
}

std::expected<std::string, ServiceError> ObjectStore::initiate(const std::string& key) {
  std::lock_guard lock(mutex_);
  const std::string upload_id = new_upload_id();
  std::error_code error;
  fs::create_directories(upload_path(upload_id), error);
  if (error) return std::unexpected(internal_error("create upload: " + error.message()));
  const Json meta = {{"key", hex_encode(as_bytes(key))}};
  if (auto written = write_file(upload_path(upload_id) / "upload.meta", dump_json(meta));
      !written) {
    return std::unexpected(internal_error(written.error()));
  }
  uploads_.emplace(upload_id, key);
  return upload_id;
}

std::expected<void, ServiceError> ObjectStore::check_upload(const std::string& key,
                                                            const std::string& upload_id) const {
  const auto found = uploads_.find(upload_id);
  if (found == uploads_.end() || found->second != key) return std::unexpected(no_such_upload());
  return {};
}

std::expected<std::string, ServiceError> ObjectStore::put_part(
    const std::string& key, const std::string& upload_id, std::uint32_t part_number,
    std::string_view bytes, const std::optional<std::string>& content_md5) {
  std::lock_guard lock(mutex_);
  if (auto known = check_upload(key, upload_id); !known) return std::unexpected(known.error());
  if (part_number < 1 || part_number > kMaxPartNumber) {
    return std::unexpected(
        invalid_argument("Part number must be an integer between 1 and 10000, inclusive."));
  }
  const Md5Digest digest = md5(bytes);
  if (content_md5) {
    auto claimed = base64_decode(*content_md5);
    if (!claimed || !std::ranges::equal(*claimed, digest)) {
      return std::unexpected(
          ServiceError{400, "InvalidDigest", "The Content-MD5 you specified is not valid."});
    }
  }
  const fs::path part = upload_path(upload_id) / (std::to_string(part_number) + ".part");
  if (auto written = write_file(part, bytes); !written) {
    return std::unexpected(internal_error(written.error()));
  }
  return quoted(upper_hex(digest));
}

std::expected<std::string, ServiceError> ObjectStore::assemble(const std::string& upload_id,
                                                               const std::vector<PartRef>& parts,
                                                               const fs::path& out_path) const {
  UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return std::unexpected(internal_error(system_failure("open", out_path, errno)));
  std::string digests;
  for (const auto& part : parts) {
    const fs::path from = upload_path(upload_id) / (std::to_string(part.part_number) + ".part");
    auto digest = copy_hashed(from, out.get(), out_path);
    if (!digest) return std::unexpected(internal_error(digest.error()));
    if (upper_hex(*digest) != bare_etag(part.etag)) return std::unexpected(invalid_part());
    digests.append(reinterpret_cast<const char*>(digest->data()), digest->size());
  }
  if (out.close() != 0) {
    return std::unexpected(internal_error(system_failure("close", out_path, errno)));
  }
  return quoted(upper_hex(md5(digests)) + "-" + std::to_string(parts.size()));
}

std::expected<std::string, ServiceError> ObjectStore::complete(const std::string& key,
                                                               const std::string& upload_id,
                                                               const std::vector<PartRef>& parts) {
  std::lock_guard lock(mutex_);
  if (auto known = check_upload(key, upload_id); !known) return std::unexpected(known.error());
  if (parts.empty()) return std::unexpected(malformed_xml());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].part_number <= parts[i - 1].part_number) {
      return std::unexpected(ServiceError{400, "InvalidPartOrder",
                                          "The list of parts was not in ascending order. Parts "
                                          "list must be specified in order by part number."});
    }
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::error_code error;
    const auto size = fs::file_size(
        upload_path(upload_id) / (std::to_string(parts[i].part_number) + ".part"), error);
    if (error) return std::unexpected(invalid_part());
    if (i + 1 < parts.size() && size < kMinPartSize) {
      return std::unexpected(ServiceError{
          400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed size."});
    }
    total += size;
  }
  fs::path assembling = object_path(key);
  assembling += ".assembling";
  auto etag = assemble(upload_id, parts, assembling);
  std::error_code error;
  if (!etag) {
    fs::remove(assembling, error);
    return std::unexpected(etag.error());
  }
  fs::rename(assembling, object_path(key), error);
  if (error) return std::unexpected(internal_error("rename: " + error.message()));
  if (auto recorded = record(key, {total, *etag, std::chrono::system_clock::now()}); !recorded) {
    return std::unexpected(internal_error(recorded.error()));
  }
  fs::remove_all(upload_path(upload_id), error);
  uploads_.erase(upload_id);
  return *etag;
}

std::expected<void, ServiceError> ObjectStore::abort(const std::string& key,
                                                     const std::string& upload_id) {
  std::lock_guard lock(mutex_);
  if (auto known = check_upload(key, upload_id); !known) return std::unexpected(known.error());
  std::error_code error;
  fs::remove_all(upload_path(upload_id), error);
  if (error) return std::unexpected(internal_error("remove upload: " + error.message()));
  uploads_.erase(upload_id);
  return {};
}

std::vector<std::string> ObjectStore::open_uploads() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, key] : uploads_)
    ids.push_back(id);
  return ids;
}

}  // namespace veltrin::dev
