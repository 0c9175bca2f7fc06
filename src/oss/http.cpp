#include "oss/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

namespace veltrin {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{30'000};
constexpr std::chrono::milliseconds kIdleWindow{60'000};
constexpr std::size_t kMaxIdleHandles = 8;
// Servers drop idle keep-alive connections after a few seconds (the stand-ins after 5), and curl
// cannot always tell a dropped TLS connection from a live one; since a request that dies on a
// reused connection is not sent again, only connections idle for less than this are reused.
constexpr long kMaxReuseIdleSeconds = 3;
constexpr long kReceiveBufferSize = 256 * 1024;
constexpr long kSendBufferSize = 512 * 1024;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl wants its global state set up before any thread uses it; the process never tears it down.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_token_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<std::string> header_problem(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    return "invalid header name";
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return "invalid header value for " + name;
  }
  return std::nullopt;
}

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// curl drops a header written "Name:" and sends an empty one written "Name;".
std::expected<Slist, std::string> header_list(const HttpRequest& request) {
  Slist list;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (auto problem = header_problem(name, value)) return std::unexpected(*problem);
    has_expect = has_expect || same_name(name, "Expect");
    if (!append(list, value.empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected("out of memory");
    }
  }
  // The 100-continue round trip only delays large bodies.
  const bool has_body = request.method == HttpMethod::post || request.method == HttpMethod::put;
  if (has_body && !has_expect && !append(list, "Expect:")) return std::unexpected("out of memory");
  return list;
}

struct Transfer {
  const HttpRequest& request;
  CURL* handle;
  HttpResponse response = {};
  std::span<const std::uint8_t> unsent = {};
  bool head_known = false;
  int requests_started = 0;
  bool stopped = false;
  bool resend_refused = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  const std::size_t length = line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim one) starts over.
    transfer.response.headers.clear();
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  transfer.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.request.sink) {
    transfer.response.body.append(data, length);
    return length;
  }
  if (!transfer.head_known) {
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    transfer.head_known = true;
  }
  return transfer.request.sink(transfer.response, std::span<const char>(data, length)) ? length : 0;
}

std::size_t on_send(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = std::min(size * count, transfer.unsent.size());
  // A block move: copying bytes into chars element by element is a loop a byte at a time, and
  // for a part that loop was what held its upload up.
  std::memcpy(buffer, transfer.unsent.data(), n);
  transfer.unsent = transfer.unsent.subspan(n);
  return n;
}

bool asked_to_stop(const StopPredicate* stop) {
  return stop != nullptr && *stop && (*stop)();
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (asked_to_stop(transfer.request.stop)) {
    transfer.stopped = true;
    return 1;
  }
  return 0;
}

// curl sends a request again on a fresh connection when a reused one closes without an answer.
// The request may have reached the server, and the callers own every repetition, so a second
// start is refused and the transfer fails.
int on_request_start(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (++transfer.requests_started == 1) return CURL_PREREQFUNC_OK;
  transfer.resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// The codes of a server that could not be reached or went away before its answer.
bool is_unanswered(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

HttpFailure stopped_failure() {
  return {.text = "transfer cancelled", .stopped = true};
}

// Options of one transfer; all of them again each time, since a borrowed handle was reset.
CURLcode configure(CURL* h, Transfer& transfer, const ClientEnvironment& environment,
                   curl_slist* headers, curl_slist* connect_to, CURLSH* share, char* error_text) {
  const HttpRequest& request = transfer.request;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_URL, request.url.c_str());
  // Object keys may hold "." and ".." segments; the path is signed exactly as written.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_MAXAGE_CONN, kMaxReuseIdleSeconds);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(environment.scaled(kConnectTimeout).count()));
  if (request.total_timeout) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(environment.scaled(*request.total_timeout).count()));
  }
  if (request.idle_timeout) {
    // curl counts this window in whole seconds.
    const auto window = environment.scaled(kIdleWindow).count();
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(window / 1000.0))));
  }
  if (connect_to != nullptr) {
    set(CURLOPT_CONNECT_TO, connect_to);
    // The redirected connection is a direct one.
    set(CURLOPT_NOPROXY, "*");
  }
  if (environment.ca_file) set(CURLOPT_CAINFO, environment.ca_file->c_str());
  if (share != nullptr) set(CURLOPT_SHARE, share);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_PREREQFUNCTION, &on_request_start);
  set(CURLOPT_PREREQDATA, &transfer);
  switch (request.method) {
    case HttpMethod::get:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::head:
      set(CURLOPT_NOBODY, 1L);
      // The caller judges the length itself; curl would refuse some values as a broken answer.
      set(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
      break;
    case HttpMethod::post:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDS, static_cast<const void*>(request.body.data()));
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      break;
    case HttpMethod::put:
      // An upload, unlike POST fields, adds no content type of its own.
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
      set(CURLOPT_READFUNCTION, &on_send);
      set(CURLOPT_READDATA, &transfer);
      set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      break;
  }
  return code;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

