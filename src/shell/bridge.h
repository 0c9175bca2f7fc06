#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "shell/app_config.h"
#include "util/event_sink.h"
#include "util/json.h"

class QWebEnginePage;

namespace veltrin::shell {

struct DialogOptions {
  bool directory = false;
  std::string title;
  std::string default_path;
};

// The framework operations the shell carries out for the page.
class FrameworkHost {
 public:
  virtual ~FrameworkHost() = default;
  virtual void show_window() = 0;
  virtual void unminimize_window() = 0;
  virtual void focus_window() = 0;
  // `done` receives the chosen path, or nothing when the user cancelled.
  virtual void open_dialog(const DialogOptions& options,
                           std::function<void(std::optional<std::string>)> done) = 0;
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // A system notification; the body as a failure's, at most 120 code points.
  virtual std::expected<void, std::string> notify(const std::string& title,
                                                  const std::string& body) = 0;
};

// The page's one channel to the native side, as JSON texts both ways:
//   page → {kind:"invoke", id, name, args} | {kind:"framework", id, op, args}
//   shell → {kind:"reply", id, ok, value} | {kind:"event", name, payload}
// Commands go to the dispatcher; framework operations only when the grant admits them for this
// window. Messages from anything but the embedded page are ignored.
class Bridge final : public QObject {
  Q_OBJECT

 public:
  Bridge(std::string window, const AppConfig& config, Dispatcher& dispatcher, FrameworkHost& host,
         QWebEnginePage& page, QObject* parent);

  void send_event(std::string_view name, const Json& payload);

 public Q_SLOTS:
  void postMessage(const QString& text);

 Q_SIGNALS:
  void message(const QString& text);

 private:
  void handle_message(const std::string& text);
  void reply(const Json& id, bool ok, const Json& value);
  void run_framework(const Json& id, const std::string& op, const Json& args);

  std::string window_;
  const AppConfig& config_;
  Dispatcher& dispatcher_;
  FrameworkHost& host_;
  QWebEnginePage& page_;
};

// Native events on their way to the page. emit() may be called from any thread; delivery
// happens on the UI thread, and an event with no page to take it is dropped.
class PageEvents final : public QObject, public EventSink {
 public:
  using QObject::QObject;
  void attach(Bridge* bridge) { bridge_ = bridge; }
  void emit(std::string_view name, const Json& payload) override;

 private:
  QPointer<Bridge> bridge_;
};

}  // namespace veltrin::shell
