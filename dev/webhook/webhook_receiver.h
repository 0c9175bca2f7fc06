#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "util/json.h"

namespace veltrin::dev {

// A user's own failure webhook on HTTPS loopback: takes any method on any path from the page's
// origin (preflights answered for whatever headers it asks for), answers 200 {"received": true}
// and keeps every request, preflights included, for the tests to read.
class WebhookReceiver {
 public:
  // The certificate must name 127.0.0.1; 0: any free loopback port.
  static std::expected<std::unique_ptr<WebhookReceiver>, std::string> start(
      const std::filesystem::path& cert_file, const std::filesystem::path& key_file, int port = 0);
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;
  ~WebhookReceiver();

  int port() const;
  // Oldest first: [{"method", "path" (decoded), "target" (as sent), "headers": {lower-case name:
  // value}, "body": the text as received, "receivedAt"}], the newest 5,000.
  Json requests() const;
  // Stops serving; safe to call more than once.
  void stop();

 private:
  struct Impl;
  explicit WebhookReceiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::dev
