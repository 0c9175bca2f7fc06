/*
 * Keeps navigation inside the app's own origin and passes clicked outside links to the desktop.
 */
#include "shell/web_page.h"

#include <QDesktopServices>
#include <QUrl>

#include "shell/app_scheme.h"

namespace veltrin::shell {

bool is_app_url(const QUrl& url) {
  // Both parts must match; the port and path are not looked at.
  return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost);
}

bool opener_allows(const QUrl& url) {
  const QString scheme = url.scheme();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                           scheme == QLatin1String("mailto") || scheme == QLatin1String("tel"));
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (is_app_url(url)) return true;
  // Only a link clicked in the main frame leaves the app. Redirects, scripted navigation and
  // subframes with outside addresses are just refused.
  if (is_main_frame && type == NavigationTypeLinkClicked && opener_allows(url)) {
    QDesktopServices::openUrl(url);
  }
  return false;
}

QWebEnginePage* WebPage::createWindow(WebWindowType) {
  // A null page tells Qt WebEngine to open no window.
  return nullptr;
}

}  // namespace veltrin::shell
