/*
 * Reads objects and listings from the storage service through signed GET and HEAD requests. A full
 * download starts with a HEAD for the size, then fetches the object in one piece or several;
 * PieceReader checks each answer against the piece asked for while its bytes stream into a
 * consumer, which appends to memory or writes to a file. A listing is fetched page by page, and
 * ListingReader turns expat's callbacks into keys and sizes. The internal read functions return
 * errors as they come; the public functions that send requests pass them through
 * without_credentials.
 */
#include "oss/object_reads.h"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "oss/credential_redaction.h"
#include "oss/sign.h"
#include "util/echo.h"
#include "util/encoding.h"
#include "util/file_io.h"

namespace veltrin {
namespace {

// A refused answer's body is only a message; more than this is not kept.
constexpr std::size_t kMaxRefusalText = 1024 * 1024;
// Kept as text because it goes straight into the query. Longer listings are followed by marker in
// read_listing.
constexpr std::string_view kListPageSize = "1000";

// Clamped, not cast: 70000 becomes 65535, where a plain cast would wrap it to 4464.
std::uint16_t status_of(long status) {
  return static_cast<std::uint16_t>(
      std::clamp<long>(status, 0, std::numeric_limits<std::uint16_t>::max()));
}

// Digits alone, without sign or blanks. An empty text and a number past 64 bits, such as
// 18446744073709551616, both give nullopt, never a wrapped or partial value.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Visible text only, one optional plus sign, then the decimal digits and nothing else.
std::optional<std::uint64_t> content_length(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const bool visible = std::all_of(value->begin(), value->end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
  if (!visible) return std::nullopt;
  std::string_view digits = *value;
  // "+42" gives 42, while "++42" and "42 " are refused by parse_u64.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return parse_u64(digits);
}

// Serves HEAD and GET: any other method would be signed as a GET. There is no total time-out,
// since a large object may rightly take long; the idle time-out and the client's stop predicate
// end a stuck transfer.
std::expected<HttpResponse, HttpFailure> send_signed(const OssClient& client, HttpMethod method,
                                                     std::string_view key, const QueryParams& query,
                                                     HeaderList headers, BodySink sink = {}) {
  const char* verb = method == HttpMethod::head ? "HEAD" : "GET";
  SignedRequest signed_request = sign_request_v4(signing_credentials(client), verb, key, query);
  // The signed headers go behind the caller's own. Headers such as Range are not handed to the
  // signing call, so a caller may add them without changing what it is given to sign.
  for (auto& header : signed_request.headers)
    headers.push_back(std::move(header));
  HttpRequest request{.method = method,
                      .url = std::move(signed_request.url),
                      .headers = std::move(headers),
                      .idle_timeout = true,
                      .stop = client.stop(),
                      .sink = std::move(sink)};
  return client.http().send(request);
}

// A HEAD error has no body; the storage service puts its error document, base64-encoded, into a
// header instead.
std::string refusal_text(const HttpResponse& response) {
  // A body wins over the header. When neither gives a text, or the header does not decode, the
  // result is empty and the status has to speak for itself.
  if (!response.body.empty()) return response.body;
  if (const auto encoded = response.header("x-oss-err")) {
    if (auto decoded = base64_decode(*encoded))
      return std::string(decoded->begin(), decoded->end());
  }
  return {};
}

// One GET: the whole object, or the bytes start..last.
struct Piece {
  std::uint64_t start = 0;
  // Inclusive, as in a Range header: the first 100 bytes are 0 and 99. Without `ranged`, this
  // field is not read.
  std::uint64_t last = 0;
  bool ranged = false;
};

// What one successful GET delivered. With whole_object set, the answer covered the entire object
// and no further piece is needed.
struct PieceRead {
  std::uint64_t received = 0;
  bool whole_object = false;
};

// Takes the accepted bytes; a failure stops the read.
using Consumer = std::function<std::optional<OssError>(std::span<const char>)>;

// "bytes <first>-<last>/<total or *>"; nullopt when it matches what was asked.
std::optional<std::string> content_range_problem(std::optional<std::string_view> value,
                                                 const Piece& piece, std::uint64_t size) {
  // A missing header is no problem in itself; the byte count is still checked against the piece.
  if (!value) return std::nullopt;
  const std::string unreadable = "unreadable Content-Range: " + std::string(*value);
  std::string_view text = *value;
  // The header parser strips blanks in front of a value but not behind it.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  if (!text.starts_with("bytes ")) return unreadable;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  // The dash must come before the slash, or the length computed for the last position below would
  // wrap.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return unreadable;
  }
  const auto first = parse_u64(text.substr(0, dash));
  const auto last = parse_u64(text.substr(dash + 1, slash - dash - 1));
  const std::string_view total_text = text.substr(slash + 1);
  const auto total = total_text == "*" ? std::optional<std::uint64_t>(size) : parse_u64(total_text);
  if (!first || !last || !total) return unreadable;
  if (*first != piece.start) {
    return "range answer starts at byte " + std::to_string(*first) + ", asked for " +
           std::to_string(piece.start);
  }
  if (*last != piece.last) {
    return "range answer ends at byte " + std::to_string(*last) + ", asked for " +
           std::to_string(piece.last);
  }
  if (*total != size) {
    return "range answer gives an object of " + std::to_string(*total) + " bytes, HEAD gave " +
           std::to_string(size);
  }
  return std::nullopt;
}

// Reads one piece into `consume`, accepting only an answer that is exactly what was asked: a 206
// for the range (or a 200 with the whole object in place of the first one), of the right length.
class PieceReader {
 public:
  // The consumer is held by reference and must outlive the reader; the piece and the size are
  // copied.
  PieceReader(const Piece& piece, std::uint64_t size, const Consumer& consume)
      : piece_(piece), size_(size), consume_(consume) {}

