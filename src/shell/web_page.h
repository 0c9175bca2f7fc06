#pragma once

#include <QWebEnginePage>

namespace veltrin::shell {

// The page may only ever show the embedded app; links that lead out go to the system's handler,
// and it never opens windows of its own.
class WebPage final : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

// True for app://localhost, the page's own origin.
bool is_app_url(const QUrl& url);

// The addresses the opener hands to the system: http, https, mailto and tel.
bool opener_allows(const QUrl& url);

}  // namespace veltrin::shell
