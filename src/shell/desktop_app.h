#pragma once

#include <QObject>
#include <QStringList>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "context/app_context.h"
#include "platform/autostart_entry.h"
#include "shell/app_config.h"
#include "shell/bridge.h"

class QMenu;
class QSystemTrayIcon;
class QWebEngineProfile;
class QWebChannel;

namespace veltrin::shell {

class MainWindow;
class AppSchemeHandler;
class WebPage;

inline constexpr char kTrayId[] = "main-tray";
inline constexpr char kTrayShowId[] = "tray-show-main";
inline constexpr char kTrayQuitId[] = "tray-quit";

// The running desktop application: the window `main` with its page, the tray and the handlers
// of window, tray and second-launch events. Lives on the UI thread.
class DesktopApp final : public QObject, public FrameworkHost {
 public:
  DesktopApp(AppContext& app, Dispatcher& dispatcher, const AppConfig& config, PageEvents& events,
             std::vector<std::string> arguments,
             std::expected<platform::AutostartEntry, std::string> autostart);
  ~DesktopApp() override;

  // The one-time setup step: tray, schedulers, start at login, and the window unless this is a
  // launch at login.
  std::expected<void, std::string> setup();

  void show_main_window();
  void on_second_instance(const QStringList& arguments);
  void on_tray_menu_event(const QString& id);

  // FrameworkHost
  void show_window() override;
  void unminimize_window() override;
  void focus_window() override;
  void open_dialog(const DialogOptions& options,
                   std::function<void(std::optional<std::string>)> done) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> notify(const std::string& title,
                                          const std::string& body) override;

 private:
  void create_window();
  std::expected<void, std::string> build_tray();
  void enable_autostart();

  AppContext& app_;
  Dispatcher& dispatcher_;
  const AppConfig& config_;
  PageEvents& events_;
  std::vector<std::string> arguments_;
  std::expected<platform::AutostartEntry, std::string> autostart_;

  QWebEngineProfile* profile_ = nullptr;
  AppSchemeHandler* scheme_handler_ = nullptr;
  WebPage* page_ = nullptr;
  Bridge* bridge_ = nullptr;
  QWebChannel* channel_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<QMenu> tray_menu_;
  QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace veltrin::shell
