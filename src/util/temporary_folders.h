#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace veltrin {

// Folders outside the data folder where this process writes temporaries (restores, file
// encryption), so that a later start can clear what a killed run left in a folder nothing
// writes into again. Each process notes its folders in a file of its own in the log folder,
// which it holds under flock for as long as it runs; a file nobody holds belongs to a run that
// ended.
class TemporaryFolders {
 public:
  // Where this process notes its folders; until it is called nothing is noted (tests, tools).
  static void note_in(std::filesystem::path log_folder);
  // Notes `folder` once per process. Failing to note is only logged: the write itself goes on.
  static void note(const std::filesystem::path& folder);
};

// Which names are temporaries of ours.
using IsTemporaryName = std::function<bool(std::string_view name)>;

// For every run that ended, removes from the folders it noted the temporaries of ours last
// written before `written_before` that no writer holds, then its note file. Gives how many
// temporaries were removed.
std::size_t remove_temporaries_of_ended_runs(const std::filesystem::path& log_folder,
                                             const IsTemporaryName& ours,
                                             std::filesystem::file_time_type written_before);

}  // namespace veltrin
