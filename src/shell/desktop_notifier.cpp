/*
 * Posts a notification in two stages. notify() tests the session bus on the caller's thread and
 * queues the text, then send() makes the D-Bus call on the thread this object lives on. Success
 * from notify() therefore means queued, not shown.
 */
#include "shell/desktop_notifier.h"

#include <fmt/format.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QVariantMap>

#include "platform/folders.h"
#include "util/logging.h"

namespace veltrin::shell {
namespace {
const log::Logger kLog{"veltrin_lib::notification"};

void log_failure(std::string_view error) {
  kLog.warn(fmt::format("发送系统通知失败: {}", error));
}
}  // namespace

std::expected<void, std::string> DesktopNotifier::notify(std::string_view title,
                                                         std::string_view body) {
  if (!QDBusConnection::sessionBus().isConnected()) {
    return std::unexpected(std::string("no session bus"));
  }
  // The views may be gone when the queued call runs, so the text is copied here, with explicit
  // lengths because a string_view need not end in a null.
  QMetaObject::invokeMethod(
      this,
      [this, title = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())),
       body = QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()))] {
        send(title, body);
      },
      Qt::QueuedConnection);
  return {};
}

void DesktopNotifier::send(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The bus can drop between the queueing and this call.
  if (!bus.isConnected()) {
    log_failure("no session bus");
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"),
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // Order and types must match the Notify signature: 0u replaces no earlier notification and -1
  // leaves the expiry to the notification server.
  call << QString::fromUtf8(platform::kProductName.data(),
                            static_cast<qsizetype>(platform::kProductName.size()))
       << 0u << QString() << title << body << QStringList() << QVariantMap() << -1;
  // Parented to this object, so a watcher still waiting goes with it; an answered one deletes
  // itself below.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<unsigned> reply = *w;
    if (reply.isError()) log_failure(reply.error().message().toStdString());
    w->deleteLater();
  });
}

}  // namespace veltrin::shell
