// The desktop client: one window showing the embedded page, a tray icon, one instance per user.
#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "app/program_logging.h"
#include "app/shared_state.h"
#include "commands/command_table.h"
#include "context/runtime.h"
#include "platform/autostart_entry.h"
#include "platform/folders.h"
#include "shell/app_scheme.h"
#include "shell/bridge.h"
#include "shell/context_thread.h"
#include "shell/desktop_app.h"
#include "shell/desktop_notifier.h"
#include "shell/scene_graph_choice.h"
#include "shell/single_instance.h"
#include "util/logging.h"
#include "util/memory_reuse.h"
#include "util/settings_store.h"

namespace {

using namespace veltrin;

const log::Logger kLog{"veltrin"};

constexpr int kFailedStart = 101;

// Remote debugging hands the page and everything it can reach to whoever connects; only a test
// build lets the environment or the command line (switches after "--webEngineArgs") turn it on.
int qt_argument_count(int argc, char** argv) {
  if (VELTRIN_SHELL_TEST_BUILD) return argc;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--webEngineArgs") return i;
  }
  return argc;
}

void clear_debugging_environment() {
  if (VELTRIN_SHELL_TEST_BUILD) return;
  ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
}

int run(int argc, char** argv) {
  reuse_freed_memory();
  const std::vector<std::string> arguments(argv, argv + argc);
  clear_debugging_environment();
  shell::register_app_scheme();
  log::init_program_logging(log::Console::standard_output);

  int qt_argc = qt_argument_count(argc, argv);
  QApplication qt_app(qt_argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(platform::kProductName.data()));
  QApplication::setApplicationVersion(QStringLiteral(VELTRIN_VERSION));
  // The window only hides; the program ends from the tray.
  QApplication::setQuitOnLastWindowClosed(false);

  QStringList forwarded_arguments;
  for (const auto& argument : arguments)
    forwarded_arguments << QString::fromStdString(argument);
  auto instance = shell::SingleInstance::start(QString::fromUtf8(platform::kAppIdentifier.data()),
                                               forwarded_arguments);
  if (!instance) {
    std::fprintf(stderr, "single instance: %s\n", instance.error().c_str());
    return kFailedStart;
  }
  if (instance->first == shell::SingleInstance::Role::forwarded) return 0;
  shell::choose_scene_graph();

  auto autostart = platform::AutostartEntry::for_current_user();
  SettingsStores settings(platform::roaming_app_data_dir);
  shell::DesktopNotifier notifier;
  shell::PageEvents events;
  Runtime runtime;
  AppContext app{runtime, events, notifier, settings, create_shared_state()};

  CommandRegistry registry;
  register_commands(registry);
  Dispatcher dispatcher(registry, app);

  auto context = shell::build_context_on_large_stack();
  if (!context) {
    if (context.error().thread_not_created) {
      std::fprintf(stderr, "%s\n", context.error().message.c_str());
    } else {
      std::fprintf(stderr, "building the application context failed: %s\n",
                   context.error().message.c_str());
    }
    return kFailedStart;
  }
  kLog.info("starting", {{"version", context->version}});

  int code = kFailedStart;
  {
    shell::DesktopApp desktop(app, dispatcher, *context, events, arguments, std::move(autostart));
    QObject::connect(
        instance->second.get(), &shell::SingleInstance::second_instance, &desktop,
        [&desktop](const QStringList& args, const QString&) { desktop.on_second_instance(args); });
    if (auto setup = desktop.setup(); !setup) {
      std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
      return kFailedStart;
    }
    code = QApplication::exec();
    // Running tasks end with the process; their state files stay for a later resume. Stopped
    // while the window and its bridge still exist, so no late answer reaches a freed bridge.
    runtime.shutdown();
  }
  kLog.info("stopped", {{"exit_code", code}});
  log::shutdown();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
