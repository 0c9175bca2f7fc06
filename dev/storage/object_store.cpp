/*
 * Keeps objects and multipart uploads in folders under one root, with an in-memory index guarded
 * by a mutex. Writing a .meta file by rename is what commits an object: data is placed first, then
 * the .meta, then the index, and replaced data is deleted last, outside the lock. Parts arrive as
 * files of their own and are never joined; completing an upload renames its folder and records the
 * order and sizes, and reads find the right part by offset. On opening, objects are loaded before
 * uploads, because an uncommitted completion is turned back into an upload there.
 */
#include "storage/object_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <system_error>

#include "crypto/digest.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/random.h"

namespace veltrin::dev {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUploadMeta = "upload.meta";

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
  // `"9e10-2"` comes out as 9E10-2, the form upper_hex() gives, so the two compare as plain
  // strings.
  while (!etag.empty() && etag.front() == '"')
    etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"')
    etag.remove_suffix(1);
  std::string text(etag);
  std::ranges::transform(text, text.begin(),
                         [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
  return text;
}

// Fails on a file that is absent, is not a JSON object or has no string "key", so callers may read
// the key without a check. Other fields are for the caller to verify.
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

// Keys are stored as hex, so any bytes a key holds survive the trip through JSON; record() and
// initiate() encode them.
std::expected<std::string, std::string> meta_key(const Json& meta, const fs::path& path) {
  auto key = hex_decode(meta["key"].get<std::string>());
  if (!key) return std::unexpected("unreadable key in " + path.string());
  return std::string(key->begin(), key->end());
}

// 32 hex characters from 16 random bytes. It contains no dot, which load_objects() relies on when
// it splits a data folder's name into key hash and upload ID.
std::string random_name() {
  std::uint8_t bytes[16];
  random_fill(bytes);
  return upper_hex(bytes);
}

std::string part_file(std::uint32_t number) {
  return std::to_string(number) + ".part";
}

// The number of a part file's name.
std::optional<std::uint32_t> part_number_of(const std::string& name) {
  constexpr std::string_view kSuffix = ".part";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = std::string_view(name).substr(0, name.size() - kSuffix.size());
  std::uint32_t number = 0;
  // The whole stem must be digits that fit: 12.part gives 12, while 7a.part stops early and
  // 5000000000.part overflows, and both are refused.
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return number;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// Replaces the file through a rename, so that readers never see half of it. Nothing is synced:
// a stand-in's data need not survive a crash of the machine.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  // The temporary name is fixed for each target, so two writers of one path must not overlap.
  // record() is called under the lock, and the other callers write into folders with fresh random
  // names.
  fs::path temporary = path;
  temporary += ".writing";
  UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return std::unexpected(system_failure("open", temporary, errno));
  if (auto written = write_all(out.get(), as_bytes(bytes), temporary); !written) {
    return std::unexpected(written.error());
  }
  // Closing can report a write error that came late, so it is checked before the rename puts the
  // file in place.
  if (out.close() != 0) return std::unexpected(system_failure("close", temporary, errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(system_failure("rename", temporary, errno));
  }
  return {};
}

// Only for parts left over from an earlier run: new ones are hashed as they arrive.
std::expected<Md5Digest, std::string> hash_file(const fs::path& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(system_failure("open", path, errno));
  Md5 hash;
  IoBuffer buffer;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.bytes().data(), buffer.bytes().size());
    if (n == 0) return hash.finish();
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_failure("read", path, errno));
    }
    hash.update(as_bytes(std::string_view(buffer.bytes().data(), static_cast<std::size_t>(n))));
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

ServiceError malformed_xml() {
  return {400, "MalformedXML",
          "The XML you provided was not well-formed or did not validate against our published "
          "schema."};
}

}  // namespace

