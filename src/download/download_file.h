#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "download/download_task.h"
#include "download/stale_temporaries.h"
#include "util/event_sink.h"

namespace veltrin {

// Brings file `index` of the job from storage to its target: fetched into a temporary beside
// it, restored into a second temporary, which then replaces the target in one rename, so a
// failure never touches what was there. What earlier downloads that no longer run left beside
// the target goes first. Emits `download-progress` at the start, after the fetch and at the end.
// The failure text is the file's error.
std::expected<void, std::string> download_file(DownloadJob& job, EventSink& events,
                                               std::size_t index, StaleTemporaries& stale);

}  // namespace veltrin
