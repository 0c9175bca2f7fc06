#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "download/download_task.h"

namespace veltrin {

// "dl_<task id>.json" in the state folder. A record for people and support only: nothing reads
// it back.
std::filesystem::path download_state_path(const std::filesystem::path& folder,
                                          std::string_view task_id);
// The whole record, indented, replacing the file in one step.
std::expected<void, std::string> save_download_state(const std::filesystem::path& folder,
                                                     const DownloadTask& task);
// An absent file is no failure.
std::expected<void, std::string> remove_download_state(const std::filesystem::path& folder,
                                                       std::string_view task_id);
// Downloads never outlive their process, so a record last written before it started is one a
// killed process left: those go, and no other file. Gives how many were removed.
std::size_t remove_stale_download_states(const std::filesystem::path& folder,
                                         std::filesystem::file_time_type written_before);

}  // namespace veltrin