std::expected<std::size_t, std::string> read_some(const OpenObject& object, std::uint64_t offset,
                                                  std::span<char> out) {
  // Finds the first extent beyond `offset`, so the one before it holds the position: with extents
  // at 0 and 5242880, offset 6000000 lands 757120 bytes into the second.
  const auto after = std::ranges::upper_bound(object.extents, offset, {}, &Extent::offset);
  if (after == object.extents.begin()) return std::unexpected("read before the span opened");
  const Extent& extent = *std::prev(after);
  const std::uint64_t within = offset - extent.offset;
  // Zero means the end of the last opened extent. A read never crosses into the next extent, so
  // callers must loop, as read_all() does.
  if (within >= extent.size) return 0;
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), extent.size - within));
  for (;;) {
    // pread leaves the shared file position alone, so several readers may use one descriptor.
    const ssize_t n = ::pread(extent.file->get(), out.data(), wanted, static_cast<off_t>(within));
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::unexpected("object file shorter than recorded");
    if (errno != EINTR) return std::unexpected(std::string("read object: ") + std::strerror(errno));
  }
}

std::expected<std::unique_ptr<ObjectStore>, std::string> ObjectStore::open(const fs::path& root) {
  std::error_code error;
  // Bodies still arriving when the last run ended are of no use.
  fs::remove_all(root / "incoming", error);
  for (const char* folder : {"objects", "uploads", "incoming"}) {
    fs::create_directories(root / folder, error);
    if (error)
      return std::unexpected("create " + (root / folder).string() + ": " + error.message());
  }
  std::unique_ptr<ObjectStore> store(new ObjectStore(root));
  if (auto loaded = store->load(); !loaded) return std::unexpected(loaded.error());
  return store;
}

// Objects go first: load_objects() may move a folder back into uploads/, and load_uploads() has to
// see it.
std::expected<void, std::string> ObjectStore::load() {
  if (auto objects = load_objects(); !objects) return objects;
  return load_uploads();
}

// Reads each .meta into the index, then deals with the names no .meta accounts for. A damaged
// .meta or a part of the wrong size stops the load instead of dropping the object.
std::expected<void, std::string> ObjectStore::load_objects() {
  std::error_code error;
  std::vector<fs::path> others;
  for (const auto& item : fs::directory_iterator(root_ / "objects", error)) {
    if (item.path().extension() != ".meta") {
      others.push_back(item.path());
      continue;
    }
    auto meta = read_meta(item.path());
    if (!meta) return std::unexpected(meta.error());
    auto key = meta_key(*meta, item.path());
    if (!key) return std::unexpected(key.error());
    const Json& json = *meta;
    const std::string unreadable = "unreadable " + item.path().string();
    Entry entry;
    if (!json.value("etag", Json()).is_string() || !json.value("modified", Json()).is_number()) {
      return std::unexpected(unreadable);
    }
    entry.etag = json["etag"].get<std::string>();
    entry.modified = std::chrono::system_clock::from_time_t(json["modified"].get<std::int64_t>());
    if (json.contains("data")) {
      // Written by this version: a folder of parts.
      const Json& data = json["data"];
      const Json& parts = json.value("parts", Json());
      // The data folder must start with the .meta's own stem and contain no slash, so it lies
      // directly under objects/ and belongs to this .meta.
      const std::string prefix = item.path().stem().string() + ".";
      if (!data.is_string() || !data.get<std::string>().starts_with(prefix) ||
          data.get<std::string>().find('/') != std::string::npos || !parts.is_array()) {
        return std::unexpected(unreadable);
      }
      entry.data = data.get<std::string>();
      for (const Json& part : parts) {
        if (!part.is_array() || part.size() != 2 || !part[0].is_number_unsigned() ||
            !part[1].is_number_unsigned() || part[0].get<std::uint64_t>() > kMaxPartNumber) {
          return std::unexpected(unreadable);
        }
        const auto number = part[0].get<std::uint32_t>();
        const auto size = part[1].get<std::uint64_t>();
        const fs::path file = root_ / "objects" / entry.data / part_file(number);
        std::error_code missing;
        if (fs::file_size(file, missing) != size || missing) {
          return std::unexpected("damaged object data " + file.string());
        }
        // entry.size so far is the new part's offset: sizes of 5 and 3 MiB give offsets 0 and 5
        // MiB, and a total of 8.
        entry.parts.push_back({number, entry.size, size});
        entry.size += size;
      }
      // The completion that moved these parts here had finished.
      remove_quietly(root_ / "objects" / entry.data / kUploadMeta);
    } else {
      // Written by an earlier version: the bytes in one file.
      std::error_code missing;
      entry.size = fs::file_size(data_path(*key, entry), missing);
      if (missing) {
        return std::unexpected("size of " + data_path(*key, entry).string() + ": " +
                               missing.message());
      }
      // Number 0 is only a filler: with entry.data empty, open_object() opens the single file and
      // does not build a part name.
      entry.parts.push_back({0, 0, entry.size});
    }
    objects_.emplace(std::move(*key), std::move(entry));
  }
  if (error) return std::unexpected("list objects: " + error.message());

  // What no .meta names: a completion that did not commit gives its upload back; anything else
  // is the data of a replaced object, or of one whose .meta never got written.
  std::vector<std::string> referenced;
  for (const auto& [key, entry] : objects_) {
    referenced.push_back(entry.data.empty() ? data_path(key, entry).filename().string()
                                            : entry.data);
  }
  std::ranges::sort(referenced);
  for (const fs::path& other : others) {
    const std::string name = other.filename().string();
    if (std::ranges::binary_search(referenced, name)) continue;
    // For a folder from complete(), what follows the first dot is the upload ID. put() names its
    // folders alike but writes no upload.meta there, so what it left uncommitted is deleted.
    const auto dot = name.find('.');
    std::error_code failed;
    if (dot != std::string::npos && fs::exists(other / kUploadMeta, failed)) {
      const fs::path upload = upload_path(name.substr(dot + 1));
      if (!fs::exists(upload, failed)) {
        fs::rename(other, upload, failed);
        if (!failed) continue;
      }
    }
    remove_quietly(other);
  }
  return {};
}

