/*
 * Loads the ODBC driver library and hands out a table of its functions. `load` opens the library
 * and fills the slots by name; `tds_driver` runs it once and gives callers a pointer to the kept
 * result.
 */
#include "db/tds_driver.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace veltrin {
namespace {

template <typename Function>
void bind(void* library, const char* name, Function*& slot, std::string& missing) {
  slot = reinterpret_cast<Function*>(::dlsym(library, name));
  // Keeps the first missing name only; the later lookups still run.
  if (slot == nullptr && missing.empty()) missing = name;
}

std::expected<TdsDriver, std::string> load() {
  // Never closed: handles of it may live until the process ends.
  void* library = ::dlopen(VELTRIN_TDS_ODBC_DRIVER, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("无法加载 SQL Server 驱动 {}: {}", VELTRIN_TDS_ODBC_DRIVER,
                                       why ? why : "unknown error"));
  }
  TdsDriver driver{};
  std::string missing;
  bind(library, "SQLAllocHandle", driver.alloc_handle, missing);
  bind(library, "SQLFreeHandle", driver.free_handle, missing);
  bind(library, "SQLSetEnvAttr", driver.set_env_attr, missing);
  bind(library, "SQLSetConnectAttr", driver.set_connect_attr, missing);
  bind(library, "SQLDriverConnectW", driver.driver_connect, missing);
  bind(library, "SQLDisconnect", driver.disconnect, missing);
  bind(library, "SQLGetDiagRecW", driver.get_diag_rec, missing);
  bind(library, "SQLExecDirectW", driver.exec_direct, missing);
  bind(library, "SQLMoreResults", driver.more_results, missing);
  bind(library, "SQLNumResultCols", driver.num_result_cols, missing);
  bind(library, "SQLFetch", driver.fetch, missing);
  bind(library, "SQLGetData", driver.get_data, missing);
  // One missing function refuses the driver as a whole, so no slot of a returned table is null.
  if (!missing.empty()) {
    return std::unexpected(
        fmt::format("SQL Server 驱动 {} 缺少 {}", VELTRIN_TDS_ODBC_DRIVER, missing));
  }
  return driver;
}

}  // namespace

std::expected<const TdsDriver*, std::string> tds_driver() {
  // Initialized once, even when several threads arrive together. A failure is kept as well: later
  // calls give the same error without another attempt at loading.
  static const std::expected<TdsDriver, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the static, so it stays valid after the call and callers do not free it.
  return &*loaded;
}

}  // namespace veltrin