  // Good for one call per reader, since the verdict and the counters are not set back. Bytes reach
  // the consumer while the transfer runs, so a read that fails at the end may already have
  // delivered some of them.
  std::expected<PieceRead, OssError> read(const OssClient& client, std::string_view key) {
    HeaderList headers;
    if (piece_.ranged) {
      headers.emplace_back(
          "Range", "bytes=" + std::to_string(piece_.start) + "-" + std::to_string(piece_.last));
    }
    auto response = send_signed(client, HttpMethod::get, key, {}, std::move(headers),
                                [this](const HttpResponse& head, std::span<const char> bytes) {
                                  return take(head, bytes);
                                });
    // Looked at before the response: when take stops the transfer, send reports a failure too, but
    // its text is only curl's and would hide the real reason.
    if (error_) return std::unexpected(*error_);
    if (!response) return std::unexpected(OssError::transport(response.error()));
    // The sink does not run for an answer without a body, such as that of an empty object, so the
    // verdict is still open here.
    if (verdict_ == Verdict::undecided) decide(*response);
    if (error_) return std::unexpected(*error_);
    if (verdict_ == Verdict::refused) {
      // The text comes from refusal_, as the sink took the body and response->body is empty.
      return std::unexpected(OssError::status(status_of(response->status), refusal_));
    }
    if (received_ == 0 && expected_ > 0) {
      return std::unexpected(OssError::message("OSS returned an empty range"));
    }
    // Only too few bytes can arrive here; take has already stopped an answer with too many.
    if (received_ != expected_) {
      return std::unexpected(OssError::message("answer holds " + std::to_string(received_) +
                                               " bytes, expected " + std::to_string(expected_)));
    }
    return PieceRead{received_, whole_};
  }

 private:
  // Stays undecided when decide sets error_ instead, so error_ has to be checked before the
  // verdict is used.
  enum class Verdict { undecided, accepted, refused };

  // Judges the answer by its status and headers, before any byte is passed on. A 200 is accepted
  // only for a piece that starts at byte 0: for a later one the body would begin at the wrong
  // place. A 206 to a request without a range is refused as well.
  void decide(const HttpResponse& head) {
    if (piece_.ranged && head.status == 206) {
      if (auto problem = content_range_problem(head.header("Content-Range"), piece_, size_)) {
        error_ = OssError::message(std::move(*problem));
        return;
      }
      verdict_ = Verdict::accepted;
      // Both ends count: a piece from 100 to 199 holds 100 bytes.
      expected_ = piece_.last - piece_.start + 1;
    } else if (head.status == 200 && piece_.start == 0) {
      // Whether asked for a range or not, a 200 is the whole object.
      verdict_ = Verdict::accepted;
      expected_ = size_;
      whole_ = true;
    } else {
      verdict_ = Verdict::refused;
    }
  }