struct HttpClient::Pool {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::unique_ptr<CURLSH, ShareDeleter> share;
  Slist connect_to;
  std::mutex mutex;
  // Declared after the share so that the handles go first.
  std::vector<EasyHandle> idle;

  explicit Pool(const ClientEnvironment& environment) {
    if (!curl_ready()) return;
    if (environment.connect_to) (void)append(connect_to, *environment.connect_to);
    share.reset(curl_share_init());
    if (!share) return;
    curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
    // Only the DNS cache: this curl's shared connection cache is not safe across threads, so
    // each pooled handle keeps its own connections.
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  EasyHandle borrow() {
    {
      std::lock_guard guard(mutex);
      if (!idle.empty()) {
        EasyHandle handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return curl_ready() ? EasyHandle(curl_easy_init()) : EasyHandle();
  }

  // Reset first, so that an idle handle points at nothing of a finished transfer; the reset
  // keeps its open connections.
  void give_back(EasyHandle handle) {
    curl_easy_reset(handle.get());
    std::lock_guard guard(mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }

  // A borrowed handle, given back when the transfer is over.
  class Lease {
   public:
    explicit Lease(Pool& pool) : pool_(pool), handle_(pool.borrow()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (handle_) pool_.give_back(std::move(handle_));
    }
    CURL* get() const { return handle_.get(); }
    // The handle goes instead of back to the pool. A transfer that failed can leave state in it
    // that a reset does not clear: after a name that did not resolve, this curl keeps its
    // receive buffer, and every later transfer on the handle is refused at its buffer size.
    void discard() { handle_.reset(); }

   private:
    Pool& pool_;
    EasyHandle handle_;
  };
};

HttpClient::HttpClient(const ClientEnvironment& environment)
    : environment_(environment), pool_(std::make_unique<Pool>(environment_)) {}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) {
  if (asked_to_stop(request.stop) || asked_to_stop(request.stop_before_sending)) {
    return std::unexpected(stopped_failure());
  }
  auto headers = header_list(request);
  if (!headers) return std::unexpected(HttpFailure{.text = headers.error()});
  char error_text[CURL_ERROR_SIZE] = {};
  Pool::Lease lease(*pool_);
  if (lease.get() == nullptr) return std::unexpected(HttpFailure{.text = "cannot set up curl"});

  Transfer transfer{.request = request, .handle = lease.get(), .unsent = request.body};
  CURLcode code = configure(lease.get(), transfer, environment_, headers->get(),
                            pool_->connect_to.get(), pool_->share.get(), error_text);
  if (code == CURLE_OK) code = curl_easy_perform(lease.get());
  if (code != CURLE_OK) lease.discard();
  if (transfer.stopped) return std::unexpected(stopped_failure());
  if (transfer.resend_refused) {
    return std::unexpected(
        HttpFailure{.text = "connection closed before an answer came", .unanswered = true});
  }
  if (code != CURLE_OK) {
    return std::unexpected(HttpFailure{.text = error_text[0] != '\0'
                                                   ? std::string(error_text)
                                                   : std::string(curl_easy_strerror(code)),
                                       .unanswered = is_unanswered(code)});
  }
  curl_easy_getinfo(lease.get(), CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace veltrin
