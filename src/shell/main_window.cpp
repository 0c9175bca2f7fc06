/*
 * Builds the top-level window around a web view it takes as a child, then shows, restores, focuses
 * or hides it.
 */
#include "shell/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace veltrin::shell {

MainWindow::MainWindow(const WindowConfig& config, QWebEngineView* view) {
  setObjectName(QString::fromStdString(config.label));
  setWindowTitle(QString::fromStdString(config.title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  view->setParent(this);
  setMinimumSize(config.min_width, config.min_height);
  resize(config.width, config.height);
  // Centred by the configured size within the area free of panels: 1200 wide in an area of 1920
  // starting at 0 gives x = 360.
  if (config.center) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      move(area.x() + (area.width() - config.width) / 2,
           area.y() + (area.height() - config.height) / 2);
    }
  }
}

void MainWindow::show_restored() {
  show();
  unminimize();
  focus();
}

void MainWindow::unminimize() {
  // Clears the minimised bit alone, so a maximised window comes back maximised.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
}

void MainWindow::focus() {
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // An accepted close event would let Qt go on closing the widget.
  event->ignore();
  hide();
}

}  // namespace veltrin::shell
