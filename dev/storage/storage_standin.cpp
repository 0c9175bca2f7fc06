/*
 * Serves object storage requests over TLS on the loopback interface from an ObjectStore, and can
 * be told to misbehave. A request passes from the handlers set in listen() to serve(), which
 * settles its faults with decide(); answer() then checks host and signature, and route() picks the
 * operation. The body of a part upload goes straight into a store file in receive(), before any of
 * those checks. The owner can also reach the store directly through the multipart and object
 * methods, which bypass HTTP, signatures, faults and the request log. Worker threads share the
 * faults and the request count under mutex_.
 */
#include "storage/storage_standin.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/loopback_server.h"
#include "common/name_pattern.h"
#include "common/request_log.h"
#include "common/v4_verifier.h"
#include "storage/io_buffer.h"
#include "storage/object_store.h"
#include "storage/oss_xml.h"
#include "storage/request_auth.h"
#include "util/encoding.h"
#include "util/logging.h"
#include "util/random.h"

namespace veltrin::dev {
namespace {

using namespace std::chrono_literals;

constexpr log::Logger kLog{"veltrin_dev::storage"};

// Any path at all, line breaks included.
const char* const kAnyPath = "[\\s\\S]*";
// The error text in list_objects() spells this limit out as 1000, so the two have to change
// together.
constexpr std::size_t kMaxListKeys = 1000;
constexpr std::size_t kDefaultListKeys = 100;
// Stalled answers hold a worker each, and so does every connection a client keeps open (16 files
// in flight, a few parts each, several attempts).
constexpr std::size_t kWorkers = 256;
// The most memory reserved ahead for a body kept in memory, whatever its Content-Length says.
constexpr std::size_t kMaxReserve = 1 << 20;
// Named in every pre-signed part upload, so that no HTTP library picks one of its own.
constexpr std::string_view kPartContentType = "application/octet-stream";

// The faults in force since the last set_faults(). A default-built value leaves requests alone,
// which is what stop() relies on to let held ones go.
struct Faults {
  bool expired_token = false;
  // Compared with a count that starts at 1, so 3 fails the third matching request and no later
  // one. drop_nth works the same way.
  std::uint64_t fail_nth = 0;  // 0: none
  ServiceError failure{500, "InternalError", "We encountered an internal error. Please try again."};
  std::uint64_t drop_nth = 0;  // 0: none
  std::chrono::milliseconds delay{0};
  bool ignore_range = false;
  bool omit_next_marker = false;
  bool hold = false;
  std::optional<std::vector<std::string>> paths;  // the faults apply to requests on these only
};

// A request's body as received: a part's straight into a file of the store's (written once, never
// held whole), any other in memory.
struct ReceivedBody {
  // Counts the bytes that arrived, including those that came after a part could no longer be kept;
  // the request log reports this number.
  std::uint64_t size = 0;
  // Stays empty for a part, and for a body the library read, where just the size is noted.
  std::string text;
  // Set for a part upload once the store has opened a file for it; upload_part() moves it into the
  // store.
  std::optional<BodyFile> file;
  std::optional<ServiceError> failure;  // the part could not be kept
};

// What happens to one request, settled when it arrives.
struct Decision {
  std::chrono::milliseconds delay{0};
  bool drop = false;
  std::optional<ServiceError> failure;
  bool expired_token = false;
  bool ignore_range = false;
  bool omit_next_marker = false;
  bool hold = false;
};

// A missing field reaches this as JSON null and is refused like any other non-integer. Zero is
// refused too, because in Faults it means that no request is picked.
std::expected<std::uint64_t, std::string> positive_count(const Json& value, std::string_view name) {
  if (!value.is_number_integer() || value.get<std::int64_t>() <= 0) {
    return std::unexpected(std::string(name) + " must be a positive integer");
  }
  return value.get<std::uint64_t>();
}

// Fills `faults` as it goes, so after an error it may be half set; parse_faults() then throws the
// whole value away. `n` and `status` are required, while `code` and `message` keep their defaults
// when absent.
std::expected<void, std::string> read_fail_nth(const Json& value, Faults& faults) {
  if (!value.is_object()) return std::unexpected("fail_nth must be an object");
  auto n = positive_count(value.contains("n") ? value["n"] : Json(), "fail_nth.n");
  if (!n) return std::unexpected(n.error());
  faults.fail_nth = *n;
  const Json status = value.contains("status") ? value["status"] : Json();
  if (!status.is_number_integer() || status.get<int>() < 400 || status.get<int>() > 599) {
    return std::unexpected("fail_nth.status must be an HTTP error status");
  }
  faults.failure.status = status.get<int>();
  // Each name is paired with a pointer to the field it sets, so one loop checks and stores both
  // texts.
  for (auto [name, field] :
       {std::pair{"code", &faults.failure.code}, std::pair{"message", &faults.failure.message}}) {
    if (!value.contains(name)) continue;
    if (!value[name].is_string())
      return std::unexpected(std::string("fail_nth.") + name + " must be a text");
    *field = value[name].get<std::string>();
  }
  return {};
}

// Starts from the defaults, so a fault that is not named is off, and an empty object turns
// everything off. An unknown name is an error, which keeps a misspelt fault from being silently
// ignored.
std::expected<Faults, std::string> parse_faults(const Json& json) {
  if (!json.is_object()) return std::unexpected("faults must be a JSON object");
  Faults faults;
  for (const auto& [name, value] : json.items()) {
    if (name == "expired_token" || name == "ignore_range" || name == "omit_next_marker" ||
        name == "hold") {
      if (!value.is_boolean()) return std::unexpected(name + " must be true or false");
      // The last branch takes whatever name is left over, so a new flag added to the condition
      // above also needs its own branch here, or it would switch omit_next_marker.
      bool& flag = name == "expired_token"  ? faults.expired_token
                   : name == "ignore_range" ? faults.ignore_range
                   : name == "hold"         ? faults.hold
                                            : faults.omit_next_marker;
      flag = value.get<bool>();
    } else if (name == "fail_nth") {
      if (auto read = read_fail_nth(value, faults); !read) return std::unexpected(read.error());
    } else if (name == "drop_nth") {
      auto n = positive_count(value, name);
      if (!n) return std::unexpected(n.error());
      faults.drop_nth = *n;
    } else if (name == "path") {
      // A single text is wrapped into a list of one, so both forms go through the same loop.
      const Json list = value.is_string() ? Json::array({value}) : value;
      if (!list.is_array()) return std::unexpected("path must be a text or a list of texts");
      // Set before the loop, so that an empty list stays different from no path at all: with an
      // empty list the faults apply to no request, without a path they apply to all.
      faults.paths.emplace();
      for (const Json& item : list) {
        if (!item.is_string()) return std::unexpected("path must be a text or a list of texts");
        faults.paths->push_back(item.get<std::string>());
      }
    } else if (name == "delay_ms") {
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0) {
        return std::unexpected("delay_ms must be a count");
      }
      faults.delay = std::chrono::milliseconds(value.get<std::uint64_t>());
    } else {
      return std::unexpected("unknown fault " + name);
    }
  }
  return faults;
}

// Twelve random bytes give 24 hex characters. Digits sort below 'a' and pass through unchanged;
// only the letters are raised to upper case.
std::string new_request_id() {
  std::uint8_t bytes[12];
  random_fill(bytes);
  std::string id = hex_encode(bytes);
  for (char& c : id) {
    if (c >= 'a') c = static_cast<char>(c - 'a' + 'A');
  }
  return id;
}

// Strict on purpose of its callers: the whole text must be digits. "12" gives 12, while "", "+1",
// "12a", " 12" and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n" inside the object; anything else (several
// ranges, bad syntax, out of bounds) is no range: the service then sends the whole object.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
  // With a size of 1000, "bytes=0-99" gives 0 to 99, and both "bytes=900-" and "bytes=-100" give
  // 900 to 999. "bytes=0-1000" ends past the last byte, 999, and gives no range. In
  // "bytes=0-1,5-6" the text after the first dash is not a number, which is how a list of ranges
  // is turned down.
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  header.remove_prefix(kUnit.size());
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first_text = header.substr(0, dash);
  const std::string_view last_text = header.substr(dash + 1);
  if (first_text.empty()) {
    const auto suffix = decimal(last_text);
    // The size check keeps `size - 1` below from wrapping round on an empty object. A suffix
    // longer than the object is cut to it: "bytes=-5000" of 1000 bytes gives 0 to 999.
    if (!suffix || *suffix == 0 || size == 0) return std::nullopt;
    return ByteRange{size - std::min(*suffix, size), size - 1};
  }
  const auto first = decimal(first_text);
  // For an empty object `size - 1` wraps to the largest value, but the `size == 0` test on the
  // next line rejects the range before it is used.
  const auto last = last_text.empty() ? std::optional(size - 1) : decimal(last_text);
  if (!first || !last || size == 0 || *first > *last || *last >= size) return std::nullopt;
  return ByteRange{*first, *last};
}

