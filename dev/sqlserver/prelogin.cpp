/*
 * Reads a client's PRELOGIN message, renders it as JSON and builds the server's answer. Both
 * directions use one layout: a table of five-byte entries (token, big-endian offset, big-endian
 * length), a terminator byte, then the data that the entries point to. option_spans cuts a payload
 * into one view per entry, and parse_prelogin folds those views into a PreloginRequest.
 */
#include "sqlserver/prelogin.h"

#include <array>
#include <vector>

#include "sqlserver/encryption_choice.h"

namespace veltrin::dev::tds {
namespace {

enum Option : std::uint8_t {
  kVersion = 0x00,
  kEncryption = 0x01,
  kInstance = 0x02,
  kThreadId = 0x03,
  kMars = 0x04,
  kTraceId = 0x05,
  kFedAuthRequired = 0x06,
  kNonce = 0x07,
  kTerminator = 0xFF,
};

// The server's own version, 16.0.1000.6 as SQL Server 2022 RTM reports it.
constexpr std::array<std::uint8_t, 6> kServerVersion{16, 0, 0x03, 0xE8, 0x00, 0x06};

// The data is a view into the payload, so an OptionSpan must not outlive the buffer it was cut
// from.
struct OptionSpan {
  std::uint8_t token;
  std::span<const std::uint8_t> data;
};

// Offsets count from the start of the payload, not from the end of the table. Each pass uses up
// five bytes, returns or fails, so the loop ends on any input, even one without a terminator.
std::expected<std::vector<OptionSpan>, std::string> option_spans(
    std::span<const std::uint8_t> payload) {
  std::vector<OptionSpan> options;
  ByteReader reader(payload);
  while (true) {
    const std::uint8_t token = reader.u8();
    if (!reader.ok()) return std::unexpected("PRELOGIN has no terminator");
    if (token == kTerminator) return options;
    const std::uint16_t offset = reader.u16be();
    const std::uint16_t length = reader.u16be();
    if (!reader.ok() || std::size_t{offset} + length > payload.size()) {
      return std::unexpected("PRELOGIN option " + std::to_string(token) + " lies outside it");
    }
    options.push_back({token, payload.subspan(offset, length)});
  }
}

// The two numbers differ in byte order: build bytes 03 E8 read as 1000, subbuild bytes 06 00 as 6.
std::string version_text(std::span<const std::uint8_t> data) {
  ByteReader reader(data);
  const std::uint8_t major = reader.u8();
  const std::uint8_t minor = reader.u8();
  const std::uint16_t build = reader.u16be();
  const std::uint16_t subbuild = reader.u16le();
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
         std::to_string(subbuild);
}

// Cuts the name at its first NUL; data without one is kept whole.
std::string instance_text(std::span<const std::uint8_t> data) {
  std::string text(data.begin(), data.end());
  if (const auto end = text.find('\0'); end != std::string::npos) text.resize(end);
  return text;
}

// An option whose data is too short for its number leaves the field unset, and an unknown token is
// ignored. Options arrive in table order, so a later duplicate with usable data replaces the
// earlier value.
void read_option(PreloginRequest& request, const OptionSpan& option) {
  ByteReader reader(option.data);
  switch (option.token) {
    case kVersion:
      request.version = version_text(option.data);
      break;
    case kEncryption:
      if (!option.data.empty()) request.encryption = option.data[0];
      break;
    case kInstance:
      request.instance = instance_text(option.data);
      break;
    case kThreadId:
      if (option.data.size() >= 4) request.thread_id = reader.u32le();
      break;
    case kMars:
      if (!option.data.empty()) request.mars = option.data[0];
      break;
    case kTraceId:
      // What is kept is whether data came with the option, not the data; the nonce is treated
      // alike.
      request.trace_id = !option.data.empty();
      break;
    case kFedAuthRequired:
      if (!option.data.empty()) request.fedauth_required = option.data[0];
      break;
    case kNonce:
      request.nonce = !option.data.empty();
      break;
    default:
      break;
  }
}

}  // namespace

std::expected<PreloginRequest, std::string> parse_prelogin(std::span<const std::uint8_t> payload) {
  auto options = option_spans(payload);
  if (!options) return std::unexpected(options.error());
  if (options->empty() || options->front().token != kVersion) {
    return std::unexpected("PRELOGIN does not start with VERSION");
  }
  PreloginRequest request;
  for (const OptionSpan& option : *options)
    read_option(request, option);
  return request;
}

Json prelogin_json(const PreloginRequest& request) {
  Json out = Json::object();
  if (request.version) out["version"] = *request.version;
  if (request.encryption) out["encryption"] = encryption_byte_name(*request.encryption);
  if (request.instance) out["instance"] = *request.instance;
  if (request.thread_id) out["threadId"] = *request.thread_id;
  if (request.mars) out["mars"] = *request.mars;
  out["traceId"] = request.trace_id;
  if (request.fedauth_required) out["fedAuthRequired"] = *request.fedauth_required;
  if (request.nonce) out["nonce"] = true;
  return out;
}

Bytes prelogin_answer(std::uint8_t encryption, bool instance_valid) {
  const std::vector<std::pair<std::uint8_t, Bytes>> options{
      {kVersion, Bytes(kServerVersion.begin(), kServerVersion.end())},
      {kEncryption, {encryption}},
      {kInstance, {static_cast<std::uint8_t>(instance_valid ? 0 : 1)}},
      {kThreadId, {}},
      {kMars, {0}},
  };
  ByteWriter out;
  // Data starts after five entries of five bytes and the terminator, at 26. VERSION's 6 bytes put
  // ENCRYPTION at 32, INSTOPT at 33, and THREADID and MARS both at 34, as THREADID is empty.
  std::size_t offset = options.size() * 5 + 1;
  for (const auto& [token, data] : options) {
    out.u8(token);
    out.u16be(static_cast<std::uint16_t>(offset));
    out.u16be(static_cast<std::uint16_t>(data.size()));
    offset += data.size();
  }
  out.u8(kTerminator);
  // The data must follow in the table's order, since the offsets were summed that way.
  for (const auto& option : options)
    out.raw(option.second);
  return out.take();
}

}  // namespace veltrin::dev::tds
