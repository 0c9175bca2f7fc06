/*
 * Builds the XML replies as strings and reads the part list that a client sends to complete a
 * multipart upload. Variable text in the replies goes through element(), which escapes it, so
 * markup characters in keys or messages come out as text. Reading uses no general XML parser:
 * parse_complete() searches for literal tags and hands each part to child_text(), which decodes
 * the five named entities. Nothing here keeps state between calls.
 */
#include "storage/oss_xml.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>

namespace veltrin::dev::xml {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Only `text` is escaped; `name` goes in as it is and must be a valid tag name. ("Key", "a&b")
// gives <Key>a&amp;b</Key>.
std::string element(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + escape(text) + "</" + std::string(name) + ">";
}

// gmtime_r fills the caller's struct, where gmtime would share one between threads. Fractions of a
// second are lost on the way through time_t.
std::tm utc(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm out{};
  gmtime_r(&seconds, &out);
  return out;
}

ServiceError malformed() {
  return {400, "MalformedXML",
          "The XML you provided was not well-formed or did not validate against our published "
          "schema."};
}

// The text between <name> and </name> inside `scope`, entities decoded.
std::optional<std::string> child_text(std::string_view scope, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const auto begin = scope.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto end = scope.find(close, begin + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  // For "<ETag>x</ETag>", begin is 0, the open tag is 6 long and end is 7, which leaves 1
  // character.
  std::string_view raw = scope.substr(begin + open.size(), end - begin - open.size());
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string text;
  // Each entity is consumed whole and its result never scanned again, so "&amp;lt;" becomes "&lt;"
  // and not "<".
  while (!raw.empty()) {
    if (raw.front() != '&') {
      text += raw.front();
      raw.remove_prefix(1);
      continue;
    }
    bool known = false;
    for (const auto& [entity, plain] : kEntities) {
      if (raw.starts_with(entity)) {
        text += plain;
        raw.remove_prefix(entity.size());
        known = true;
        break;
      }
    }
    // Any other '&', even a numeric reference such as "&#34;", fails the whole text, which
    // parse_complete() answers with MalformedXML.
    if (!known) return std::nullopt;
  }
  return text;
}

}  // namespace

// A single pass over the input, so the '&' of an entity just written is not escaped a second time.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string error(const ServiceError& error, std::string_view request_id,
                  std::string_view host_id) {
  return std::string(kDeclaration) + "<Error>\n  " + element("Code", error.code) + "\n  " +
         element("Message", error.message) + "\n  " + element("RequestId", request_id) + "\n  " +
         element("HostId", host_id) + "\n</Error>\n";
}

std::string list_result(const ListQuery& query, const ListPage& page) {
  std::string out = std::string(kDeclaration) + "<ListBucketResult>\n";
  out += "  " + element("Name", query.bucket) + "\n";
  out += "  " + element("Prefix", query.prefix) + "\n";
  out += "  " + element("Marker", query.marker) + "\n";
  out += "  " + element("MaxKeys", std::to_string(query.max_keys)) + "\n";
  out += "  <Delimiter></Delimiter>\n";
  out += "  " + element("IsTruncated", page.truncated ? "true" : "false") + "\n";
  // A client continues the listing by sending this value as its next marker, so a complete listing
  // leaves it out.
  if (page.truncated && !page.next_marker.empty()) {
    out += "  " + element("NextMarker", page.next_marker) + "\n";
  }
  for (const auto& object : page.contents) {
    out += "  <Contents>\n";
    out += "    " + element("Key", object.key) + "\n";
    out += "    " + element("LastModified", iso8601(object.modified)) + "\n";
    out += "    " + element("ETag", object.etag) + "\n";
    out += "    <Type>Normal</Type>\n";
    out += "    " + element("Size", std::to_string(object.size)) + "\n";
    out += "    <StorageClass>Standard</StorageClass>\n";
    out += "  </Contents>\n";
  }
  return out + "</ListBucketResult>\n";
}

std::string initiate_result(std::string_view bucket, std::string_view key,
                            std::string_view upload_id) {
  return std::string(kDeclaration) + "<InitiateMultipartUploadResult>\n  " +
         element("Bucket", bucket) + "\n  " + element("Key", key) + "\n  " +
         element("UploadId", upload_id) + "\n</InitiateMultipartUploadResult>\n";
}

std::string complete_result(std::string_view bucket, std::string_view key, std::string_view etag) {
  return std::string(kDeclaration) + "<CompleteMultipartUploadResult>\n  " +
         element("Bucket", bucket) + "\n  " + element("Key", key) + "\n  " + element("ETag", etag) +
         "\n</CompleteMultipartUploadResult>\n";
}

// Checks form only: part numbers such as 0 or 10001 pass, order is not looked at, and a body
// without parts gives an empty list.
std::expected<std::vector<PartRef>, ServiceError> parse_complete(std::string_view body) {
  // The opening tag is sought without its '>' so that attributes such as xmlns may follow the
  // name.
  if (body.find("<CompleteMultipartUpload") == std::string_view::npos ||
      body.find("</CompleteMultipartUpload>") == std::string_view::npos) {
    return std::unexpected(malformed());
  }
  std::vector<PartRef> parts;
  constexpr std::string_view kOpen = "<Part>";
  constexpr std::string_view kClose = "</Part>";
  for (auto at = body.find(kOpen); at != std::string_view::npos; at = body.find(kOpen, at)) {
    const auto end = body.find(kClose, at);
    if (end == std::string_view::npos) return std::unexpected(malformed());
    // Ends before this part's </Part>, so a missing child cannot be taken from the part after it.
    const std::string_view part = body.substr(at, end - at);
    const auto number = child_text(part, "PartNumber");
    const auto etag = child_text(part, "ETag");
    std::uint32_t value = 0;
    if (!number || !etag) return std::unexpected(malformed());
    // from_chars skips no blanks and takes no sign here. "12x" stops at the x and fails the
    // pointer test; 4294967296 overflows 32 bits and sets ec.
    const auto parsed = std::from_chars(number->data(), number->data() + number->size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != number->data() + number->size()) {
      return std::unexpected(malformed());
    }
    parts.push_back({value, *etag});
    at = end + kClose.size();
  }
  return parts;
}

std::string iso8601(std::chrono::system_clock::time_point when) {
  const std::tm t = utc(when);
  // Room for the worst case: six ints of up to 11 characters, 10 fixed ones and the terminator
  // make 77.
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string http_date(std::chrono::system_clock::time_point when) {
  // Names written out: the process locale must not change them.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm t = utc(when);
  char text[80];
  // tm_wday counts from Sunday as 0 and tm_mon from January as 0, which is the order of the
  // tables.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday],
                t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

}  // namespace veltrin::dev::xml
