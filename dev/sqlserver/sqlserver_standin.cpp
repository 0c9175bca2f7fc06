#include "sqlserver/sqlserver_standin.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "common/loopback_server.h"
#include "sqlserver/connection_log.h"
#include "sqlserver/file_holds.h"
#include "sqlserver/sql_browser.h"
#include "sqlserver/stop_signal.h"
#include "sqlserver/tds_session.h"
#include "sqlserver/tls_session.h"
#include "util/file_io.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::sqlserver"};

constexpr int kBacklog = 64;
// SQL Server numbers user sessions from 51 on.
constexpr std::uint16_t kFirstSpid = 51;

// Gives the short name in capitals, as Windows names a computer: "build7.example" becomes
// "BUILD7". A failed or empty lookup gives "localhost", which stays in lower case.
std::string host_name() {
  char name[256] = {};
  // One byte less than the array is offered, so the zero fill still ends the string if gethostname
  // cuts a long name without a terminator.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string text(name);
  if (const auto dot = text.find('.'); dot != std::string::npos) text.resize(dot);
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Returns the listening socket with the port it really got: for port 0 the kernel picks a free
// one, and getsockname reads it back into `address`.
std::expected<std::pair<UniqueFd, int>, std::string> listen_on_loopback(int port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // Lets a restart bind the same port while connections of an earlier run are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t size = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(socket.get(), kBacklog) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                           std::strerror(errno));
  }
  return std::pair{std::move(socket), static_cast<int>(ntohs(address.sin_port))};
}

std::string peer_of(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// One client connection and the thread that serves it.
struct Worker {
  // serve_client shuts this down but leaves it open, so stop_workers can still use the descriptor
  // until the thread is joined.
  UniqueFd socket;
  std::thread thread;
  // Set as the thread's last act; reap_workers_locked joins only threads that have set it, so
  // accepting a client does not wait for a running session.
  std::atomic<bool> done{false};
};

}  // namespace

// Has to stay at one address: `setup` and the lambdas of the threads and the browser keep pointers
// to this object or its members.
struct SqlServerStandIn::Impl {
  SqlServerConfig config;
  tds::TlsContext tls;
  StopSignal stop_signal;
  UniqueFd listener;
  int port = 0;

  mutable std::mutex scenario_mutex;
  SqlScenario current;
  ConnectionLog connections;
  FileHolds holds;
  SessionSetup setup;

  std::mutex workers_mutex;
  // Held by pointer because each thread keeps the raw address of its Worker.
  std::list<std::unique_ptr<Worker>> workers;
  std::uint16_t next_spid = kFirstSpid;
  std::thread accept_thread;

  std::atomic<bool> stopping{false};
  std::unique_ptr<SqlBrowser> browser;
  httplib::Server control;
  std::thread control_thread;
  int control_port = 0;

  // `current` is built from the member config, since config_in has been moved from by then; this
  // relies on config being declared before current.
  Impl(SqlServerConfig config_in, tds::TlsContext tls_in, StopSignal stop_in)
      : config(std::move(config_in)),
        tls(std::move(tls_in)),
        stop_signal(std::move(stop_in)),
        current(default_scenario(config.backup_folder)) {
    setup.tls = &tls;
    setup.scenario = [this] { return scenario(); };
    setup.holds = &holds;
    setup.server_name = host_name();
    setup.stopping = [this] { return stopping.load(); };
  }

  SqlScenario scenario() const {
    std::lock_guard lock(scenario_mutex);
    return current;
  }

  // The caller holds workers_mutex. This runs when a client connects, so an ended worker stays in
  // the list until the next client or stop_workers.
  void reap_workers_locked() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (!(*it)->done) {
        ++it;
        continue;
      }
      (*it)->thread.join();
      it = workers.erase(it);
    }
  }

  void serve_client(Worker& worker, std::uint16_t spid, std::string peer) {
    auto record = connections.open(std::move(peer));
    const std::string ended = serve_connection(worker.socket.get(), spid, setup, *record);
    record->set("end", ended);
    connections.close(record);
    ::shutdown(worker.socket.get(), SHUT_RDWR);
    worker.done = true;
  }

  void accept_clients() {
    while (stop_signal.wait_readable(listener.get())) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      UniqueFd client(
          ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      const int on = 1;
      ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(workers_mutex);
      reap_workers_locked();
      auto worker = std::make_unique<Worker>();
      worker->socket = std::move(client);
      const std::uint16_t spid = next_spid++;
      // After 65535 the 16-bit counter wraps to 0, and numbering starts over at 51 instead of
      // running through the numbers below it.
      if (next_spid == 0) next_spid = kFirstSpid;
      worker->thread = std::thread([this, raw = worker.get(), spid, peer = peer_of(from)] {
        serve_client(*raw, spid, peer);
      });
      workers.push_back(std::move(worker));
    }
  }

  // Call it once the accept thread has been joined, or a new worker could enter the list after the
  // swap. All sockets are shut down before the first join, so sessions blocked on their clients
  // wake together rather than one after another.
  void stop_workers() {
    std::list<std::unique_ptr<Worker>> ending;
    {
      std::lock_guard lock(workers_mutex);
      ending.swap(workers);
    }
    for (auto& worker : ending)
      ::shutdown(worker->socket.get(), SHUT_RDWR);
    for (auto& worker : ending)
      worker->thread.join();
  }
};

