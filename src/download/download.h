#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "download/download_task.h"
#include "util/event_sink.h"

namespace veltrin {

// Drives one download task to its end: its files one after the other, the files after the one in
// hand restored ahead (RestoreAhead), the cancel flag looked at between files, a failed file
// recorded and passed over, `download-complete`, and the task's entry taken out of the store.
// When the program quits it stops after the file in hand.
void run_download_task(EventSink& events, const std::string& task_id,
                       std::shared_ptr<DownloadJob> job, std::shared_ptr<DownloadTaskStore> store,
                       std::stop_token stop = {});

}  // namespace veltrin