  // Returning false makes curl abort the transfer, so error_ is set first wherever this does so.
  bool take(const HttpResponse& head, std::span<const char> bytes) {
    if (verdict_ == Verdict::undecided) decide(head);
    if (error_) return false;
    if (verdict_ == Verdict::refused) {
      // The room shrinks to 0 once the limit is reached. The rest is dropped but reported as
      // taken, so that the transfer ends normally and the status reaches the caller.
      const std::size_t room = kMaxRefusalText - std::min(kMaxRefusalText, refusal_.size());
      refusal_.append(bytes.data(), std::min(room, bytes.size()));
      return true;
    }
    // received_ never exceeds expected_, so the subtraction cannot wrap. The check comes before
    // the consumer is called: with 10 bytes left, a run of 12 is turned down whole and none of it
    // is written.
    if (bytes.size() > expected_ - received_) {
      error_ = OssError::message("answer holds more than the " + std::to_string(expected_) +
                                 " bytes expected");
      return false;
    }
    if (auto failed = consume_(bytes)) {
      error_ = std::move(*failed);
      return false;
    }
    // Counted only after the consumer took the bytes.
    received_ += bytes.size();
    return true;
  }

  const Piece piece_;
  const std::uint64_t size_;
  const Consumer& consume_;
  Verdict verdict_ = Verdict::undecided;
  std::optional<OssError> error_;
  std::string refusal_;
  std::uint64_t expected_ = 0;
  std::uint64_t received_ = 0;
  bool whole_ = false;
};

// Needs start < size; with a size of 0, size - 1 would wrap. With segments of 100 bytes, an object
// of 250 gives 0-99, 100-199 and 200-249.
Piece range_from(std::uint64_t start, std::uint64_t size) {
  return {start, std::min(start + kReadSegmentSize - 1, size - 1), true};
}

// Reads the object piece by piece from byte `start` into `consume`; gives the bytes taken.
std::expected<std::uint64_t, OssError> read_ranges(const OssClient& client, std::string_view key,
                                                   std::uint64_t size, const Consumer& consume,
                                                   std::uint64_t start = 0) {
  // Each round either fails or moves on by at least one byte, because PieceReader refuses an
  // answer shorter than its piece, so the loop ends. With start at or past the size, no request is
  // sent.
  std::uint64_t done = start;
  while (done < size) {
    const Piece piece = range_from(done, size);
    auto read = PieceReader(piece, size, consume).read(client, key);
    // What earlier pieces handed to the consumer stays there; the caller learns the error but not
    // how far the read got.
    if (!read) return std::unexpected(read.error());
    done += read->received;
    if (read->whole_object) break;
  }
  return done - start;
}

// Status 0, since no HTTP answer is behind these failures. The caller passes errno at once, before
// another call can change it.
OssError file_failure(std::string_view step, int error) {
  return OssError::status(0, std::string(step) + std::strerror(error));
}

// write may take fewer bytes than offered, so the rest is offered again until nothing is left. An
// interrupted call is repeated, not reported.
std::optional<OssError> write_piece(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return file_failure("write output failed: ", errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// --- Listing ---

struct XmlParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using XmlParser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, XmlParserDeleter>;

// Keeps the element most recently opened (cleared at every closing tag) and whether it is inside
// Contents, and gives each run of text between two tags to that element.
class ListingReader {
 public:
  // The parser keeps this object's address for its callbacks, so the reader must stay in place
  // while the parser runs.
  explicit ListingReader(XML_Parser parser) : parser_(parser) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &ListingReader::on_start, &ListingReader::on_end);
    XML_SetCharacterDataHandler(parser, &ListingReader::on_text);
    XML_SetCdataSectionHandler(parser, &ListingReader::on_cdata_start,
                               &ListingReader::on_cdata_end);
    // A listing has no use for entities of its own; refusing them also rules out expansion
    // bombs, and an entity that cannot be resolved fails the listing rather than losing text.
    XML_SetEntityDeclHandler(parser, &ListingReader::on_entity_declaration);
    XML_SetSkippedEntityHandler(parser, &ListingReader::on_skipped_entity);
  }

  const std::optional<std::string>& failure() const { return failure_; }
  // Moves the page out, so it is to be called once, after parsing has succeeded.
  ListObjectsPage take_page() { return std::move(page_); }

 private:
  static ListingReader& of(void* user) { return *static_cast<ListingReader*>(user); }

  static void on_start(void* user, const XML_Char* name, const XML_Char**) {
    auto& reader = of(user);
    // Flushed before current_ changes, or the text so far would be credited to the element now
    // opening.
    reader.flush();
    reader.current_ = name;
    if (reader.current_ == "Contents") reader.in_contents_ = true;
  }
  static void on_end(void* user, const XML_Char* name) {
    auto& reader = of(user);
    // The order matters: the flush still needs current_, and end_contents needs the fields the
    // flush stored. Clearing the name afterwards leaves line breaks between elements without an
    // owner, so they are dropped.
    reader.flush();
    if (std::string_view(name) == "Contents") reader.end_contents();
    reader.current_.clear();
  }
  static void on_text(void* user, const XML_Char* text, int length) {
    auto& reader = of(user);
    // Expat may deliver one text in several calls, for instance around an entity or at the end of
    // a chunk, so it is gathered here until the next tag.
    if (!reader.in_cdata_) reader.text_.append(text, static_cast<std::size_t>(length));
  }
  static void on_cdata_start(void* user) {
    of(user).flush();
    of(user).in_cdata_ = true;
  }
  static void on_cdata_end(void* user) { of(user).in_cdata_ = false; }
  static void on_entity_declaration(void* user, const XML_Char*, int, const XML_Char*, int,
                                    const XML_Char*, const XML_Char*, const XML_Char*,
                                    const XML_Char*) {
    of(user).fail("entity declarations are not accepted");
  }
  static void on_skipped_entity(void* user, const XML_Char* name, int) {
    of(user).fail("undefined entity &" + std::string(name) + ";");
  }

  // The first reason is kept, as expat may still make some callbacks after the stop. XML_FALSE
  // makes the stop final, so XML_Parse returns an error and parse_list_objects reports this
  // reason.
  void fail(std::string why) {
    if (!failure_) failure_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }

  void end_contents() {
    // Folder placeholders ("…/") are no objects to fetch.
    if (contents_key_ && !contents_key_->ends_with('/')) {
      // Keys and sizes grow together, so that the same index means the same object in both; a
      // missing or unreadable size is stored as nullopt.
      page_.keys.push_back(std::move(*contents_key_));
      page_.sizes.push_back(contents_size_);
    }
    // Reset for skipped entries too, or a following entry without a size would inherit this one's.
    contents_key_.reset();
    contents_size_.reset();
    in_contents_ = false;
  }

  // Gives the gathered text to the field named by current_ and drops it for other elements. An
  // element without text stores nothing: an empty NextMarker leaves next_marker unset, and
  // read_listing then falls back on the last key.
  void flush() {
    if (text_.empty()) return;
    if (current_ == "Key" && in_contents_) {
      contents_key_ = text_;
    } else if (current_ == "Size" && in_contents_) {
      contents_size_ = parse_u64(text_);
    } else if (current_ == "NextMarker") {
      page_.next_marker = text_;
    } else if (current_ == "IsTruncated") {
      page_.is_truncated = text_ == "true";
    }
    text_.clear();
  }

  XML_Parser parser_;
  ListObjectsPage page_;
  // Empty after a closing tag, until the next element opens.
  std::string current_;
  std::string text_;
  bool in_contents_ = false;
  // Key and size of the entry being read, held back until its closing tag because the two may come
  // in either order.
  std::optional<std::string> contents_key_;
  std::optional<std::uint64_t> contents_size_;
  bool in_cdata_ = false;
  std::optional<std::string> failure_;
};

std::string xml_error_text(XML_Parser parser) {
  return std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
         std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(parser));
}

// Gives the object's size, on which the checks of the following GETs rest. Only a 200 counts as
// success, and a length that cannot be read is reported like a missing one.
std::expected<std::uint64_t, OssError> read_head(const OssClient& client, std::string_view key) {
  auto response = send_signed(client, HttpMethod::head, key, {}, {});
  if (!response) return std::unexpected(OssError::transport(response.error()));
  if (response->status != 200) {
    return std::unexpected(OssError::status(status_of(response->status), refusal_text(*response)));
  }
  const auto size = content_length(response->header("Content-Length"));
  if (!size) return std::unexpected(OssError::message("missing content-length header"));
  return *size;
}

std::expected<std::vector<std::uint8_t>, OssError> read_object(const OssClient& client,
                                                               std::string_view key) {
  auto size = read_head(client, key);
  if (!size) return std::unexpected(size.error());
  std::vector<std::uint8_t> object;
  try {
    // Reserved up front, so that an object too large for memory fails before its download starts.
    // A size beyond what a vector can ever hold throws length_error, one the system cannot provide
    // bad_alloc. PieceReader lets no more than *size bytes through, so the inserts below stay
    // within this room.
    object.reserve(*size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(OssError::message("not enough memory for an object of " +
                                             std::to_string(*size) + " bytes"));
  } catch (const std::length_error&) {
    return std::unexpected(OssError::message("not enough memory for an object of " +
                                             std::to_string(*size) + " bytes"));
  }
  const Consumer append = [&object](std::span<const char> bytes) -> std::optional<OssError> {
    // As bytes of the object's own type: one block move, not a loop.
    const auto from = as_bytes(std::string_view(bytes.data(), bytes.size()));
    object.insert(object.end(), from.begin(), from.end());
    return std::nullopt;
  };
  // A small object takes one GET without a range. An empty one must come this way as well, since
  // no byte range describes zero bytes.
  if (*size <= kReadSegmentSize) {
    auto read = PieceReader(Piece{}, *size, append).read(client, key);
    if (!read) return std::unexpected(read.error());
    return object;
  }
  auto read = read_ranges(client, key, *size, append);
  if (!read) return std::unexpected(read.error());
  return object;
}

std::expected<std::uint64_t, OssError> read_into_file(const OssClient& client, std::string_view key,
                                                      const std::filesystem::path& path) {
  // The HEAD comes before the file is opened: if the object is missing, a file already at the path
  // is not truncated.
  auto size = read_head(client, key);
  if (!size) return std::unexpected(size.error());
  // A bare file name has no parent, and there is nothing to create.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      return std::unexpected(
          OssError::status(0, "create output directory failed: " + error.message()));
    }
  }
  // From here on the old content is gone, and a failed read leaves the bytes written so far in the
  // file. An empty object gives an empty file without a GET.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(file_failure("open output failed: ", errno));

  const Consumer write = [&fd](std::span<const char> bytes) {
    return write_piece(fd.get(), bytes);
  };
  auto written = read_ranges(client, key, *size, write);
  if (!written) return std::unexpected(written.error());
  // Closed by hand because some file systems report a failed write only at close, and the result
  // must not claim success then.
  if (fd.close() != 0) return std::unexpected(file_failure("flush output failed: ", errno));
  return *written;
}