// Rebuilds the open uploads from their folders; the folder's name is the ID. Part digests are not
// stored on disk, so each part is read through again here.
std::expected<void, std::string> ObjectStore::load_uploads() {
  std::error_code error;
  for (const auto& item : fs::directory_iterator(root_ / "uploads", error)) {
    auto meta = read_meta(item.path() / kUploadMeta);
    if (!meta) return std::unexpected(meta.error());
    auto key = meta_key(*meta, item.path());
    if (!key) return std::unexpected(key.error());
    Upload upload{std::move(*key), {}};
    // Collected and removed after the walk, so that the directory does not change while it is
    // being iterated.
    std::vector<fs::path> leftovers;
    std::error_code listing;
    for (const auto& file : fs::directory_iterator(item.path(), listing)) {
      const std::string name = file.path().filename().string();
      if (name == kUploadMeta) continue;
      const auto number = part_number_of(name);
      if (!number) {
        leftovers.push_back(file.path());
        continue;
      }
      auto digest = hash_file(file.path());
      if (!digest) return std::unexpected(digest.error());
      std::error_code missing;
      const auto size = fs::file_size(file.path(), missing);
      if (missing) {
        return std::unexpected("size of " + file.path().string() + ": " + missing.message());
      }
      upload.parts[*number] = {size, *digest};
    }
    if (listing) return std::unexpected("list " + item.path().string() + ": " + listing.message());
    for (const auto& leftover : leftovers)
      remove_quietly(leftover);
    uploads_.emplace(item.path().filename().string(), std::move(upload));
  }
  if (error) return std::unexpected("list uploads: " + error.message());
  return {};
}

// Hashing gives a fixed-length name without slashes, whatever the key's length or characters.
fs::path ObjectStore::meta_path(const std::string& key) const {
  return root_ / "objects" / (sha256_hex(as_bytes(key)) + ".meta");
}

// An empty entry.data means the bytes are in one file named by the key's hash; otherwise it names
// a folder of parts.
fs::path ObjectStore::data_path(const std::string& key, const Entry& entry) const {
  return root_ / "objects" / (entry.data.empty() ? sha256_hex(as_bytes(key)) : entry.data);
}

fs::path ObjectStore::upload_path(const std::string& upload_id) const {
  return root_ / "uploads" / upload_id;
}