// The library files the peer's address among the headers; the client never sent those.
bool is_peer_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Works from the raw target, not from the path and parameters the library has already decoded, so
// that the signature check sees one consistent decoding. "/a/b?uploads" gives the key "a/b" and a
// parameter "uploads" with an empty value; "/" gives an empty key, which route() takes as the
// bucket itself. Repeated parameters are all kept, in order.
std::expected<IncomingRequest, ServiceError> parse_target(const httplib::Request& req) {
  const ServiceError bad_uri{400, "InvalidURI", "Couldn't parse the specified URI."};
  const std::string_view target = req.target;
  const auto question = target.find('?');
  // Split at the question mark before decoding, so an encoded "%3F" in a key does not start the
  // query. Without a question mark, substr() takes the whole target.
  auto path = v4::uri_decode(target.substr(0, question));
  if (!path || !path->starts_with('/')) return std::unexpected(bad_uri);
  IncomingRequest request{req.method, path->substr(1), {}, {}};
  std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    // Empty items, as in "a=1&&b=2", are skipped and do not become a parameter without a name.
    if (item.empty()) continue;
    const auto equals = item.find('=');
    auto name = v4::uri_decode(item.substr(0, equals));
    // Only the first equals sign separates name from value, so any later one stays part of the
    // value.
    auto value = v4::uri_decode(equals == std::string_view::npos ? "" : item.substr(equals + 1));
    if (!name || !value) return std::unexpected(bad_uri);
    request.query.emplace_back(std::move(*name), std::move(*value));
  }
  for (const auto& [name, value] : req.headers) {
    if (!is_peer_header(name)) request.headers.emplace_back(name, value);
  }
  return request;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The Host header without a port.
