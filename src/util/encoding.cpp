/*
 * Turns bytes into hex and base64 text and back, refusing malformed text instead of skipping over
 * it. Both base64 decoders run base64_decode_into and differ in where the bytes land: a growing
 * vector, or SecretSink over a buffer sized beforehand. Bytes may already have been pushed when
 * decoding fails, so both callers drop their buffer on an error.
 */
#include "util/encoding.h"

#include <array>

namespace veltrin {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Accepts both cases, though hex_encode writes lower case only; -1 can't be mistaken for a digit's
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte outside the alphabet stays -1, '=' included, so padding in the middle of a text is
// refused.
constexpr std::array<int, 256> make_base64_table() {
  std::array<int, 256> table{};
  for (auto& v : table)
    v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    // The cast matters where char is signed: a byte over 127 would otherwise give a negative
    // index.
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
  }
  return table;
}
constexpr std::array<int, 256> kBase64Table = make_base64_table();

// Decodes into any byte container with push_back; the caller picks a wiping one for keys.
template <typename Out>
std::expected<void, std::string> base64_decode_into(std::string_view text, Out& out) {
  if (text.size() % 4 != 0) return std::unexpected("invalid base64 length");
  std::size_t padding = 0;
  // The length check above means a non-empty text has at least four characters, so looking at the
  // last two is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - padding;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const int v = kBase64Table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected("invalid base64 character");
    // "TQ==" gives 19 and 16, so the buffer is 1232 with 12 bits; the top eight are 77 ('M') and
    // the four left are zero. "TR==" leaves a 1 there and is refused. Old bits may shift off the
    // top, as no more than 12 are ever in use.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
    return std::unexpected("invalid base64 padding");
  }
  return {};
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("invalid hex length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("invalid hex character");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes need 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(kBase64Alphabet[n >> 18 & 63]);
    out.push_back(kBase64Alphabet[n >> 12 & 63]);
    out.push_back(kBase64Alphabet[n >> 6 & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two bytes give three and "=". The missing low
  // bits are zero, as the decoder demands.
  if (rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out.push_back(kBase64Alphabet[n >> 18 & 63]);
    out.push_back(kBase64Alphabet[n >> 12 & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[n >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  if (auto r = base64_decode_into(text, out); !r) return std::unexpected(r.error());
  return out;
}

namespace {
// A push_back sink over a pre-sized secret buffer, so no reallocation leaves copies behind.
struct SecretSink {
  // push_back does no bounds check, so the buffer must hold three bytes for every four characters
  // of text.
  SecretBytes& bytes;
  std::size_t used = 0;
  void push_back(std::uint8_t b) { bytes.data()[used++] = b; }
};
}  // namespace

std::expected<SecretBytes, std::string> base64_decode_secret(std::string_view text) {
  SecretBytes out(text.size() / 4 * 3);
  SecretSink sink{out};
  if (auto r = base64_decode_into(text, sink); !r) return std::unexpected(r.error());
  // The first buffer is sized as if there were no padding; for "TQ==" it has 3 bytes and 1 is
  // used, so the result is trimmed to that.
  SecretBytes exact(out.span().first(sink.used));
  return exact;
}

}  // namespace veltrin
