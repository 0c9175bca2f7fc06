/*
 * Decides whether this process becomes the running instance or passes its arguments to one.
 * start() takes the lock, tries forward() on the socket, and listens there itself only if nobody
 * accepts the connection. In the primary, accept() reads one JSON line from a later launch,
 * answers "ok" and emits second_instance.
 */
#include "shell/single_instance.h"

#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLockFile>

#include "util/logging.h"

namespace veltrin::shell {
namespace {

const log::Logger kLog{"veltrin"};

// Generous: the running instance answers from its event loop, which may still be starting.
constexpr int kForwardPatienceMs = 15000;
// Also enters the lock wait below: 2 * (2000 + 2 * 15000) = 64000 ms.
constexpr int kConnectPatienceMs = 2000;
// Longer than one launch can hold the lock while it forwards, so a third launch waits its turn.
constexpr int kLockPatienceMs = 2 * (kConnectPatienceMs + 2 * kForwardPatienceMs);

// Every launch of one user must arrive at the same folder, or the launches would not find each
// other's lock and socket.
std::expected<QString, std::string> runtime_folder() {
  const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty() && QFileInfo(QString::fromLocal8Bit(xdg)).isDir()) {
    return QString::fromLocal8Bit(xdg);
  }
  // The user id keeps users apart in the shared temporary folder.
  const QString fallback = QDir::tempPath() + QStringLiteral("/veltrin-%1").arg(::getuid());
  // mkpath also succeeds when the folder is already there, so the owner-only permissions are set
  // on each launch.
  if (!QDir().mkpath(fallback) ||
      !QFile::setPermissions(
          fallback, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
    return std::unexpected("cannot create " + fallback.toStdString());
  }
  return fallback;
}

// no_instance means the connection failed; unanswered means it was made but no "ok" came back.
// Only the first lets the caller take the socket over.
enum class Forwarded { no_instance, delivered, unanswered };

Forwarded forward(const QString& socket_path, const QStringList& arguments) {
  QLocalSocket socket;
  socket.connectToServer(socket_path);
  if (!socket.waitForConnected(kConnectPatienceMs)) return Forwarded::no_instance;
  const QJsonObject message{{"args", QJsonArray::fromStringList(arguments)},
                            {"cwd", QDir::currentPath()}};
  // The newline ends the message. Compact JSON escapes line breaks inside strings, so an argument
  // cannot end it early.
  socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
  if (!socket.waitForBytesWritten(kForwardPatienceMs)) return Forwarded::unanswered;
  // The reply may come in pieces; each wait starts the timeout afresh.
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(kForwardPatienceMs)) return Forwarded::unanswered;
  }
  return socket.readLine().trimmed() == "ok" ? Forwarded::delivered : Forwarded::unanswered;
}

}  // namespace

std::expected<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>, std::string>
SingleInstance::start(const QString& name, const QStringList& arguments) {
  auto folder = runtime_folder();
  if (!folder) return std::unexpected(folder.error());
  const QString socket_path = *folder + QLatin1Char('/') + name + QStringLiteral(".sock");
  QLockFile lock(*folder + QLatin1Char('/') + name + QStringLiteral(".lock"));
  // Held until start() returns, so the socket is already listening when the next launch gets the
  // lock.
  if (!lock.tryLock(kLockPatienceMs)) {
    return std::unexpected("the single-instance lock cannot be taken");
  }
  switch (forward(socket_path, arguments)) {
    case Forwarded::delivered:
      return std::pair{Role::forwarded, std::unique_ptr<SingleInstance>()};
    case Forwarded::unanswered:
      // Something accepted the connection: a running instance that is busy is still running,
      // and taking its socket over would make two.
      kLog.warn("the running instance did not answer the second launch");
      return std::pair{Role::forwarded, std::unique_ptr<SingleInstance>()};
    case Forwarded::no_instance:
      break;
  }
  // Nobody listens: whatever socket is there was left by an instance that is gone.
  QLocalServer::removeServer(socket_path);
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<SingleInstance> instance(new SingleInstance);
  // Must precede listen(), which creates the socket with these access rights.
  instance->server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!instance->server_.listen(socket_path)) {
    return std::unexpected("listen on " + socket_path.toStdString() + ": " +
                           instance->server_.errorString().toStdString());
  }
  connect(&instance->server_, &QLocalServer::newConnection, instance.get(),
          &SingleInstance::accept);
  return std::pair{Role::primary, std::move(instance)};
}

void SingleInstance::accept() {
  // One newConnection signal may stand for several waiting connections, so the queue is drained.
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // A partial line stays buffered until more data raises readyRead again.
      if (!socket->canReadLine()) return;
      // Text that is not a JSON object yields an empty one, hence no arguments and an empty
      // folder, and is still answered.
      const QJsonObject message = QJsonDocument::fromJson(socket->readLine()).object();
      QStringList arguments;
      for (const auto& value : message.value("args").toArray())
        arguments << value.toString();
      // Answered before the signal is emitted, so the waiting launch can end without depending on
      // how long the handlers take.
      socket->write("ok\n");
      socket->flush();
      kLog.info("second launch", {{"arguments", arguments.join(' ').toStdString()}});
      Q_EMIT second_instance(arguments, message.value("cwd").toString());
    });
  }
}

}  // namespace veltrin::shell