std::string host_name(const std::string& header) {
  // Only a numeric tail counts as a port: "Host:8443" becomes "host", while "host:" is kept whole
  // and will not match host_.
  const auto colon = header.rfind(':');
  if (colon != std::string::npos && decimal(std::string_view(header).substr(colon + 1))) {
    return lower(header.substr(0, colon));
  }
  return lower(header);
}

// A request whose body, if any, the library read into the request itself.
ReceivedBody body_read_by_library(const httplib::Request& req) {
  ReceivedBody body;
  body.size = req.body.size();
  return body;
}

// receive() uses this to choose between a file and memory, and route() to choose upload_part().
// Both must ask the same question, or upload_part() would find no file.
bool is_part_upload(const IncomingRequest& request) {
  return request.method == "PUT" && request.has_param("partNumber") &&
         request.has_param("uploadId");
}

// Zero when the header is absent or malformed, as with a chunked body. It only sizes a
// reservation, so a wrong value costs some copying and loses no data.
std::size_t content_length(const httplib::Request& req) {
  return decimal(req.get_header_value("Content-Length")).value_or(0);
}

ServiceError method_not_allowed() {
  return {405, "MethodNotAllowed", "The specified method is not allowed against this resource."};
}

class StandIn final : public StorageStandIn {
 public:
  // The members are initialised in the order they are declared, and host_, credentials_ and
  // latency_ read config_, so config_ has to stay the first of them. Bucket "b", region "r" and
  // domain "d" give the host "b.oss-r.d".
  StandIn(StorageConfig config, std::unique_ptr<ObjectStore> store)
      : config_(std::move(config)),
        host_(config_.bucket + ".oss-" + config_.region + "." + config_.domain),
        store_(std::move(store)),
        credentials_(config_.service_access_key_id, config_.service_access_key_secret),
        latency_(config_.latency) {}
  ~StandIn() override { stop(); }

  std::expected<void, std::string> listen();

  int port() const override { return port_; }

