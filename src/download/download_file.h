#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "download/download_task.h"
#include "download/stale_temporaries.h"
#include "util/event_sink.h"

namespace veltrin {

// What the work on one file needs, copied out of the task record so that no lock is held while
// it runs.
struct FileJob {
  std::size_t index;
  std::string task_id;
  std::string oss_key;
  std::filesystem::path target;
  std::filesystem::path save_dir;
  // Known when the storage gave it before the download started.
  std::optional<std::uint64_t> object_size;
  // That size, or else the page's word for it.
  std::uint64_t size_hint = 0;
};
// Under the task's lock.
FileJob file_job(const DownloadTask& task, std::size_t index);
std::filesystem::path restore_temporary(const FileJob& file);

// A file backup may be restored before the task reaches it: it touches only its folder and its
// restore temporary until it is placed.
bool may_restore_ahead(const FileJob& file);

// The object's size, or the file's error.
using RestoredSize = std::expected<std::uint64_t, std::string>;
// The part of download_file that may run ahead for such a file: its folder made, what stale
// downloads left beside the target removed, the object deciphered into the restore temporary.
// Nothing of the task record changes and nothing is told to the page. A failure, an abandoned
// restore included, leaves no temporary.
RestoredSize restore_ahead(DownloadJob& job, const FileJob& file, StaleTemporaries& stale,
                           std::stop_token abandon);
// Waits for a restore that ran ahead and gives its outcome.
using AheadRestore = std::function<RestoredSize()>;

// Brings file `index` of the job from storage to its target: fetched into a temporary beside
// it, restored into a second temporary, which then replaces the target in one rename, so a
// failure never touches what was there. What earlier downloads that no longer run left beside
// the target goes first. Emits `download-progress` at the start, after the fetch and at the end.
// With `ahead` the file was restored ahead and is only placed. The failure text is the file's
// error.
std::expected<void, std::string> download_file(DownloadJob& job, EventSink& events,
                                               std::size_t index, StaleTemporaries& stale,
                                               const AheadRestore* ahead = nullptr);

}  // namespace veltrin
