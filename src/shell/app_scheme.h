#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "shell/asset_table.h"

namespace veltrin::shell {

// The page's origin: app://localhost.
inline constexpr char kAppScheme[] = "app";
inline constexpr char kAppHost[] = "localhost";

// Must run before the QApplication exists.
void register_app_scheme();

// Serves the embedded page by path; anything else is not found.
class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  AppSchemeHandler(const AssetTable& assets, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetTable& assets_;
};

}  // namespace veltrin::shell