  // Also runs from the destructor, after an explicit stop or a failed listen(). Hence the checks:
  // server_ may not exist yet, and the thread may never have started or may already be joined.
  void stop() override {
    latency_.stop();
    // Held answers would keep the workers from ending.
    (void)set_faults(Json::object());
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // May be called while requests are being served, since the book guards its temporary keys with
  // its own mutex.
  void add_credentials(TemporaryCredentials credentials) override {
    credentials_.add(std::move(credentials));
  }

  AnswerLatency& latency() override { return latency_; }

  // This and the two methods below are the owner's own route to an upload. They use the same store
  // as the HTTP operations, so an upload begun here can take its parts through presigned requests.
  std::expected<std::string, std::string> initiate_multipart(const std::string& key) override {
    auto id = store_->initiate(key);
    if (!id) return std::unexpected(id.error().text());
    kLog.info("multipart upload initiated", {{"upload_id", *id}});
    return *id;
  }

  std::expected<void, std::string> complete_multipart(const std::string& key,
                                                      const std::string& upload_id,
                                                      const std::vector<PartRef>& parts) override {
    auto etag = store_->complete(key, upload_id, parts);
    if (!etag) return std::unexpected(etag.error().text());
    kLog.info("multipart upload completed", {{"upload_id", upload_id}, {"parts", parts.size()}});
    return {};
  }

  std::expected<void, std::string> abort_multipart(const std::string& key,
                                                   const std::string& upload_id) override {
    auto aborted = store_->abort(key, upload_id);
    if (!aborted) return std::unexpected(aborted.error().text());
    kLog.info("multipart upload aborted", {{"upload_id", upload_id}});
    return {};
  }

  PresignedPart presign_part(const std::string& key, const std::string& upload_id,
                             std::uint32_t part_number, const std::string& content_md5,
                             std::chrono::seconds expires) override;

  std::vector<std::string> open_uploads() const override { return store_->open_uploads(); }

  std::expected<void, std::string> put_object(const std::string& key,
                                              const std::string& bytes) override {
    return store_->put(key, bytes);
  }

  std::optional<std::string> object(const std::string& key) const override {
    return store_->read_all(key);
  }

  // Replaces the faults as a whole; nothing carries over from the previous set. The JSON is parsed
  // before the lock is taken, so on an error the old faults and the running count remain as they
  // were.
  std::expected<void, std::string> set_faults(const Json& faults) override {
    auto parsed = parse_faults(faults);
    if (!parsed) return std::unexpected(parsed.error());
    {
      std::lock_guard lock(mutex_);
      faults_ = *parsed;
      // Counting starts again, so fail_nth and drop_nth refer to requests after this call.
      seen_ = 0;
      // Wakes held requests even when the new faults equal the old ones, because hold() watches
      // this number and not the faults themselves.
      ++fault_generation_;
    }
    faults_changed_.notify_all();
    return {};
  }

  Json requests() const override { return log_.all(); }

  void clear_requests() override { log_.clear(); }

 private:
  Decision decide(const std::string& path);
  // Until the faults are set again.
  void hold();
  // False when the client went away before its body was all there.
  bool receive(const httplib::Request& req, const httplib::ContentReader& content,
               ReceivedBody& body) const;
  void serve(const httplib::Request& req, httplib::Response& res, ReceivedBody body);
  void answer(const Decision& decision, const IncomingRequest& request, const httplib::Request& req,
              ReceivedBody& body, httplib::Response& res);
  void answer_error(const httplib::Request& req, httplib::Response& res,
                    const ServiceError& error) const;
  std::expected<void, ServiceError> route(const Decision& decision, const IncomingRequest& request,
                                          const httplib::Request& req, ReceivedBody& body,
                                          httplib::Response& res);
  std::expected<void, ServiceError> get_object(const Decision& decision,
                                               const IncomingRequest& request,
                                               httplib::Response& res) const;
  std::expected<void, ServiceError> list_objects(const Decision& decision,
                                                 const IncomingRequest& request,
                                                 httplib::Response& res) const;
  std::expected<void, ServiceError> upload_part(const IncomingRequest& request,
                                                const httplib::Request& req, ReceivedBody& body,
                                                httplib::Response& res);
  std::expected<void, ServiceError> post(const IncomingRequest& request, const ReceivedBody& body,
                                         httplib::Response& res);
  void record(const httplib::Request& req, int status, std::uint64_t body_size);

  const StorageConfig config_;
  const std::string host_;
  std::unique_ptr<ObjectStore> store_;
  CredentialBook credentials_;
  AnswerLatency latency_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  Faults faults_;                       // guarded by mutex_
  std::uint64_t seen_ = 0;              // requests since the faults were set; guarded by mutex_
  std::uint64_t fault_generation_ = 0;  // guarded by mutex_
  std::condition_variable faults_changed_;
  RequestLog log_;
};

std::expected<void, std::string> StandIn::listen() {
  server_ =
      std::make_unique<httplib::SSLServer>(config_.cert_file.c_str(), config_.key_file.c_str());
  if (!server_->is_valid()) {
    return std::unexpected("cannot load the server certificate " + config_.cert_file.string() +
                           " or its key " + config_.key_file.string());
  }
  // The library takes ownership of the pool, which is why a bare `new` is returned.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, body_read_by_library(req));
  };
  // Bodies are read here rather than by the library, which would grow a string 4 KiB at a time.
  const auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& content) {
    ReceivedBody body;
    // A client that left in the middle of its body gets no further: the request is neither served
    // nor recorded, and it does not count towards the faults.
    if (!receive(req, content, body)) {
      res.status = 400;
      return;
    }
    serve(req, res, std::move(body));
  };
  // The library hands HEAD requests to this handler as well, so get_object() has to tell the two
  // methods apart.
  server_->Get(kAnyPath, handler);
  server_->Put(kAnyPath, with_body);
  server_->Post(kAnyPath, with_body);
  server_->Delete(kAnyPath, handler);
  // The library refuses a Range it cannot parse with 416 before any handler runs; the service
  // instead ignores such a header, so those requests are served here after all.
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        // Everything else stays as it is: Unhandled tells the library to send the answer already
        // prepared.
        if (res.status != 416 || (req.method != "GET" && req.method != "HEAD")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        serve(req, res, body_read_by_library(req));
        return httplib::Server::HandlerResponse::Handled;
      }));
  // The handlers are all in place before this call, as requests can arrive once the port is bound.
  // thread_ is passed in so that stop() can join it.
  auto bound = serve_on_loopback(*server_, config_.port, thread_);
  if (!bound) return std::unexpected(bound.error());
  port_ = *bound;
  kLog.info("storage stand-in listening", {{"host", host_}, {"port", port_}});
  return {};
}

