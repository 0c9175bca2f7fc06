#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

#include "db/db_backup_task.h"
#include "util/event_sink.h"

namespace veltrin {

// How long the upload waits for SQL Server to let go of the backup file, and for the file to be
// deletable once it is sent.
struct DbUploadPatience {
  int open_attempts = 180;
  std::chrono::milliseconds open_wait{1000};
  int delete_attempts = 10;
  std::chrono::milliseconds delete_wait{500};
};

// Uploads the task's temporary backup file as one encrypted object, each frame one part of an
// authorised multipart upload and a few parts at once, recording each part once it is answered
// so that a later run sends only what is missing, provided the record names the task's master key:
// parts sealed under another key (or an unknown one) are dropped, their upload aborted, and the
// upload starts again. On success the temporary file and the record are gone. Failures worth
// knowing: "STS_EXPIRED:<part>" and "备份已取消".
std::expected<void, std::string> upload_db_backup(EventSink& events, DbBackupTask& task,
                                                  std::stop_token stop,
                                                  const DbUploadPatience& patience = {});

// Aborts the task's multipart upload when it has one and is not completed. False when one stays
// open: the service refused the abort or could not be reached.
bool cancel_db_upload(DbBackupTask& task);

// Deletes the file, waiting while another program still holds it; a missing file is an error.
std::expected<void, std::string> remove_db_temp_file(const std::filesystem::path& path,
                                                     const DbUploadPatience& patience = {});

}  // namespace veltrin