std::expected<std::vector<ListedObject>, OssError> read_listing(const OssClient& client,
                                                                std::string_view prefix) {
  std::vector<ListedObject> objects;
  std::optional<std::string> marker;
  // Holds the markers of the whole listing, not just the latest, so that a service going round in
  // a circle, such as a, b, a, is caught too.
  std::set<std::string> markers_used;
  for (;;) {
    QueryParams query = {{"prefix", std::string(prefix)}, {"max-keys", std::string(kListPageSize)}};
    if (marker) query.emplace_back("marker", *marker);
    // The empty key addresses the bucket itself, which is what a listing is asked of.
    auto response = send_signed(client, HttpMethod::get, "", query, {});
    if (!response) return std::unexpected(OssError::transport(response.error()));
    if (response->status != 200) {
      return std::unexpected(OssError::status(status_of(response->status), response->body));
    }
    auto page = parse_list_objects(response->body);
    if (!page) return std::unexpected(page.error());
    for (std::size_t i = 0; i < page->keys.size(); ++i)
      objects.push_back({std::move(page->keys[i]), page->sizes[i]});
    if (!page->is_truncated) break;
    // The service's own marker comes first. Without one, the last key gathered serves: after a
    // truncated page ending in "b", the next request asks for what follows "b".
    std::string next = page->next_marker ? *page->next_marker
                       : objects.empty() ? ""
                                         : objects.back().key;
    // With neither a marker nor a key there is no way to ask for more, and the listing ends with
    // what was gathered.
    if (next.empty()) break;
    // A service that hands back a marker it was given would be asked for the same page for ever.
    if (!markers_used.insert(next).second) {
      return std::unexpected(
          OssError::message("listing does not advance past marker " + echo_text(next)));
    }
    marker = std::move(next);
  }
  return objects;
}

}  // namespace

