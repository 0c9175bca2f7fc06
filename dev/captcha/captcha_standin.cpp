/*
 * Serves one script path over loopback HTTP and picks the answer by a mode that may change while
 * the server runs. start() registers the handlers first, then binds and starts the thread, and
 * wraps the Impl once the port is known. The server's workers read the mode while other threads
 * may set it, hence the atomic. stop() ends the accept loop and joins the thread, and the
 * destructor goes through it too.
 */
#include "captcha/captcha_standin.h"

#include <httplib.h>

#include <atomic>
#include <thread>

#include "backend/cors.h"
#include "captcha/captcha_script.h"
#include "common/loopback_server.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::captcha"};

constexpr const char* kScriptPath = "/sd/smartCaptcha/0.0.4/index.js";

}  // namespace

std::optional<CaptchaMode> captcha_mode_named(std::string_view name) {
  if (name == "solve") return CaptchaMode::solve;
  if (name == "silent") return CaptchaMode::silent;
  if (name == "missing") return CaptchaMode::missing;
  return std::nullopt;
}

std::string_view captcha_mode_name(CaptchaMode mode) {
  switch (mode) {
    case CaptchaMode::solve:
      return "solve";
    case CaptchaMode::silent:
      return "silent";
    case CaptchaMode::missing:
      return "missing";
  }
  // Reached only for a value outside the three enumerators.
  return "solve";
}

struct CaptchaStandIn::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<CaptchaMode> mode{CaptchaMode::solve};

  void serve_script(const httplib::Request& req, httplib::Response& res) {
    allow_page_origin(req, res);
    res.set_header("Cache-Control", "no-store");
    // Read once, so the logged mode and the answer agree even if set_mode() runs in between.
    const CaptchaMode current = mode.load();
    kLog.info("script", {{"mode", std::string(captcha_mode_name(current))}});
    if (current == CaptchaMode::missing) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    const std::string_view script =
        current == CaptchaMode::solve ? kSolvingCaptchaScript : kSilentCaptchaScript;
    res.set_content(std::string(script), "application/javascript; charset=utf-8");
  }
};

CaptchaStandIn::CaptchaStandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CaptchaStandIn::~CaptchaStandIn() {
  stop();
}

std::expected<std::unique_ptr<CaptchaStandIn>, std::string> CaptchaStandIn::start(int port) {
  auto impl = std::make_unique<Impl>();
  auto& server = impl->server;
  // Runs before routing, so a peer outside loopback gets 403 for whatever path it asks.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (is_loopback(req.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
  // The raw pointer stays valid when `impl` moves into the result: the move hands over ownership,
  // and the Impl keeps its address.
  server.Get(kScriptPath, [raw = impl.get()](const httplib::Request& req, httplib::Response& res) {
    raw->serve_script(req, res);
  });
  auto bound = serve_on_loopback(server, port, impl->thread);
  if (!bound) return std::unexpected(bound.error());
  impl->port = *bound;
  kLog.info("captcha stand-in listening", {{"port", impl->port}});
  return std::unique_ptr<CaptchaStandIn>(new CaptchaStandIn(std::move(impl)));
}

int CaptchaStandIn::port() const {
  return impl_->port;
}

CaptchaMode CaptchaStandIn::mode() const {
  return impl_->mode.load();
}

void CaptchaStandIn::set_mode(CaptchaMode mode) {
  impl_->mode.store(mode);
}

void CaptchaStandIn::stop() {
  // After the first join the thread is no longer joinable, so a later call, such as the
  // destructor's, returns here.
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace veltrin::dev
