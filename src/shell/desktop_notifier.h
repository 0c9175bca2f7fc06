#pragma once

#include <QObject>

#include "context/notifier.h"

namespace veltrin::shell {

// Desktop notifications through org.freedesktop.Notifications on the session bus. notify() may
// be called from any thread; the call itself is made from the UI thread and not waited for, so a
// refusal that comes later is logged here rather than returned.
class DesktopNotifier final : public QObject, public Notifier {
 public:
  using QObject::QObject;
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;

 private:
  void send(const QString& title, const QString& body);
};

}  // namespace veltrin::shell
