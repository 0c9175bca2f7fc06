#pragma once

#include <QWidget>

#include "shell/app_config.h"

class QWebEngineView;

namespace veltrin::shell {

// The window `main`. A close request only hides it, so the page and its scheduled duties keep
// running while the program sits in the tray.
class MainWindow final : public QWidget {
 public:
  MainWindow(const WindowConfig& config, QWebEngineView* view);

  // Show, leave the minimised state, take the keyboard focus: each step whatever the last did.
  void show_restored();
  void unminimize();
  void focus();

 protected:
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace veltrin::shell