// Each answer of the service may repeat what it was sent, so every failure leaves through
// without_credentials.
std::expected<std::uint64_t, OssError> head_object(const OssClient& client, std::string_view key) {
  return without_credentials(client, read_head(client, key));
}

std::expected<std::vector<std::uint8_t>, OssError> get_object(const OssClient& client,
                                                              std::string_view key) {
  return without_credentials(client, read_object(client, key));
}

std::expected<std::uint64_t, OssError> download_to_file(const OssClient& client,
                                                        std::string_view key,
                                                        const std::filesystem::path& path) {
  return without_credentials(client, read_into_file(client, key, path));
}

std::expected<std::vector<ListedObject>, OssError> list_objects_with_sizes(
    const OssClient& client, std::string_view prefix) {
  return without_credentials(client, read_listing(client, prefix));
}

std::expected<std::vector<std::string>, OssError> list_objects(const OssClient& client,
                                                               std::string_view prefix) {
  // Errors from here have already been through without_credentials and are handed on as they are.
  auto objects = list_objects_with_sizes(client, prefix);
  if (!objects) return std::unexpected(objects.error());
  std::vector<std::string> keys;
  keys.reserve(objects->size());
  for (auto& object : *objects)
    keys.push_back(std::move(object.key));
  return keys;
}

