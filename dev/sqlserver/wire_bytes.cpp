/*
 * Reads and builds binary messages field by field, in little- or big-endian order as the method
 * name says. The reader's accessors go through one bounds-checked step over a shared offset, and
 * its failure flag stays set, so later reads yield nothing once one has failed. The writer appends
 * to a growing buffer, and can overwrite two bytes already written when a value becomes known
 * late.
 */
#include "sqlserver/wire_bytes.h"

#include "sqlserver/utf16.h"

namespace veltrin::dev::tds {

std::span<const std::uint8_t> ByteReader::take(std::size_t count) {
  // offset_ never exceeds the size, so the subtraction cannot wrap, whereas offset_ + count could
  // for a huge count. A failed take leaves offset_ where it was.
  if (!ok_ || count > bytes_.size() - offset_) {
    ok_ = false;
    return {};
  }
  auto out = bytes_.subspan(offset_, count);
  offset_ += count;
  return out;
}

void ByteReader::seek(std::size_t offset) {
  if (offset > bytes_.size()) {
    ok_ = false;
    return;
  }
  offset_ = offset;
}

std::uint8_t ByteReader::u8() {
  auto b = take(1);
  return b.empty() ? 0 : b[0];
}

std::uint16_t ByteReader::u16le() {
  auto b = take(2);
  return b.empty() ? 0 : static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint16_t ByteReader::u16be() {
  auto b = take(2);
  return b.empty() ? 0 : static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t ByteReader::u32le() {
  auto b = take(4);
  if (b.empty()) return 0;
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint64_t ByteReader::u64le() {
  // Separate statements fix the order: within one expression the two reads could run either way
  // round and swap the halves.
  const std::uint64_t low = u32le();
  const std::uint64_t high = u32le();
  return low | (high << 32);
}

std::string ByteReader::utf16(std::size_t units) {
  return utf8_from_utf16le(take(units * 2));
}

void ByteWriter::u16le(std::uint16_t value) {
  u8(static_cast<std::uint8_t>(value));
  u8(static_cast<std::uint8_t>(value >> 8));
}

void ByteWriter::u16be(std::uint16_t value) {
  u8(static_cast<std::uint8_t>(value >> 8));
  u8(static_cast<std::uint8_t>(value));
}

void ByteWriter::u32le(std::uint32_t value) {
  u16le(static_cast<std::uint16_t>(value));
  u16le(static_cast<std::uint16_t>(value >> 16));
}

void ByteWriter::u32be(std::uint32_t value) {
  u16be(static_cast<std::uint16_t>(value >> 16));
  u16be(static_cast<std::uint16_t>(value));
}

void ByteWriter::u64le(std::uint64_t value) {
  u32le(static_cast<std::uint32_t>(value));
  u32le(static_cast<std::uint32_t>(value >> 32));
}

void ByteWriter::raw(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void ByteWriter::raw(std::string_view bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void ByteWriter::utf16(std::string_view utf8) {
  raw(utf16le_from_utf8(utf8));
}

void ByteWriter::b_varchar(std::string_view utf8) {
  std::string encoded = utf16le_from_utf8(utf8);
  // The count is one byte, so longer text is cut to 255 units: 300 units become 510 bytes and a
  // count of 255.
  if (encoded.size() > 2 * 255) encoded.resize(2 * 255);
  u8(static_cast<std::uint8_t>(encoded.size() / 2));
  raw(encoded);
}

void ByteWriter::us_varchar(std::string_view utf8) {
  const std::string encoded = utf16le_from_utf8(utf8);
  u16le(static_cast<std::uint16_t>(encoded.size() / 2));
  raw(encoded);
}

void ByteWriter::patch_u16le(std::size_t at, std::uint16_t value) {
  // Both bytes must have been written before; indexing does not grow the buffer.
  bytes_[at] = static_cast<std::uint8_t>(value);
  bytes_[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void ByteWriter::patch_u16be(std::size_t at, std::uint16_t value) {
  bytes_[at] = static_cast<std::uint8_t>(value >> 8);
  bytes_[at + 1] = static_cast<std::uint8_t>(value);
}

}  // namespace veltrin::dev::tds