namespace {

void answer_json(httplib::Response& res, const Json& value) {
  res.set_content(dump_json(value), "application/json");
}

void add_control_routes(httplib::Server& server, SqlServerStandIn& standin) {
  // Runs ahead of the routes: a peer outside loopback gets 403 and reaches none of them, while
  // Unhandled passes the request on.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (is_loopback(req.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get("/scenario", [&standin](const httplib::Request&, httplib::Response& res) {
    answer_json(res, scenario_json(standin.scenario()));
  });
  server.Post("/scenario", [&standin](const httplib::Request& req, httplib::Response& res) {
    auto changes = parse_json(req.body);
    // A parse error is wrapped in the type change_scenario returns, so both kinds of failure share
    // the 400 branch below.
    auto changed = changes ? standin.change_scenario(*changes)
                           : std::expected<SqlScenario, std::string>(
                                 std::unexpected("the scenario is not JSON: " + changes.error()));
    if (!changed) {
      res.status = 400;
      res.set_content(changed.error() + "\n", "text/plain; charset=utf-8");
      return;
    }
    answer_json(res, scenario_json(*changed));
  });
  server.Get("/log", [&standin](const httplib::Request&, httplib::Response& res) {
    answer_json(res, standin.log());
  });
  server.Post("/reset", [&standin](const httplib::Request&, httplib::Response& res) {
    standin.reset();
    answer_json(res, scenario_json(standin.scenario()));
  });
}

}  // namespace

SqlServerStandIn::SqlServerStandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A std::thread destroyed while still joinable terminates the program, so the threads must be
// joined before Impl goes.
SqlServerStandIn::~SqlServerStandIn() {
  stop();
}

std::expected<std::unique_ptr<SqlServerStandIn>, std::string> SqlServerStandIn::start(
    SqlServerConfig config) {
  std::error_code error;
  std::filesystem::create_directories(config.backup_folder, error);
  if (error) {
    return std::unexpected("create " + config.backup_folder.string() + ": " + error.message());
  }
  auto tls = tds::TlsContext::load(config.cert_file, config.key_file);
  if (!tls) return std::unexpected(tls.error());
  auto stop_signal = StopSignal::make();
  if (!stop_signal) return std::unexpected(stop_signal.error());
  auto listening = listen_on_loopback(config.port);
  if (!listening) return std::unexpected(listening.error());

  // Both ports are read before config is moved into Impl.
  const int browser_port = config.browser_port;
  const int control_port = config.control_port;
  auto impl = std::make_unique<Impl>(std::move(config), std::move(*tls), std::move(*stop_signal));
  impl->listener = std::move(listening->first);
  impl->port = listening->second;
  Impl* raw = impl.get();
  auto browser = SqlBrowser::start([raw] { return raw->scenario().instances; },
                                   raw->setup.server_name, raw->port, browser_port);
  if (!browser) return std::unexpected(browser.error());
  impl->browser = std::move(*browser);

  // The control routes keep a reference to this object, so it has to exist before them. From here
  // on, a failed return runs the destructor and with it stop().
  std::unique_ptr<SqlServerStandIn> standin(new SqlServerStandIn(std::move(impl)));
  add_control_routes(raw->control, *standin);
  auto bound = serve_on_loopback(raw->control, control_port, raw->control_thread);
  if (!bound) return std::unexpected(bound.error());
  raw->control_port = *bound;
  // Clients that connect before this wait in the listen backlog.
  raw->accept_thread = std::thread([raw] { raw->accept_clients(); });
  kLog.info(
      "SQL Server stand-in listening",
      {{"port", raw->port}, {"browserPort", raw->browser->port()}, {"control", raw->control_port}});
  return standin;
}

int SqlServerStandIn::port() const {
  return impl_->port;
}

int SqlServerStandIn::browser_port() const {
  return impl_->browser->port();
}

int SqlServerStandIn::control_port() const {
  return impl_->control_port;
}

SqlScenario SqlServerStandIn::scenario() const {
  return impl_->scenario();
}

// The lock covers both the merge and the store, so two changes at once cannot drop each other's
// members. merge_scenario works on a copy, so a refused change leaves `current` as it was.
std::expected<SqlScenario, std::string> SqlServerStandIn::change_scenario(const Json& changes) {
  std::lock_guard lock(impl_->scenario_mutex);
  auto merged = merge_scenario(impl_->current, changes);
  if (!merged) return std::unexpected(merged.error());
  impl_->current = *merged;
  kLog.info("scenario changed", {{"members", changes.size()}});
  return merged;
}

void SqlServerStandIn::reset() {
  {
    std::lock_guard lock(impl_->scenario_mutex);
    impl_->current = default_scenario(impl_->config.backup_folder);
  }
  impl_->connections.clear();
}

Json SqlServerStandIn::log() const {
  return impl_->connections.all();
}

// The control server ends first, so no handler works on the object during the rest; the accept
// thread follows, so no worker is added once the list is swapped out. The joinable tests and the
// emptied list let a second call pass through.
void SqlServerStandIn::stop() {
  // Set before the first join, because sessions can see it through setup.stopping.
  impl_->stopping = true;
  if (impl_->control_thread.joinable()) {
    impl_->control.stop();
    impl_->control_thread.join();
  }
  if (impl_->accept_thread.joinable()) {
    impl_->stop_signal.raise();
    impl_->accept_thread.join();
  }
  impl_->stop_workers();
  impl_->holds.stop();
  if (impl_->browser) impl_->browser->stop();
}

}  // namespace veltrin::dev
