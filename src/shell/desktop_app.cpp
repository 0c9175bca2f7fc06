/*
 * Owns the desktop side of the program: the web page and its window, the tray icon and the start
 * of the schedulers. The constructor builds the page and begins to load it; setup() then adds the
 * tray, starts the schedulers and decides whether to show the window. The object is also the host
 * of its own bridge, so a framework call from the page comes back as show_window(), open_dialog()
 * and the like, while native events reach the page through events_. Teardown order matters,
 * because the Qt objects refer to one another.
 */
#include "shell/desktop_app.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "app/startup.h"
#include "db/db_scheduler.h"
#include "notification/backup_failure.h"
#include "platform/folders.h"
#include "scheduler/backup_scheduler.h"
#include "shell/app_scheme.h"
#include "shell/main_window.h"
#include "shell/web_page.h"
#include "util/logging.h"

namespace veltrin::shell {
namespace {

const log::Logger kLog{"veltrin"};

// A resource that cannot be opened gives an empty string and no error.
QString read_resource(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// Qt's channel client and the shell's glue, in the page's own world before any page script, so
// the page can tell synchronously that it runs in the desktop shell.
QWebEngineScript bridge_script(const PageSettings& settings) {
  QWebEngineScript script;
  script.setName(QStringLiteral("veltrin-shell"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  // The glue carries a placeholder for the settings; JSON is also a valid script expression.
  QString glue = read_resource(QStringLiteral(":/veltrin/shell/page_glue.js"));
  // If the placeholder does not appear in exactly this form, nothing is replaced and the glue runs
  // without the build's settings.
  glue.replace(QStringLiteral("/*VELTRIN_SETTINGS*/{}"),
               QString::fromStdString(page_settings_json(settings)));
  // The channel client comes first so that its definitions exist when the glue runs. The line
  // break keeps a comment on the client's last line from swallowing the start of the glue.
  script.setSourceCode(read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                       QLatin1Char('\n') + glue);
  return script;
}

QIcon window_icon(const IconPixels& pixels) {
  // This image merely points at the caller's pixels; copy() gives the icon data of its own,
  // independent of how long the array lives.
  const QImage image(pixels.data(), 32, 32, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(image.copy()));
}

}  // namespace

DesktopApp::DesktopApp(AppContext& app, Dispatcher& dispatcher, const AppConfig& config,
                       PageEvents& events, std::vector<std::string> arguments,
                       std::expected<platform::AutostartEntry, std::string> autostart)
    : app_(app),
      dispatcher_(dispatcher),
      config_(config),
      events_(events),
      arguments_(std::move(arguments)),
      autostart_(std::move(autostart)) {
  create_window();
}

DesktopApp::~DesktopApp() {
  // The tray before its menu; the page before its profile; all before the application object.
  delete tray_;
  // The bridge is a child of the page and dies with it below, so events are cut off first.
  events_.attach(nullptr);
  window_.reset();
  delete page_;
  delete profile_;
}

void DesktopApp::create_window() {
  // A named profile keeps the page's local storage across starts.
  profile_ = new QWebEngineProfile(QString::fromStdString(config_.product_name));
  // Without a local data folder the profile keeps Qt's own default locations.
  if (auto local = platform::local_app_data_dir()) {
    profile_->setPersistentStoragePath(QString::fromStdString((*local / "webview").string()));
    profile_->setCachePath(QString::fromStdString((*local / "webview-cache").string()));
  }
  // The handler refers to the asset table inside config_, so the configuration must outlive the
  // profile that owns the handler.
  scheme_handler_ = new AppSchemeHandler(config_.assets, profile_);
  profile_->installUrlSchemeHandler(kAppScheme, scheme_handler_);

  page_ = new WebPage(profile_);
  // Inserted before load(), because the script runs at document creation and would miss a page
  // already under way.
  page_->scripts().insert(bridge_script(config_.page));
  page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  // Bridge and channel are children of the page, so deleting the page removes both.
  bridge_ = new Bridge(config_.window.label, config_, dispatcher_, *this, *page_, page_);
  channel_ = new QWebChannel(page_);
  // The page finds the object under this name, so it must match the one its script uses.
  channel_->registerObject(QStringLiteral("bridge"), bridge_);
  page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
  // From here on native events have a receiver; those delivered earlier are dropped.
  events_.attach(bridge_);

  auto* view = new QWebEngineView;
  // The default menu offers Reload and View Source; a reloaded page would also meet answers
  // meant for the calls of the page before it.
  view->setContextMenuPolicy(Qt::NoContextMenu);
  view->setPage(page_);
  window_ = std::make_unique<MainWindow>(config_.window, view);
  window_->setWindowIcon(window_icon(config_.icon));
  page_->load(QUrl(QStringLiteral("%1://%2/%3")
                       .arg(kAppScheme, kAppHost, QString::fromStdString(config_.window.url))));
}

std::expected<void, std::string> DesktopApp::build_tray() {
  tray_menu_ = std::make_unique<QMenu>();
  QAction* show = tray_menu_->addAction(QStringLiteral("显示主窗口"));
  show->setObjectName(kTrayShowId);
  tray_menu_->addSeparator();
  QAction* quit = tray_menu_->addAction(QStringLiteral("退出Veltrin"));
  quit->setObjectName(kTrayQuitId);
  // Both entries share one handler, which tells them apart by object name, so the ids set above
  // must be the ones on_tray_menu_event() compares.
  for (QAction* item : {show, quit}) {
    connect(item, &QAction::triggered, this,
            [this, item] { on_tray_menu_event(item->objectName()); });
  }

  tray_ = new QSystemTrayIcon(window_icon(config_.icon), this);
  tray_->setObjectName(kTrayId);
  tray_->setToolTip(QStringLiteral("Veltrin正在后台运行"));
  // The tray icon does not take ownership of the menu; tray_menu_ keeps it alive, and the
  // destructor deletes the icon first.
  tray_->setContextMenu(tray_menu_.get());
  connect(tray_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // A left click (Qt reports it on release) or a double click brings the window back;
            // the menu is the right button's.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
              show_main_window();
            }
          });
  tray_->show();
  return {};
}

// The lookup was made before this object existed and its result handed in. A failed one costs just
// a warning, and the start goes on.
void DesktopApp::enable_autostart() {
  if (!autostart_) {
    kLog.warn("failed to inspect autostart status", {{"error", autostart_.error()}});
    return;
  }
  ensure_autostart_enabled(*autostart_);
}

std::expected<void, std::string> DesktopApp::setup() {
  // First, so that a failure here returns before any scheduler is running.
  if (auto tray = build_tray(); !tray) return tray;
  app_.state.backup_scheduler->start(app_);
  const auto data_folder = platform::roaming_app_data_dir();
  // Clears old state files before the database scheduler is started on the same folder. When the
  // folder is unknown this is skipped, and the scheduler gets an empty path.
  if (data_folder) remove_stale_state_files(*data_folder);
  app_.state.db_scheduler->start(app_, data_folder ? *data_folder : std::filesystem::path());
  enable_autostart();
  // A start at login stays in the background with just the tray icon; its menu or a click brings
  // up the window.
  if (!is_autostart_launch(arguments_)) show_main_window();
  return {};
}

void DesktopApp::show_main_window() {
  if (!window_) return;
  // Shown first, then restored from the task bar, then focused: a hidden or minimized window could
  // not usefully take the focus.
  show_window();
  unminimize_window();
  focus_window();
}

void DesktopApp::on_second_instance(const QStringList& arguments) {
  // Starting the program again normally brings up the running window, but a second start by
  // autostart must not push it in front of the user.
  if (!arguments.contains(QStringLiteral("--autostart"))) show_main_window();
}

void DesktopApp::on_tray_menu_event(const QString& id) {
  if (id == QLatin1String(kTrayQuitId)) {
    kLog.info("quit from the tray");
    // Ends the event loop with exit code 0; the cleanup follows once exec() has returned.
    QCoreApplication::exit(0);
  } else if (id == QLatin1String(kTrayShowId)) {
    show_main_window();
  }
}

void DesktopApp::show_window() {
  window_->show();
}
void DesktopApp::unminimize_window() {
  window_->unminimize();
}
void DesktopApp::focus_window() {
  window_->focus();
}

void DesktopApp::open_dialog(const DialogOptions& options,
                             std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QFileDialog(window_.get(), QString::fromStdString(options.title),
                                 QString::fromStdString(options.default_path));
  // The dialog deletes itself once closed, so no pointer to it is kept.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(options.directory ? QFileDialog::Directory : QFileDialog::ExistingFile);
  if (options.directory) dialog->setOption(QFileDialog::ShowDirsOnly);
  // Shared by both handlers below, which outlive this call. A chosen file sets it, so the finished
  // signal that follows adds no second answer; a dialog closed without a choice finds it false and
  // answers with nothing.
  auto answered = std::make_shared<bool>(false);
  connect(dialog, &QFileDialog::fileSelected, this, [done, answered](const QString& file) {
    *answered = true;
    done(file.toStdString());
  });
  connect(dialog, &QDialog::finished, this, [done, answered](int) {
    if (!*answered) done(std::nullopt);
    *answered = true;
  });
  // Returns at once, unlike exec(), so the event loop and the page keep running while the dialog
  // is open.
  dialog->open();
}

std::expected<void, std::string> DesktopApp::notify(const std::string& title,
                                                    const std::string& body) {
  return app_.notifier.notify(title, failure_notification_body(body));
}

std::expected<void, std::string> DesktopApp::open_url(const std::string& url) {
  // Strict mode does not repair a malformed address, so opener_allows() judges the text as the
  // page sent it and not a corrected guess.
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!opener_allows(parsed)) return std::unexpected("Not allowed to open url " + url);
  // False means the desktop could not hand the address to a program; the page gets the text as the
  // error of its call.
  if (!QDesktopServices::openUrl(parsed)) return std::unexpected("Failed to open url " + url);
  return {};
}

}  // namespace veltrin::shell
