/*
 * Turns one chunk of a source file into one sealed part of an encrypted stream.
 * file_stream_encryptor picks the key and makes the encryptor; seal_source_part then works out the
 * record's length, reads that many bytes into the body and encrypts them in place. Failures come
 * back as text with the cause after a colon.
 */
#include "backup/part_sealing.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/secret_bytes.h"

namespace veltrin {
namespace {

std::unexpected<std::string> failure(std::string_view message, std::string_view cause) {
  return std::unexpected(fmt::format("{}: {}", message, cause));
}

// Linux cannot keep writers out of the source, so the metadata must still match the first check
// before each part: a record is never encrypted twice under one nonce with different content.
std::expected<std::size_t, std::string> read_record(const SourceFile& source, std::uint64_t offset,
                                                    std::span<std::uint8_t> plaintext) {
  // Compares with the snapshot taken earlier, so the source must have one by now: it is
  // dereferenced unchecked.
  if (auto same = source.unchanged_since(*source.snapshot()); !same) {
    return std::unexpected(std::move(same.error()));
  }
  std::size_t filled = 0;
  // One read may give fewer bytes than asked, so reading goes on until the span is full.
  while (filled < plaintext.size()) {
    auto n = source.read_at(offset + filled, plaintext.subspan(filled));
    if (!n) return failure("读取文件失败", n.error());
    // Zero bytes means the file ended early; the short count lets the caller notice it.
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

}  // namespace

std::expected<StreamEncryptor, std::string> file_stream_encryptor(
    std::span<const std::uint8_t> master_key, std::string_view object_key,
    std::uint8_t stream_key_version, const StreamNoncePrefix& nonce_prefix,
    std::uint64_t chunk_size) {
  // Key version 1 derives a key from the master key and the object key; every other version uses
  // the master key as it is.
  const SecretBytes key =
      stream_key_version == 1 ? derive_file_key(master_key, object_key) : SecretBytes(master_key);
  auto created = StreamEncryptor::create(key.span(), nonce_prefix, chunk_size);
  if (!created) return failure("初始化流式加密失败", error_text(created.error()));
  return std::move(*created);
}

std::uint64_t record_plaintext_size(std::uint32_t index, std::uint64_t chunk_size,
                                    std::uint64_t original_size) {
  // Widened before multiplying, since a 32-bit product could wrap. With chunks of 100 and a size
  // of 250, record 2 starts at 200 and holds 50 bytes, and record 3 holds 0.
  const std::uint64_t offset = std::uint64_t{index} * chunk_size;
  return offset >= original_size ? 0 : std::min(chunk_size, original_size - offset);
}

std::expected<void, std::string> seal_source_part(const SourceFile& source,
                                                  const StreamEncryptor& encryptor,
                                                  std::uint32_t index, bool last,
                                                  std::uint64_t original_size, ByteBuffer& body) {
  const std::uint64_t chunk_size = encryptor.chunk_size();
  const std::uint64_t expected = record_plaintext_size(index, chunk_size, original_size);
  // The plaintext needs no buffer of its own: it is read where its ciphertext will be.
  auto read = read_record(source, std::uint64_t{index} * chunk_size,
                          encryptor.part_plaintext(index, expected, body));
  if (!read) return std::unexpected(std::move(read.error()));
  // Checked before sealing, so a truncated read is never encrypted.
  if (*read != expected) return std::unexpected(std::string(kSourceSizeChanged));
  auto sealed = encryptor.seal_part(index, last, body);
  if (!sealed) return failure("加密文件失败", error_text(sealed.error()));
  return {};
}

}  // namespace veltrin
