#include "download/download_state.h"

#include <fmt/format.h>

#include <system_error>

#include "util/atomic_file.h"
#include "util/file_io.h"

namespace veltrin {

std::filesystem::path download_state_path(const std::filesystem::path& folder,
                                          std::string_view task_id) {
  return folder / fmt::format("dl_{}.json", task_id);
}

std::expected<void, std::string> save_download_state(const std::filesystem::path& folder,
                                                     const DownloadTask& task) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(system_failure("create folder", folder, error.value()));
  return write_file_atomic(download_state_path(folder, task.task_id),
                           dump_json_pretty(to_json(task)), 0600);
}

std::expected<void, std::string> remove_download_state(const std::filesystem::path& folder,
                                                       std::string_view task_id) {
  const auto path = download_state_path(folder, task_id);
  std::error_code error;
  if (!std::filesystem::remove(path, error) && error &&
      error != std::errc::no_such_file_or_directory) {
    return std::unexpected(system_failure("remove", path, error.value()));
  }
  return {};
}

}  // namespace veltrin
