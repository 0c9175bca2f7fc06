#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <expected>
#include <memory>
#include <string>

namespace veltrin::shell {

// One running instance per user. The first launch listens on a local socket in the user's
// runtime folder; a later launch hands its arguments and working folder to it and ends. A lock
// file serialises "connect, else take over the socket", so launches at the same moment still
// end with exactly one instance, and a socket left behind by a killed instance is replaced.
class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Role { primary, forwarded };

  // `name` is the application identifier.
  static std::expected<std::pair<Role, std::unique_ptr<SingleInstance>>, std::string> start(
      const QString& name, const QStringList& arguments);

 Q_SIGNALS:
  void second_instance(const QStringList& arguments, const QString& working_folder);

 private:
  SingleInstance() = default;
  void accept();

  QLocalServer server_;
};

}  // namespace veltrin::shell
