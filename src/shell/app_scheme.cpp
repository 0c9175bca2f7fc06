/*
 * Connects the web engine to the embedded page: the scheme is registered once at start-up, and
 * each request for it is then answered from the asset table. A request must name the right host
 * and use GET before its path is looked up, and every way through the handler ends in exactly one
 * fail() or reply().
 */
#include "shell/app_scheme.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace veltrin::shell {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  // Host syntax means a URL with a host but no port, which is why the default port is left
  // unspecified.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(kAppHost)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (job->requestMethod() != QByteArrayLiteral("GET")) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Percent escapes are undone first, because the table compares paths byte for byte.
  const QByteArray path = url.path(QUrl::FullyDecoded).toUtf8();
  auto asset = assets_.serve(std::string_view(path.constData(), path.size()));
  if (!asset) {
    job->fail(asset.error() == AssetFailure::not_found ? QWebEngineUrlRequestJob::UrlNotFound
                                                       : QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The job is the buffer's parent, so the body outlives this function and goes away with the job.
  auto* body = new QBuffer(job);
  body->setData(QByteArray::fromStdString(asset->body));
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(asset->mime_type), body);
}

}  // namespace veltrin::shell
