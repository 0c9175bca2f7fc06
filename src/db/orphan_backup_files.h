#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

// The task id in the name of a temporary backup file of ours,
// "<database>_<full|copy_full|diff|log>_<%Y%m%d>_<%H%M%S>_<task id>.<bak|trn>" (".trn" for the
// log kind only); none for any other name.
std::optional<std::string> db_backup_file_task_id(std::string_view name);

// A file in "db_temp" that another account wrote, which gives no answer about its writers, is
// taken as no longer written once it has not changed for this long: BACKUP writes all the time.
inline constexpr std::chrono::hours kQuietForeignFile{1};

// Whether a start command of this process prepares the task of that id now.
using TaskStarting = std::function<bool(std::string_view task_id)>;

// Removes what BACKUPs cut off by the end of the process left in our own temporary folder
// ("db_temp" of the application data folder): files of our own naming whose task no record
// names (not even an unreadable one) and no start prepares, and that no process writes. Never
// looks anywhere else. Gives how many went.
std::size_t remove_orphaned_db_backup_files(const std::filesystem::path& data_folder,
                                            const TaskStarting& starting);

}  // namespace veltrin