// Commits an entry; the caller holds mutex_. The index changes only after the .meta is in place,
// so a failed write leaves the former object in both. The former data's path is returned so that
// the caller can delete it after releasing the lock.
std::expected<std::optional<fs::path>, std::string> ObjectStore::record(const std::string& key,
                                                                        Entry entry) {
  Json parts = Json::array();
  for (const auto& part : entry.parts)
    parts.push_back({part.number, part.size});
  const Json meta = {{"key", hex_encode(as_bytes(key))},
                     {"etag", entry.etag},
                     {"modified", unix_seconds(entry.modified)},
                     {"data", entry.data},
                     {"parts", std::move(parts)}};
  if (auto written = write_file(meta_path(key), dump_json(meta)); !written) {
    return std::unexpected(written.error());
  }
  std::optional<fs::path> replaced;
  if (const auto old = objects_.find(key); old != objects_.end()) {
    replaced = data_path(key, old->second);
  }
  objects_[key] = std::move(entry);
  return replaced;
}

// Stores a whole object as a single part numbered 1. The bytes are written without the lock, into
// a folder whose random suffix keeps it apart from the object's current data, so readers are held
// up only while record() runs.
std::expected<void, std::string> ObjectStore::put(const std::string& key, std::string_view bytes) {
  Entry entry{bytes.size(),
              quoted(upper_hex(md5(as_bytes(bytes)))),
              std::chrono::system_clock::now(),
              sha256_hex(as_bytes(key)) + "." + random_name(),
              {{1, 0, bytes.size()}}};
  const fs::path folder = data_path(key, entry);
  std::error_code error;
  fs::create_directory(folder, error);
  if (error) return std::unexpected("create " + folder.string() + ": " + error.message());
  if (auto written = write_file(folder / part_file(1), bytes); !written) {
    remove_quietly(folder);
    return written;
  }
  std::optional<fs::path> replaced;
  {
    std::lock_guard lock(mutex_);
    auto recorded = record(key, std::move(entry));
    if (!recorded) {
      remove_quietly(folder);
      return std::unexpected(recorded.error());
    }
    replaced = *recorded;
  }
  if (replaced) remove_quietly(*replaced);
  return {};
}

// `pick` gets the object's info and chooses the range while the lock is held, so the range and the
// files opened belong to the same entry. The descriptors keep the data readable even if the object
// is replaced and its files are deleted right after.
std::optional<OpenObject> ObjectStore::open_object(
    const std::string& key, const std::function<ObjectSpan(const ObjectInfo&)>& pick) const {
  std::lock_guard lock(mutex_);
  const auto found = objects_.find(key);
  if (found == objects_.end()) return std::nullopt;
  const Entry& entry = found->second;
  OpenObject object{{key, entry.size, entry.etag, entry.modified}, {}};
  const ObjectSpan span = pick(object.info);
  // The length is clamped before it is added, which keeps a huge one from wrapping: for 100 bytes,
  // first 90 and length 50 give end 100.
  const std::uint64_t end =
      span.first + std::min(span.length, entry.size - std::min(span.first, entry.size));
  // The extents that hold [first, end): from the last one starting at or before `first` on.
  auto part = std::ranges::upper_bound(entry.parts, span.first, {}, &Piece::offset);
  // With parts at 0, 5 and 10 MiB and a span of 2 MiB from 6 MiB, the search stops at 10 and one
  // step back gives 5; the loop then opens that part alone.
  if (part != entry.parts.begin()) --part;
  for (; part != entry.parts.end() && part->offset < end; ++part) {
    const fs::path path = entry.data.empty() ? data_path(key, entry)
                                             : data_path(key, entry) / part_file(part->number);
    auto file = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file->valid()) return std::nullopt;
    object.extents.push_back({part->offset, part->size, std::move(file)});
  }
  return object;
}

std::optional<std::string> ObjectStore::read_all(const std::string& key) const {
  auto object = open_object(key, [](const ObjectInfo& info) { return ObjectSpan{0, info.size}; });
  if (!object) return std::nullopt;
  std::string bytes(object->info.size, '\0');
  for (std::uint64_t done = 0; done < bytes.size();) {
    auto n = read_some(*object, done, std::span(bytes).subspan(done));
    if (!n || *n == 0) return std::nullopt;
    done += *n;
  }
  return bytes;
}