// Signs with the service's own key pair, the one credentials_ was built with, so
// verify_signature() can find the secret when the client uses the URL. The headers returned beside
// the URL go into the signed parts too, so the client must send them with exactly these values.
PresignedPart StandIn::presign_part(const std::string& key, const std::string& upload_id,
                                    std::uint32_t part_number, const std::string& content_md5,
                                    std::chrono::seconds expires) {
  v4::SignedParts parts{"PUT",
                        config_.bucket,
                        key,
                        {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
                        {{"host", host_}, {"Content-Type", std::string(kPartContentType)}},
                        {"host"}};
  PresignedPart out;
  out.headers.emplace("Content-Type", kPartContentType);
  // Signed and returned only when given. With a digest in the signature, the client cannot leave
  // the header out or change it, and upload_part() passes it on to the store.
  if (!content_md5.empty()) {
    parts.headers.emplace_back("Content-MD5", content_md5);
    out.headers.emplace("Content-MD5", content_md5);
  }
  const auto presigned = v4::presign_query(
      {config_.service_access_key_id, config_.service_access_key_secret, ""}, config_.region,
      v4::format_datetime(std::chrono::system_clock::now()), expires, parts);
  out.url = "https://" + host_ + "/" + v4::uri_encode(key, true) + "?" + presigned.query;
  return out;
}

// Copies what applies to this request while holding the lock, so a set_faults() call made later
// does not change its course half way. Each call counts a matching request once.
Decision StandIn::decide(const std::string& path) {
  std::lock_guard lock(mutex_);
  Decision decision;
  // Requests on other paths get a decision without faults and are not counted: with fail_nth 2 and
  // path "/a", the requests /a, /b, /a fail on the last one.
  if (faults_.paths && !std::ranges::any_of(*faults_.paths, [&](const std::string& named) {
        return matches_name(named, path);
      }))
    return decision;
  ++seen_;
  decision.hold = faults_.hold;
  decision.delay = faults_.delay;
  // seen_ is at least 1 here, so a setting of 0 matches no request.
  decision.drop = faults_.drop_nth == seen_;
  if (faults_.fail_nth == seen_) decision.failure = faults_.failure;
  decision.expired_token = faults_.expired_token;
  decision.ignore_range = faults_.ignore_range;
  decision.omit_next_marker = faults_.omit_next_marker;
  return decision;
}

// Remembers the generation and sleeps until it differs, so a spurious wake-up goes back to
// waiting. The wait releases mutex_, which lets set_faults() and other requests in.
void StandIn::hold() {
  std::unique_lock lock(mutex_);
  const std::uint64_t held = fault_generation_;
  faults_changed_.wait(lock, [&] { return fault_generation_ != held; });
}

bool StandIn::receive(const httplib::Request& req, const httplib::ContentReader& content,
                      ReceivedBody& body) const {
  // A target that cannot be parsed is treated as no part and its body goes to memory; serve()
  // parses it again and sends the error.
  const auto target = parse_target(req);
  const bool part = target && is_part_upload(*target);
  if (part) {
    auto file = store_->receive();
    if (file) {
      body.file.emplace(std::move(*file));
    } else {
      body.failure = file.error();
    }
  } else {
    // Content-Length is the client's word, so the reservation is capped at 1 MiB; a longer body
    // still fits, as the string grows when needed.
    body.text.reserve(std::min(content_length(req), kMaxReserve));
  }
  const bool whole = content([&](const char* data, std::size_t size) {
    body.size += size;
    if (!part) {
      body.text.append(data, size);
    } else if (!body.failure) {
      // Received on all the same, so that the connection stays usable for the answer.
      if (auto kept = body.file->append({data, size}); !kept) {
        body.failure = internal_error(kept.error());
      }
    }
    return true;
  });
  if (!whole) return false;
  // A file that already failed is not finished; the first failure is the one reported.
  if (body.file && !body.failure) {
    if (auto finished = body.file->finish(); !finished) {
      body.failure = internal_error(finished.error());
    }
  }
  return true;
}

// The order here matters: waiting and holding come before anything is answered, a drop comes
// before any header is set, and an injected failure wins over a bad URI, a wrong bucket or a bad
// signature.
void StandIn::serve(const httplib::Request& req, httplib::Response& res, ReceivedBody body) {
  latency_.wait();
  // The library would cut the body to the ranges it parsed, error answers included; ranges are
  // handled here, so it must not see any.
  const_cast<httplib::Request&>(req).ranges.clear();
  Decision decision = decide(req.path);
  if (decision.hold) {
    hold();
    // Setting the faults is what ended the hold and it restarted the count, so the request is
    // judged anew and counted under the new faults.
    decision = decide(req.path);
  }
  if (decision.delay.count() > 0) std::this_thread::sleep_for(decision.delay);
  if (decision.drop) {
    // Recorded first, since a client may read the log as soon as it sees the connection close;
    // the library's answer on the dead socket then just fails (its server ignores SIGPIPE).
    record(req, 0, body.size);
    ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
    return;
  }
  // Must be set before any error is answered, since answer_error() reads the id back from the
  // response to put it into the XML.
  res.set_header("x-oss-request-id", new_request_id());
  res.set_header("Server", "AliyunOSS");
  auto request = parse_target(req);
  if (decision.failure) {
    answer_error(req, res, *decision.failure);
  } else if (!request) {
    answer_error(req, res, request.error());
  } else {
    answer(decision, *request, req, body, res);
  }
  // Comes last because the status is known only after the answer was built. A dropped request is
  // recorded above with status 0.
  record(req, res.status, body.size);
}

void StandIn::answer(const Decision& decision, const IncomingRequest& request,
                     const httplib::Request& req, ReceivedBody& body, httplib::Response& res) {
  // Comes before the signature check, so even a correctly signed request is told that its token
  // expired. A request without a signature goes on to the ordinary checks.
  if (decision.expired_token && carries_signature(request)) {
    return answer_error(req, res, security_token_expired());
  }
  // Compared without case and without port, so a client may connect to whatever port was bound.
  if (host_name(request.header("Host")) != lower(host_)) {
    return answer_error(req, res, {404, "NoSuchBucket", "The specified bucket does not exist."});
  }
  const SigningContext context{config_.bucket, config_.region, std::chrono::system_clock::now()};
  if (auto verified = verify_signature(request, credentials_, context); !verified) {
    return answer_error(req, res, verified.error());
  }
  if (auto routed = route(decision, request, req, body, res); !routed) {
    answer_error(req, res, routed.error());
  }
}

void StandIn::answer_error(const httplib::Request& req, httplib::Response& res,
                           const ServiceError& error) const {
  res.status = error.status;
  const std::string body = xml::error(error, res.get_header_value("x-oss-request-id"), host_);
  // A HEAD answer has no body, so the same XML travels in a header, in base64 because header
  // values cannot hold arbitrary text such as line breaks.
  if (req.method == "HEAD") {
    res.set_header("x-oss-err", base64_encode(as_bytes(body)));
  } else {
    res.set_content(body, "application/xml");
  }
}

// Sends each method and key to its operation, and answers 405 for the rest, such as HEAD on the
// bucket, a PUT that is no part upload, or a DELETE without an uploadId. An error is returned and
// not written, so that answer() has one place to send it from.
std::expected<void, ServiceError> StandIn::route(const Decision& decision,
                                                 const IncomingRequest& request,
                                                 const httplib::Request& req, ReceivedBody& body,
                                                 httplib::Response& res) {
  const bool on_bucket = request.key.empty();
  if (req.method == "GET" && on_bucket) return list_objects(decision, request, res);
  if ((req.method == "GET" || req.method == "HEAD") && !on_bucket) {
    return get_object(decision, request, res);
  }
  if (on_bucket) return std::unexpected(method_not_allowed());
  if (is_part_upload(request)) return upload_part(request, req, body, res);
  if (req.method == "POST") return post(request, body, res);
  if (req.method == "DELETE" && request.has_param("uploadId")) {
    auto aborted = store_->abort(request.key, request.param("uploadId"));
    if (!aborted) return std::unexpected(aborted.error());
    res.status = 204;
    return {};
  }
  return std::unexpected(method_not_allowed());
}

std::expected<void, ServiceError> StandIn::get_object(const Decision& decision,
                                                      const IncomingRequest& request,
                                                      httplib::Response& res) const {
  const bool head = request.method == "HEAD";
  std::optional<ByteRange> range;
  // The store calls back with the object's details, and the range is worked out against that size.
  // `range` is captured by reference because the status and headers below depend on it. For HEAD
  // an empty span is asked for, as no bytes will be read.
  auto object = store_->open_object(request.key, [&](const ObjectInfo& info) {
    if (head) return ObjectSpan{0, 0};
    if (!decision.ignore_range) range = parse_range(request.header("Range"), info.size);
    if (!range) return ObjectSpan{0, info.size};
    return ObjectSpan{range->first, range->last - range->first + 1};
  });
  if (!object) {
    return std::unexpected(ServiceError{404, "NoSuchKey", "The specified key does not exist."});
  }
  const ObjectInfo& info = object->info;
  res.set_header("ETag", info.etag);
  res.set_header("Last-Modified", xml::http_date(info.modified));
  res.set_header("Accept-Ranges", "bytes");
  std::uint64_t first = 0;
  // HEAD keeps the full size here although its span is empty, so its answer reports the object's
  // real length.
  std::uint64_t length = info.size;
  res.status = 200;
  if (range) {
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                        std::to_string(range->last) + "/" +
                                        std::to_string(info.size));
    first = range->first;
    // Both ends are included: bytes 0 to 99 make 100.
    length = range->last - range->first + 1;
  }
  // Only an empty object gets here, since parse_range() gives no range of zero bytes. There is
  // nothing to stream, so the answer is finished at once.
  if (length == 0) {
    res.set_content("", "application/octet-stream");
    return {};
  }
  // Streamed from the files a piece at a time; a HEAD answer never asks for any.
  res.set_content_provider(length, "application/octet-stream",
                           [object = std::make_shared<OpenObject>(std::move(*object)),
                            buffer = std::make_shared<IoBuffer>(), first](
                               std::size_t offset, std::size_t wanted, httplib::DataSink& sink) {
                             // The library may ask for all that remains; each call serves at most
                             // one buffer, and the library calls again with a higher offset until
                             // the length is reached.
                             const auto out =
                                 buffer->bytes().first(std::min(wanted, IoBuffer::kSize));
                             // The offset counts from the start of the answer, not of the object:
                             // for bytes 100 to 199, offset 50 reads from byte 150.
                             const auto n = read_some(*object, first + offset, out);
                             if (!n) kLog.error(n.error());
                             // A read error or an early end of the data returns false, which
                             // breaks off the transfer. Status and length have gone out by then,
                             // so a short body is the only sign the client gets.
                             return n && *n > 0 && sink.write(out.data(), *n);
                           });
  return {};
}

