// veltrin-dev: the local stand-ins of the outside services, for tests and development.
//
//   veltrin-dev --addresses FILE [--sms-code CODE] [--data DIR] [--latency-ms MS]
//
// Starts the object storage stand-in and a receiver for the user's failure webhook (both HTTPS,
// under a fresh test CA), the backup service stand-in and the captcha script CDN stand-in (both
// HTTP), and the SQL Server stand-in (TDS, with its SQL Browser and control server), all on free
// loopback ports, then writes FILE: where they listen and the environment that points a test
// build of the client at them. With --latency-ms, every answer of the storage and backup service
// stand-ins waits that long first, as over a network. Runs until SIGINT or SIGTERM.

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/backend_standin.h"
#include "captcha/captcha_standin.h"
#include "common/answer_latency.h"
#include "common/test_ca.h"
#include "sqlserver/sqlserver_standin.h"
#include "storage/storage_standin.h"
#include "util/atomic_file.h"
#include "util/json.h"
#include "util/logging.h"
#include "util/memory_reuse.h"
#include "webhook/webhook_receiver.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::backend"};

constexpr std::string_view kUsage =
    "usage: veltrin-dev --addresses FILE [--sms-code CODE] [--data DIR] [--latency-ms MS]";

struct Options {
  std::filesystem::path addresses;
  std::optional<std::string> sms_code;
  std::optional<std::filesystem::path> data;
  std::chrono::milliseconds latency{0};
};

std::expected<std::chrono::milliseconds, std::string> parse_latency(std::string_view text) {
  std::uint64_t ms = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() ||
      ms > static_cast<std::uint64_t>(AnswerLatency::kMost.count())) {
    return std::unexpected("--latency-ms must be a whole number of milliseconds up to a day");
  }
  return std::chrono::milliseconds(ms);
}

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::unexpected(std::string(name) + " needs a value");
    const std::string value = argv[++i];
    if (name == "--addresses") {
      options.addresses = value;
    } else if (name == "--sms-code") {
      options.sms_code = value;
    } else if (name == "--data") {
      options.data = value;
    } else if (name == "--latency-ms") {
      auto latency = parse_latency(value);
      if (!latency) return std::unexpected(latency.error());
      options.latency = *latency;
    } else {
      return std::unexpected("unknown option " + std::string(name));
    }
  }
  if (options.addresses.empty()) return std::unexpected("--addresses is required");
  return options;
}

// The data folder of one run: a fresh temporary one is removed at exit, one named with --data
// is kept.
class DataFolder {
 public:
  static std::expected<DataFolder, std::string> make(
      const std::optional<std::filesystem::path>& given) {
    std::error_code error;
    if (given) {
      std::filesystem::create_directories(*given, error);
      if (error) return std::unexpected("create " + given->string() + ": " + error.message());
      return DataFolder(std::filesystem::absolute(*given), false);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrin-dev-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      return std::unexpected("create a temporary folder: " + std::string(std::strerror(errno)));
    }
    return DataFolder(pattern, true);
  }
  DataFolder(DataFolder&& other) noexcept
      : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, false)) {}
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;
  DataFolder& operator=(DataFolder&&) = delete;
  ~DataFolder() {
    std::error_code ignored;
    if (temporary_) std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  DataFolder(std::filesystem::path path, bool temporary)
      : path_(std::move(path)), temporary_(temporary) {}
  std::filesystem::path path_;
  bool temporary_;
};

Json sqlserver_address(const SqlServerStandIn& sqlserver) {
  return Json{{"host", "127.0.0.1"},
              {"port", sqlserver.port()},
              {"browserPort", sqlserver.browser_port()},
              {"control", "http://127.0.0.1:" + std::to_string(sqlserver.control_port())}};
}