ListPage ObjectStore::list(std::string_view prefix, std::string_view marker,
                           std::size_t max_keys) const {
  std::lock_guard lock(mutex_);
  // At least one key per page, since next_marker is taken from the last entry and needs one to
  // exist.
  max_keys = std::max<std::size_t>(max_keys, 1);
  ListPage page;
  auto item = objects_.upper_bound(std::string(marker));
  // Before the prefix nothing can match; jump there.
  if (item != objects_.end() && item->first < prefix)
    item = objects_.lower_bound(std::string(prefix));
  for (; item != objects_.end() && item->first.starts_with(prefix); ++item) {
    // Tested only when another matching key is at hand, so a page is truncated only if more
    // follows: with three matches and max_keys 2, next_marker is the second key.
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

// The folder and its upload.meta are written before the ID enters uploads_, and without the lock,
// as nobody else knows the random ID yet.
std::expected<std::string, ServiceError> ObjectStore::initiate(const std::string& key) {
  const std::string upload_id = random_name();
  std::error_code error;
  fs::create_directories(upload_path(upload_id), error);
  if (error) return std::unexpected(internal_error("create upload: " + error.message()));
  const Json meta = {{"key", hex_encode(as_bytes(key))}};
  if (auto written = write_file(upload_path(upload_id) / kUploadMeta, dump_json(meta)); !written) {
    remove_quietly(upload_path(upload_id));
    return std::unexpected(internal_error(written.error()));
  }
  std::lock_guard lock(mutex_);
  uploads_.emplace(upload_id, Upload{key, {}});
  return upload_id;
}

// Bodies land in incoming/ under the same root, so put_part() can rename them into place. A body
// that is dropped before that deletes its own file.
std::expected<BodyFile, ServiceError> ObjectStore::receive() const {
  auto body = BodyFile::create(root_ / "incoming");
  if (!body) return std::unexpected(internal_error(body.error()));
  return std::move(*body);
}

// The caller holds mutex_. An ID that exists under another key gets the same answer as an unknown
// one.
std::expected<void, ServiceError> ObjectStore::check_upload(const std::string& key,
                                                            const std::string& upload_id) const {
  const auto found = uploads_.find(upload_id);
  if (found == uploads_.end() || found->second.key != key) return std::unexpected(no_such_upload());
  return {};
}

// `body` must be finished, so that its size and MD5 are final. The lock spans the check and the
// rename, so complete() or abort() cannot move the folder in between. On refusal the body's
// destructor deletes the received file.
std::expected<std::string, ServiceError> ObjectStore::put_part(
    const std::string& key, const std::string& upload_id, std::uint32_t part_number, BodyFile body,
    const std::optional<std::string>& content_md5) {
  std::lock_guard lock(mutex_);
  if (auto known = check_upload(key, upload_id); !known) return std::unexpected(known.error());
  if (part_number < 1 || part_number > kMaxPartNumber) {
    return std::unexpected(
        invalid_argument("Part number must be an integer between 1 and 10000, inclusive."));
  }
  if (content_md5) {
    auto claimed = base64_decode(*content_md5);
    if (!claimed || !std::ranges::equal(*claimed, body.md5())) {
      return std::unexpected(
          ServiceError{400, "InvalidDigest", "The Content-MD5 you specified is not valid."});
    }
  }
  // A part uploaded again replaces the earlier one at once, as the service does.
  if (auto moved = body.move_to(upload_path(upload_id) / part_file(part_number)); !moved) {
    return std::unexpected(internal_error(moved.error()));
  }
  uploads_[upload_id].parts[part_number] = {body.size(), body.md5()};
  return quoted(upper_hex(body.md5()));
}

// The object the listed parts make, its ETag the service's: the MD5 of the parts' MD5s, then the
// count. Everything it needs was learnt as the parts arrived.
std::expected<ObjectStore::Entry, ServiceError> ObjectStore::assemble(
    const Upload& upload, const std::vector<PartRef>& parts) const {
  // The caller holds mutex_ and has checked the order. This first pass finds each part and lays
  // out offsets; the last part alone may be under the minimum size. Numbers may have gaps, since
  // offsets follow the list.
  Entry entry;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto found = upload.parts.find(parts[i].part_number);
    if (found == upload.parts.end()) return std::unexpected(invalid_part());
    if (i + 1 < parts.size() && found->second.size < kMinPartSize) {
      return std::unexpected(ServiceError{
          400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed size."});
    }
    entry.parts.push_back({parts[i].part_number, entry.size, found->second.size});
    entry.size += found->second.size;
  }
  Md5 digests;
  for (const auto& part : parts) {
    const Md5Digest& digest = upload.parts.at(part.part_number).md5;
    if (upper_hex(digest) != bare_etag(part.etag)) return std::unexpected(invalid_part());
    // The raw digest bytes are hashed, not their hex text. For three parts the ETag ends in -3.
    digests.update(digest);
  }
  entry.etag = quoted(upper_hex(digests.finish()) + "-" + std::to_string(parts.size()));
  entry.modified = std::chrono::system_clock::now();
  return entry;
}

// Turns an upload into an object in a fixed order: check the list, move the folder, commit with
// record(), forget the upload, then clean up without the lock. A failure up to the commit leaves
// the upload open.
std::expected<std::string, ServiceError> ObjectStore::complete(const std::string& key,
                                                               const std::string& upload_id,
                                                               const std::vector<PartRef>& parts) {
  std::vector<std::uint32_t> unlisted;
  std::optional<fs::path> replaced;
  fs::path folder;
  std::string etag;
  {
    std::lock_guard lock(mutex_);
    if (auto known = check_upload(key, upload_id); !known) return std::unexpected(known.error());
    if (parts.empty()) return std::unexpected(malformed_xml());
    // Strictly ascending also rules out duplicates, and the binary search below depends on it.
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].part_number <= parts[i - 1].part_number) {
        return std::unexpected(ServiceError{400, "InvalidPartOrder",
                                            "The list of parts was not in ascending order. Parts "
                                            "list must be specified in order by part number."});
      }
    }
    const Upload& upload = uploads_.at(upload_id);
    auto entry = assemble(upload, parts);
    if (!entry) return std::unexpected(entry.error());
    for (const auto& [number, part] : upload.parts) {
      if (!std::ranges::binary_search(parts, number, {}, &PartRef::part_number)) {
        unlisted.push_back(number);
      }
    }
    // The upload's folder becomes the object's; until the .meta names it, a restart gives it
    // back as the open upload it was.
    entry->data = sha256_hex(as_bytes(key)) + "." + upload_id;
    folder = data_path(key, *entry);
    std::error_code error;
    fs::rename(upload_path(upload_id), folder, error);
    if (error) return std::unexpected(internal_error("move upload: " + error.message()));
    etag = entry->etag;
    auto recorded = record(key, std::move(*entry));
    if (!recorded) {
      // uploads_ still lists the upload, so its folder goes back to where put_part() and a retry
      // expect it.
      fs::rename(folder, upload_path(upload_id), error);
      return std::unexpected(internal_error(recorded.error()));
    }
    replaced = *recorded;
    uploads_.erase(upload_id);
  }
  // Parts the list left out are no part of the object.
  for (const auto number : unlisted)
    remove_quietly(folder / part_file(number));
  // Another write may have replaced the object by now and removed this folder; a missing path is
  // ignored.
  remove_quietly(folder / kUploadMeta);
  if (replaced) remove_quietly(*replaced);
  return etag;
}

std::expected<void, ServiceError> ObjectStore::abort(const std::string& key,
                                                     const std::string& upload_id) {
  // Moved out of the way at once, removed after: incoming/ is emptied on every start anyway.
  const fs::path removing = root_ / "incoming" / (random_name() + ".aborted");
  {
    // One rename under the lock is enough to keep later parts out. If it fails the upload stays
    // listed, as the entry is erased only afterwards.
    std::lock_guard lock(mutex_);
    if (auto known = check_upload(key, upload_id); !known) return std::unexpected(known.error());
    std::error_code error;
    fs::rename(upload_path(upload_id), removing, error);
    if (error) return std::unexpected(internal_error("remove upload: " + error.message()));
    uploads_.erase(upload_id);
  }
  remove_quietly(removing);
  return {};
}

std::vector<std::string> ObjectStore::open_uploads() const {
  // The result is a copy; an ID in it may be completed or aborted as soon as the lock is released.
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, upload] : uploads_)
    ids.push_back(id);
  return ids;
}

}  // namespace veltrin::dev