std::expected<void, ServiceError> StandIn::list_objects(const Decision& decision,
                                                        const IncomingRequest& request,
                                                        httplib::Response& res) const {
  // An empty delimiter counts as none, and the listing goes ahead.
  if (!request.param("delimiter").empty()) {
    return std::unexpected(
        ServiceError{501, "NotImplemented", "Listing by delimiter is not offered here."});
  }
  xml::ListQuery query{config_.bucket, request.param("prefix"), request.param("marker"),
                       kDefaultListKeys};
  if (request.has_param("max-keys")) {
    const auto max_keys = decimal(request.param("max-keys"));
    // Outside the limits the request is refused and not adjusted: 0, 1001 and "abc" are errors,
    // while 1 and 1000 pass. Without the parameter the default of 100 stands.
    if (!max_keys || *max_keys < 1 || *max_keys > kMaxListKeys) {
      return std::unexpected(invalid_argument("max-keys must be between 1 and 1000."));
    }
    query.max_keys = *max_keys;
  }
  ListPage page = store_->list(query.prefix, query.marker, query.max_keys);
  // Some servers send truncated pages without one; clients then go on from the last key.
  if (decision.omit_next_marker) page.next_marker.clear();
  res.status = 200;
  res.set_content(xml::list_result(query, page), "application/xml");
  return {};
}