Json addresses(const BackendStandIn& backend, const StorageStandIn& storage,
               const CaptchaStandIn& captcha, const WebhookReceiver& webhooks,
               const SqlServerStandIn& sqlserver, const StorageConfig& config,
               const TestCaFiles& ca) {
  const std::string storage_port = std::to_string(storage.port());
  const std::string backend_origin = "http://127.0.0.1:" + std::to_string(backend.port());
  const std::string captcha_origin = "http://127.0.0.1:" + std::to_string(captcha.port());
  return Json{{"backend", backend_origin},
              {"storage", "https://127.0.0.1:" + storage_port},
              {"captcha", captcha_origin},
              {"webhook", "https://127.0.0.1:" + std::to_string(webhooks.port())},
              {"sqlserver", sqlserver_address(sqlserver)},
              {"caFile", ca.ca_file.string()},
              {"storageDomain", config.domain},
              {"bucket", config.bucket},
              {"region", config.region},
              {"env",
               {{"VELTRIN_STORAGE_DOMAIN", config.domain},
                {"VELTRIN_CONNECT_TO", ":443:127.0.0.1:" + storage_port},
                {"VELTRIN_CA_FILE", ca.ca_file.string()},
                {"VELTRIN_TEST_BACKEND_ORIGIN", backend_origin},
                {"VELTRIN_TEST_CAPTCHA_ORIGIN", captcha_origin},
                {"VELTRIN_SQL_BROWSER_PORT", std::to_string(sqlserver.browser_port())}}}};
}

// Waits for SIGINT or SIGTERM, which every thread has blocked since the start.
void wait_for_stop_signal(const sigset_t& signals) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  kLog.info("stopping", {{"signal", received}});
}

int run(const Options& options, const sigset_t& signals) {
  auto folder = DataFolder::make(options.data);
  if (!folder) {
    kLog.error(folder.error());
    return 1;
  }
  StorageConfig storage_config;
  storage_config.data_dir = folder->path() / "storage";
  auto ca = write_test_ca(folder->path() / "ca",
                          {storage_host_pattern(storage_config.region, storage_config.domain)});
  if (!ca) {
    kLog.error("test CA: " + ca.error());
    return 1;
  }
  storage_config.cert_file = ca->cert_file;
  storage_config.key_file = ca->key_file;
  storage_config.latency = options.latency;
  auto storage = StorageStandIn::start(storage_config);
  if (!storage) {
    kLog.error("storage stand-in: " + storage.error());
    return 1;
  }

  auto captcha = CaptchaStandIn::start();
  if (!captcha) {
    kLog.error("captcha stand-in: " + captcha.error());
    return 1;
  }

  // The certificate names 127.0.0.1, where the page sends the user's webhook.
  auto webhooks = WebhookReceiver::start(ca->cert_file, ca->key_file);
  if (!webhooks) {
    kLog.error("webhook receiver: " + webhooks.error());
    return 1;
  }

  BackendConfig backend_config;
  backend_config.data_dir = folder->path() / "backend";
  backend_config.sms_code = options.sms_code;
  backend_config.bucket = storage_config.bucket;
  backend_config.region = storage_config.region;
  backend_config.latency = options.latency;
  auto backend = BackendStandIn::start(backend_config, **storage, captcha->get(), webhooks->get());
  if (!backend) {
    kLog.error("backup service stand-in: " + backend.error());
    return 1;
  }

  // The storage certificate names 127.0.0.1 too; SQL Server clients take any certificate.
  SqlServerConfig sqlserver_config;
  sqlserver_config.cert_file = ca->cert_file;
  sqlserver_config.key_file = ca->key_file;
  sqlserver_config.backup_folder = folder->path() / "sqlserver" / "backups";
  auto sqlserver = SqlServerStandIn::start(sqlserver_config);
  if (!sqlserver) {
    kLog.error("SQL Server stand-in: " + sqlserver.error());
    return 1;
  }

  const std::string text = dump_json_pretty(
      addresses(**backend, **storage, **captcha, **webhooks, **sqlserver, storage_config, *ca));
  if (auto written = write_file_atomic(options.addresses, text + "\n"); !written) {
    kLog.error(written.error());
    return 1;
  }
  kLog.info("stand-ins ready",
            {{"addresses", options.addresses.string()}, {"data", folder->path().string()}});

  wait_for_stop_signal(signals);
  (*sqlserver)->stop();
  (*backend)->stop();
  (*webhooks)->stop();
  (*captcha)->stop();
  (*storage)->stop();
  return 0;
}

}  // namespace
}  // namespace veltrin::dev

int main(int argc, char** argv) {
  using namespace veltrin;
  reuse_freed_memory();
  // Blocked before any thread starts, so that every server thread inherits the mask and the
  // signals reach only sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  log::Config log_config;
  log_config.console = log::Console::standard_error;
  (void)log::init(log_config);
  auto options = dev::parse_options(argc, argv);
  if (!options) {
    dev::kLog.error(options.error());
    dev::kLog.error(dev::kUsage);
    return 2;
  }
  return dev::run(*options, signals);
}
