/*
 * Runs an HTTPS server on loopback that records what it is sent and answers with a fixed JSON
 * body. start() loads the certificate, registers one handler for six methods, and lets
 * serve_on_loopback fill in the thread held by Impl. Requests pass a peer address check, then
 * reach Impl::serve, which logs them before it picks an answer. The server, its thread and the log
 * share one heap-allocated Impl, which must outlive the thread, so stop() joins before the members
 * go away.
 */
#include "webhook/webhook_receiver.h"

#include <httplib.h>

#include <chrono>
#include <thread>

#include "backend/api_json.h"
#include "backend/cors.h"
#include "common/loopback_server.h"
#include "common/request_headers.h"
#include "common/request_log.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::webhook"};

// Matched against the path without its query, so "/hook?x=1" is tested as "/hook".
constexpr const char* kAnyPath = R"(/.*)";

// The user picks the webhook's method and headers, so a preflight is granted what it asks for.
void answer_preflight_as_asked(const httplib::Request& req, httplib::Response& res) {
  res.status = 204;
  // Another origin still gets the 204, but without the allow headers a browser needs before it
  // sends the real request.
  if (req.get_header_value("Origin") != kPageOrigin) return;
  allow_page_origin(req, res);
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
  if (req.has_header("Access-Control-Request-Headers")) {
    res.set_header("Access-Control-Allow-Headers",
                   req.get_header_value("Access-Control-Request-Headers"));
  }
  res.set_header("Access-Control-Max-Age", "600");
}

}  // namespace

struct WebhookReceiver::Impl {
  Impl(const std::filesystem::path& cert_file, const std::filesystem::path& key_file)
      : server(cert_file.c_str(), key_file.c_str()) {}

  httplib::SSLServer server;
  std::thread thread;
  int port = 0;
  RequestLog log;

  void serve(const httplib::Request& req, httplib::Response& res) {
    kLog.info("webhook", {{"method", req.method}, {"path", req.path}});
    // Bodies are kept for the tests only; the log line above never carries them.
    log.add(Json{{"method", req.method},
                 {"path", req.path},
                 {"target", req.target},
                 {"headers", headers_json(req.headers)},
                 {"body", req.body},
                 {"receivedAt", iso_time(std::chrono::system_clock::now())}});
    // The branch comes after log.add, so preflights are recorded too.
    if (req.method == "OPTIONS") return answer_preflight_as_asked(req, res);
    allow_page_origin(req, res);
    res.set_content(R"({"received":true})", "application/json");
  }
};

WebhookReceiver::WebhookReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying a std::thread that is still joinable ends the process, hence the stop() first.
WebhookReceiver::~WebhookReceiver() {
  stop();
}

std::expected<std::unique_ptr<WebhookReceiver>, std::string> WebhookReceiver::start(
    const std::filesystem::path& cert_file, const std::filesystem::path& key_file, int port) {
  auto impl = std::make_unique<Impl>(cert_file, key_file);
  auto& server = impl->server;
  if (!server.is_valid()) {
    return std::unexpected("cannot load the server certificate " + cert_file.string() +
                           " or its key " + key_file.string());
  }
  // Runs ahead of the routes, so a peer refused here with 403 never reaches serve() and leaves no
  // log entry.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (is_loopback(req.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
  // The raw pointer stays valid when impl is moved into the receiver below, since only the
  // unique_ptr changes hands and not the Impl.
  const auto handler = [raw = impl.get()](const httplib::Request& req, httplib::Response& res) {
    raw->serve(req, res);
  };
  server.Get(kAnyPath, handler);
  server.Post(kAnyPath, handler);
  server.Put(kAnyPath, handler);
  server.Patch(kAnyPath, handler);
  server.Delete(kAnyPath, handler);
  server.Options(kAnyPath, handler);
  auto bound = serve_on_loopback(server, port, impl->thread);
  if (!bound) return std::unexpected(bound.error());
  // With port 0 the request differs from the outcome, so the bound port is the one kept.
  impl->port = *bound;
  kLog.info("webhook receiver listening", {{"port", impl->port}});
  return std::unique_ptr<WebhookReceiver>(new WebhookReceiver(std::move(impl)));
}

int WebhookReceiver::port() const {
  return impl_->port;
}

Json WebhookReceiver::requests() const {
  return impl_->log.all();
}

void WebhookReceiver::stop() {
  // After a join the thread is no longer joinable, which makes a second call, such as the
  // destructor's, return here.
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace veltrin::dev