// Runs after the whole body has been received, so errors found here are answered with the data
// already written to its file.
std::expected<void, ServiceError> StandIn::upload_part(const IncomingRequest& request,
                                                       const httplib::Request& req,
                                                       ReceivedBody& body, httplib::Response& res) {
  const auto number = decimal(request.param("partNumber"));
  // Checked in 64 bits before the cast below, so a huge number is turned away and not cut to a
  // small one: 4294967297 would become 1.
  if (!number || *number > ObjectStore::kMaxPartNumber) {
    return std::unexpected(
        invalid_argument("Part number must be an integer between 1 and 10000, inclusive."));
  }
  // Comes before the check for a file, because a store that could not open one leaves the reason
  // here and body.file empty.
  if (body.failure) return std::unexpected(*body.failure);
  if (!body.file) return std::unexpected(internal_error("the part's body was not kept"));
  std::optional<std::string> content_md5;
  // An absent header stays distinct from an empty one, as the store receives an optional.
  if (req.has_header("Content-MD5")) content_md5 = request.header("Content-MD5");
  auto etag =
      store_->put_part(request.key, request.param("uploadId"), static_cast<std::uint32_t>(*number),
                       std::move(*body.file), content_md5);
  // Moving out of an optional leaves it engaged, so it is cleared here and nothing later mistakes
  // the spent file for a usable one.
  body.file.reset();
  if (!etag) return std::unexpected(etag.error());
  res.status = 200;
  res.set_header("ETag", *etag);
  return {};
}

