#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::dev::tds {

using Bytes = std::vector<std::uint8_t>;

// Reads a message's fields in order. A read past the end yields zeros and marks the reader
// failed, so a parser checks ok() once after its fields instead of after each.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8();
  std::uint16_t u16le();
  std::uint16_t u16be();
  std::uint32_t u32le();
  std::uint64_t u64le();
  std::span<const std::uint8_t> take(std::size_t count);
  // `units` UTF-16 code units, as UTF-8.
  std::string utf16(std::size_t units);
  void skip(std::size_t count) { (void)take(count); }
  void seek(std::size_t offset);

  bool ok() const { return ok_; }
  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return ok_ ? bytes_.size() - offset_ : 0; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};

// Builds a message's fields in order.
class ByteWriter {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16le(std::uint16_t value);
  void u16be(std::uint16_t value);
  void u32le(std::uint32_t value);
  void u32be(std::uint32_t value);
  void u64le(std::uint64_t value);
  void raw(std::span<const std::uint8_t> bytes);
  void raw(std::string_view bytes);
  // UTF-16LE of `utf8`, with no length in front.
  void utf16(std::string_view utf8);
  // B_VARCHAR: a one-byte count of UTF-16 units, then the text.
  void b_varchar(std::string_view utf8);
  // US_VARCHAR: a two-byte count of UTF-16 units, then the text.
  void us_varchar(std::string_view utf8);
  void patch_u16le(std::size_t at, std::uint16_t value);
  void patch_u16be(std::size_t at, std::uint16_t value);

  std::size_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

}  // namespace veltrin::dev::tds
