#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oss/oss_client.h"
#include "oss/oss_error.h"

namespace veltrin {

// Ranged reads ask for at most this much at a time.
inline constexpr std::uint64_t kReadSegmentSize = 10 * 1024 * 1024;

// One page of a bucket listing.
struct ListObjectsPage {
  std::vector<std::string> keys;  // in document order, folder placeholders ("…/") left out
  // The size the listing gives each of the keys, when it gives a readable one.
  std::vector<std::optional<std::uint64_t>> sizes;
  std::optional<std::string> next_marker;
  bool is_truncated = false;
};

// The object's size from a signed HEAD.
std::expected<std::uint64_t, OssError> head_object(const OssClient& client, std::string_view key);

// The whole object in memory: one GET up to 10 MiB, 10 MiB ranges above. Every range must come
// back exactly as asked and the bytes must add up to the HEAD size.
std::expected<std::vector<std::uint8_t>, OssError> get_object(const OssClient& client,
                                                              std::string_view key);

// The object into the file (created or truncated, folders made), range by range, holding no more
// than one range in memory; gives the bytes written. A failure leaves what was written.
std::expected<std::uint64_t, OssError> download_to_file(const OssClient& client,
                                                        std::string_view key,
                                                        const std::filesystem::path& path);

// Takes the bytes of an object as they arrive; a failure it gives stops the read.
using ObjectConsumer = std::function<std::optional<OssError>(std::span<const char>)>;

// The object of `size` bytes (as HEAD gave it) from byte `start` to its end, range by range as
// download_to_file reads it, into `consume`; gives the bytes taken.
std::expected<std::uint64_t, OssError> read_object_from(const OssClient& client,
                                                        std::string_view key, std::uint64_t size,
                                                        std::uint64_t start,
                                                        const ObjectConsumer& consume);

struct ListedObject {
  std::string key;
  std::optional<std::uint64_t> size;
};

// Every object under the prefix with the size the listing gives it, page after page.
std::expected<std::vector<ListedObject>, OssError> list_objects_with_sizes(const OssClient& client,
                                                                           std::string_view prefix);

// Every key under the prefix, page after page, in the order received.
std::expected<std::vector<std::string>, OssError> list_objects(const OssClient& client,
                                                               std::string_view prefix);

std::expected<ListObjectsPage, OssError> parse_list_objects(std::string_view xml);

}  // namespace veltrin