// Handles two steps of a multipart upload: "uploads" begins one and returns its id, and "uploadId"
// completes it from the part list in the body. The first is tested first, so it wins if both are
// present.
std::expected<void, ServiceError> StandIn::post(const IncomingRequest& request,
                                                const ReceivedBody& body, httplib::Response& res) {
  if (request.has_param("uploads")) {
    auto id = store_->initiate(request.key);
    if (!id) return std::unexpected(id.error());
    res.status = 200;
    res.set_content(xml::initiate_result(config_.bucket, request.key, *id), "application/xml");
    return {};
  }
  if (!request.has_param("uploadId")) return std::unexpected(method_not_allowed());
  // The text is there because a POST is no part upload, so receive() kept its body in memory.
  auto parts = xml::parse_complete(body.text);
  if (!parts) return std::unexpected(parts.error());
  auto etag = store_->complete(request.key, request.param("uploadId"), *parts);
  if (!etag) return std::unexpected(etag.error());
  res.status = 200;
  res.set_content(xml::complete_result(config_.bucket, request.key, *etag), "application/xml");
  return {};
}

// Keeps the raw query in the entry, so requests() shows the parameters as they were sent.
void StandIn::record(const httplib::Request& req, int status, std::uint64_t body_size) {
  const std::string_view target = req.target;
  const auto question = target.find('?');
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    if (is_peer_header(name)) continue;
    // Repeated headers are joined in one value: "a" and "b" become "a, b". A plain assignment
    // would keep just the last.
    headers[name] =
        headers.contains(name) ? headers[name].get<std::string>() + ", " + value : value;
  }
  Json entry = {
      {"method", req.method},
      {"path", req.path},
      {"query", std::string(question == std::string_view::npos ? "" : target.substr(question + 1))},
      {"headers", std::move(headers)},
      {"status", status},
      {"bodySize", body_size}};
  // The query can carry a pre-signed credential, so the log shows the path alone.
  kLog.info("storage request",
            {{"method", req.method}, {"path", target.substr(0, question)}, {"status", status}});
  log_.add(std::move(entry));
}

}  // namespace

std::expected<std::unique_ptr<StorageStandIn>, std::string> StorageStandIn::start(
    StorageConfig config) {
  // The directory is read from config before the next line moves config away.
  auto store = ObjectStore::open(config.data_dir);
  if (!store) return std::unexpected(store.error());
  auto standin = std::make_unique<StandIn>(std::move(config), std::move(*store));
  // On failure the unfinished object is destroyed on return, and its destructor runs stop().
  if (auto listening = standin->listen(); !listening) return std::unexpected(listening.error());
  return standin;
}

}  // namespace veltrin::dev
