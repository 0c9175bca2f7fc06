/*
 * Carries JSON messages between the page and the native side. A message enters through
 * postMessage(), is parsed by handle_message() and goes either to the dispatcher or to
 * run_framework(); the answer returns through reply() under the id the page chose. Commands may
 * answer from other threads, so their replies, like the events of PageEvents, are queued to the
 * thread of the receiving object. An answer can come after the bridge is gone, so the callbacks
 * hold a QPointer and check it.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include <QMetaObject>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>

#include "shell/web_page.h"
#include "util/logging.h"

namespace veltrin::shell {
namespace {

const log::Logger kLog{"veltrin"};

// A missing key, a value that is not a string and arguments that are not an object all give the
// fallback, so callers need to check just for empty text.
std::string text_or(const Json& args, std::string_view key, std::string fallback = {}) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The id of a message that could not be read as a whole. The page writes the id first, so a
// message refused for its arguments (too deep, malformed) still gets an answer and no call is
// left waiting for ever.
Json leading_id(std::string_view text) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
  };
  // Skips white space, then moves on only if the token is next. The calls must therefore follow
  // the order of the text.
  const auto take = [&](std::string_view token) {
    skip_space();
    if (text.substr(i, token.size()) != token) return false;
    i += token.size();
    return true;
  };
  // Anything but an id as the first key gives null, and reply() stays silent for a null id.
  if (!take("{") || !take("\"id\"") || !take(":")) return Json();
  skip_space();
  const std::size_t start = i;
  while (i < text.size() && i - start < 16 && text[i] >= '0' && text[i] <= '9')
    ++i;
  // The loop stops at 16 digits, and reaching that limit is refused, so at most 15 digits get
  // through. Those fit 64 bits, so stoull() cannot overflow, and a JavaScript number holds them
  // exactly. A broken text starting {"id": 42, "args": gives 42.
  if (i == start || i - start == 16) return Json();
  return Json(std::stoull(std::string(text.substr(start, i - start))));
}

}  // namespace

// Everything taken by reference is kept as a reference and must outlive the bridge.
Bridge::Bridge(std::string window, const AppConfig& config, Dispatcher& dispatcher,
               FrameworkHost& host, QWebEnginePage& page, QObject* parent)
    : QObject(parent),
      window_(std::move(window)),
      config_(config),
      dispatcher_(dispatcher),
      host_(host),
      page_(page) {}

void Bridge::postMessage(const QString& text) {
  // Nothing the page sends may escape into Qt's event loop, which would end the program.
  if (!is_app_url(page_.url())) return;
  const std::string bytes = text.toStdString();
  try {
    handle_message(bytes);
  } catch (const std::exception& e) {
    kLog.warn("page message refused", {{"error", e.what()}});
    // The parsed message is out of reach here, so the id is read again from the raw text.
    reply(leading_id(bytes), false, fmt::format("invalid message: {}", e.what()));
  }
}

void Bridge::handle_message(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    const std::string error = parsed ? "not an object" : parsed.error();
    kLog.warn("page message refused", {{"error", error}});
    reply(leading_id(text), false, fmt::format("invalid message: {}", error));
    return;
  }
  const Json& request = *parsed;
  // Without an id the request is still carried out, but reply() sends nothing.
  const Json id = request.value("id", Json());
  const std::string kind = text_or(request, "kind");
  const Json args = request.contains("args") ? request["args"] : Json::object();
  if (kind == "invoke") {
    const std::string name = text_or(request, "name");
    // The command may outlive the page. A plain this would dangle by the time it answers.
    QPointer<Bridge> self(this);
    const auto held = config_.test_command_delays.find(name);
    const auto delay =
        held == config_.test_command_delays.end() ? std::chrono::milliseconds(0) : held->second;
    CommandReply answer([self, id, delay](bool ok, const Json& value) {
      // Commands answer from the runtime's threads; the page is only touched on the UI thread.
      QMetaObject::invokeMethod(
          self.data(),
          [self, id, ok, value, delay] {
            // Checked again on arrival, because the bridge may have been destroyed while the call
            // waited in the queue.
            if (!self) return;
            if (delay.count() == 0) return self->reply(id, ok, value);
            // The timer holds back the answer, not the command, and does not block the UI thread
            // meanwhile. The bridge is its context object, so the timer is dropped with it.
            QTimer::singleShot(delay, self.data(), [self, id, ok, value] {
              if (self) self->reply(id, ok, value);
            });
          },
          Qt::QueuedConnection);
    });
    dispatcher_.dispatch(CommandCall{name, Payload(args), std::move(answer)});
  } else if (kind == "framework") {
    run_framework(id, text_or(request, "op"), args);
  } else {
    reply(id, false, "invalid message: unknown kind");
  }
}

void Bridge::run_framework(const Json& id, const std::string& op, const Json& args) {
  // The grant comes before any branch, so a refused operation has no effect, whatever its
  // arguments are.
  if (!config_.grant.admits(window_, op)) {
    kLog.warn("framework operation refused", {{"operation", op}, {"window", window_}});
    reply(id, false, fmt::format("{} not allowed", op));
    return;
  }
  if (op == "app.version") {
    reply(id, true, config_.version);
  } else if (op == "app.name") {
    reply(id, true, config_.product_name);
  } else if (op == "event.listen" || op == "event.unlisten") {
    // Every event goes to the page; listeners are kept on its side.
    if (text_or(args, "event").empty()) {
      reply(id, false, "an event name is required");
    } else {
      reply(id, true, Json());
    }
  } else if (op == "window.show") {
    host_.show_window();
    reply(id, true, Json());
  } else if (op == "window.unminimize") {
    host_.unminimize_window();
    reply(id, true, Json());
  } else if (op == "window.setFocus") {
    host_.focus_window();
    reply(id, true, Json());
  } else if (op == "dialog.open") {
    DialogOptions options;
    // For arguments that are not an object the iterator is set to end(), so the test below fails
    // before anything is read through it.
    const auto directory = args.is_object() ? args.find("directory") : args.end();
    options.directory =
        directory != args.end() && directory->is_boolean() && directory->get<bool>();
    options.title = text_or(args, "title");
    options.default_path = text_or(args, "defaultPath");
    QPointer<Bridge> self(this);
    // The answer arrives once the user has decided. Cancelling is no failure: the page gets ok
    // with a null value.
    host_.open_dialog(options, [self, id](std::optional<std::string> chosen) {
      if (self) self->reply(id, true, chosen ? Json(*chosen) : Json());
    });
  } else if (op == "notification.notify") {
    const std::string title = text_or(args, "title");
    if (title.empty()) {
      reply(id, false, "a title is required");
    } else {
      auto shown = host_.notify(title, text_or(args, "body"));
      // ok and value go together: null on success, the error text on failure.
      reply(id, shown.has_value(), shown ? Json() : Json(shown.error()));
    }
  } else if (op == "opener.openUrl") {
    auto opened = host_.open_url(text_or(args, "url"));
    reply(id, opened.has_value(), opened ? Json() : Json(opened.error()));
  } else {
    // Reached by an operation that is granted but has no branch above; the page gets the same
    // answer as for one that is not granted.
    reply(id, false, fmt::format("{} not allowed", op));
  }
}

void Bridge::reply(const Json& id, bool ok, const Json& value) {
  // A null id means there is no call on the page's side to match the answer to.
  if (id.is_null()) return;
  const Json out{{"kind", "reply"}, {"id", id}, {"ok", ok}, {"value", value}};
  Q_EMIT message(QString::fromStdString(dump_json(out)));
}

void Bridge::send_event(std::string_view name, const Json& payload) {
  const Json out{{"kind", "event"}, {"name", name}, {"payload", payload}};
  Q_EMIT message(QString::fromStdString(dump_json(out)));
}

void PageEvents::emit(std::string_view name, const Json& payload) {
  // The name is copied into the closure because the view may be gone by the time of delivery.
  // bridge_ is read at delivery and not here, so an event still queued when the bridge is detached
  // is dropped.
  QMetaObject::invokeMethod(
      this,
      [this, name = std::string(name), payload] {
        if (bridge_) bridge_->send_event(name, payload);
      },
      Qt::QueuedConnection);
}

}  // namespace veltrin::shell