std::expected<std::uint64_t, OssError> read_object_from(const OssClient& client,
                                                        std::string_view key, std::uint64_t size,
                                                        std::uint64_t start,
                                                        const ObjectConsumer& consume) {
  // Nothing is left to read, which is a success with 0 bytes and no request. Otherwise the result
  // counts from `start`, not from the beginning of the object. The size given must match the
  // object's, as it is compared with the total in Content-Range.
  if (start >= size) return 0;
  return without_credentials(client, read_ranges(client, key, size, consume, start));
}

std::expected<ListObjectsPage, OssError> parse_list_objects(std::string_view xml) {
  XmlParser parser(XML_ParserCreate(nullptr));
  if (!parser) return std::unexpected(OssError::message("out of memory"));
  ListingReader reader(parser.get());
  constexpr std::size_t kChunk = 1 << 20;
  // Fed in chunks because XML_Parse takes its length as an int. A text of 2.5 MiB goes in as 1, 1
  // and 0.5 MiB, the last one marked final. The loop runs at least once, so an empty text reaches
  // expat and fails as a document without an element instead of passing for an empty page.
  do {
    const std::size_t n = std::min(kChunk, xml.size());
    const bool last = n == xml.size();
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      // The reader's own reason goes first: after a stop from a callback, expat itself knows only
      // that parsing was aborted.
      if (reader.failure()) return std::unexpected(OssError::message(*reader.failure()));
      return std::unexpected(OssError::message(xml_error_text(parser.get())));
    }
    xml.remove_prefix(n);
  } while (!xml.empty());
  return reader.take_page();
}

}  // namespace veltrin
