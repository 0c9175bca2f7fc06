/*
 * Fetches one object from storage, deciphers it and renames the result onto its target.
 * download_file marks the file as downloading under the task's lock and copies a FileJob out, and
 * the long work then runs on that copy. The end of the object's key picks the route: file backups
 * are deciphered while they arrive, while database backups and other objects are first written to
 * a temporary and restored from there. A file backup may also have been restored beforehand
 * through restore_ahead, which leaves only the placing. Errors travel back as text for the caller
 * to record.
 */
#include "download/download_file.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <functional>
#include <system_error>

#include "crypto/sealed_blob.h"
#include "download/download_names.h"
#include "download/download_state.h"
#include "download/object_source.h"
#include "download/restore_db.h"
#include "download/restore_file.h"
#include "download/restore_files.h"
#include "oss/object_reads.h"
#include "util/echo.h"
#include "util/logging.h"
#include "util/temporary_folders.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// The same log name as in download.cpp, so the lines of both appear under one name.
const log::Logger kLog{"veltrin_lib::download::download"};

using Outcome = std::expected<std::uint64_t, std::string>;

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

std::string system_text(const std::error_code& error) {
  return error.message();
}

// Called after with_task has returned, never from inside it, so the event goes out without the
// task's lock.
void emit_progress(const DownloadJob& job, EventSink& events) {
  events.emit("download-progress", to_json(download_progress_snapshot(job)));
}

// Not forced, so the saver may skip it when the last save was recent; the record on disk can lag
// behind the one in memory.
void save_state(const DownloadJob& job, const DownloadTask& task) {
  job.saver().save(task);
}

// The status change and the copy happen in one with_task call, so the FileJob matches the record
// as it stood when the file was started.
FileJob begin_file(DownloadJob& job, std::size_t index) {
  return job.with_task([&](DownloadTask& task) {
    set_download_status(task, index, {DownloadStatus::Kind::downloading, {}});
    save_state(job, task);
    return file_job(task, index);
  });
}

void fetched(DownloadJob& job, EventSink& events, std::size_t index, std::uint64_t n) {
  job.with_task([&](DownloadTask& task) {
    auto& file = task.files[index];
    // Size 0 stands for a size not known yet, which total_bytes could not include. With a total of
    // 1000 and a fetch of 200 bytes, the total becomes 1200. A size already recorded is kept, even
    // if n differs from it.
    if (file.file_size == 0) {
      file.file_size = n;
      task.total_bytes += n;
    }
    file.downloaded_bytes = n;
    set_download_status(task, index, {DownloadStatus::Kind::decrypting, {}});
  });
  emit_progress(job, events);
}

void finish_file(DownloadJob& job, std::size_t index) {
  job.with_task([&](DownloadTask& task) {
    auto& file = task.files[index];
    set_download_status(task, index, {DownloadStatus::Kind::completed, {}});
    // Adds the recorded size, not the fetched count. Both routes call fetched before this, so a
    // size that was unknown has been filled in by now.
    task.completed_bytes += file.file_size;
    save_state(job, task);
  });
}

std::string transfer_failure(std::string_view key, const OssError& error) {
  return fmt::format("【诊断】OSS下载失败\nOSS Key: {}\n错误: {}", echo_text(key), error.text());
}

// The target's folder, made when missing; it may not lead out of the target folder through a
// symbolic link.
std::expected<void, std::string> prepare_folder(const FileJob& file) {
  // Must come before create_directories, which would otherwise follow a symbolic link and make
  // folders outside the target folder.
  if (!resolves_inside(file.target, file.save_dir)) {
    return fail(fmt::format("文件名无法安全保存到目标目录: {}", echo_path(file.target)));
  }
  const fs::path parent = file.target.parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) {
    kLog.error(fmt::format("[Download] Failed to create directory {}: {}", parent.string(),
                           system_text(error)));
    return fail(fmt::format("创建目录失败: {}", system_text(error)));
  }
  TemporaryFolders::note(parent);
  return {};
}

// Runs a restore routine as the job of its own that it would be elsewhere: whatever escapes it
// is the job's failure, not the task's.
template <typename F>
std::expected<void, std::string> run_restore_job(std::string_view job_failure, F&& routine) {
  // Only exceptions get the job_failure wording; an error the routine returns passes through
  // unchanged. job_failure needs one placeholder, for the exception's text, and goes through
  // fmt::runtime because a parameter cannot be checked at compile time.
  try {
    return std::forward<F>(routine)();
  } catch (const std::exception& e) {
    return fail(fmt::format(fmt::runtime(job_failure), e.what()));
  }
}

std::expected<void, std::string> move_into_place(const fs::path& restored, const fs::path& target,
                                                 std::string_view failure) {
  std::error_code error;
  // The temporary lies in the target's own folder, so this stays within one directory, and an
  // existing target is replaced in a single step.
  fs::rename(restored, target, error);
  if (error) return fail(fmt::format(fmt::runtime(failure), system_text(error)));
  return {};
}

// A sealed blob into the restore temporary, deciphered in pieces.
std::expected<void, std::string> restore_blob_from(
    const DownloadJob& job, ByteSource& source, const fs::path& output,
    const std::function<std::string(OpenError)>& open_text) {
  FileRecordSink sink(output);
  auto opened = open_blob_stream(job.master_key().span(), source, sink);
  if (opened) return {};
  // Only a failure to open the blob carries an OpenError, which the caller words for its kind of
  // object. Read and write failures bring their own text; the write case leaves the switch so that
  // the function ends in a return.
  switch (opened.error().step) {
    case BlobStreamError::Step::open:
      return fail(open_text(opened.error().open));
    case BlobStreamError::Step::read:
      return fail(fmt::format("读取加密文件失败: {}", opened.error().text));
    case BlobStreamError::Step::write:
      break;
  }
  return fail(fmt::format("写入恢复文件失败: {}", opened.error().text));
}

// The same from a downloaded object on disk.
std::expected<void, std::string> restore_blob(
    const DownloadJob& job, const fs::path& input, const fs::path& output,
    const std::function<std::string(OpenError)>& open_text) {
  auto source = FileByteSource::open(input);
  if (!source) return fail(fmt::format("读取加密文件失败: {}", source.error().text));
  return restore_blob_from(job, *source, output, open_text);
}

// Fetch, restore and rename, with the temporaries gone afterwards whatever happened.
template <typename Restore>
Outcome fetch_and_restore(DownloadJob& job, EventSink& events, const FileJob& file,
                          std::string_view download_suffix, bool log_transfer_failure,
                          std::string_view rename_failure, Restore&& restore) {
  // For target "a.txt", task id T and the suffix ".download" this gives "a.T.download", and the
  // restored file becomes "a.T.restore.tmp". The task id keeps the temporaries of different tasks
  // apart.
  const fs::path downloaded =
      temporary_beside(file.target, file.task_id + std::string(download_suffix));
  const fs::path restored = restore_temporary(file);
  // A lambda, so that each early return inside it still reaches the cleanup below.
  auto unit = [&]() -> Outcome {
    auto n = download_to_file(job.client(), file.oss_key, downloaded);
    if (!n) {
      if (log_transfer_failure) {
        kLog.error(fmt::format(
            "[Download] OSS {} failed for {}: {}",
            object_kind(file.oss_key) == ObjectKind::other ? "get_object" : "download_to_file",
            file.oss_key, n.error().text()));
      }
      return fail(transfer_failure(file.oss_key, n.error()));
    }
    // Reported before the restore starts, so the page shows the file as decrypting while that
    // runs.
    fetched(job, events, file.index, *n);
    if (auto r = restore(downloaded, restored, *n); !r) return std::unexpected(r.error());
    if (auto r = move_into_place(restored, file.target, rename_failure); !r) {
      return std::unexpected(r.error());
    }
    return *n;
  };
  Outcome outcome = unit();
  std::error_code ignored;
  fs::remove(downloaded, ignored);
  // After a success the rename has already taken this file away; only a failure can leave it
  // behind. The fetched object is of no use either way.
  if (!outcome) fs::remove(restored, ignored);
  return outcome;
}

Outcome download_database_backup(DownloadJob& job, EventSink& events, const FileJob& file) {
  // The restore routine takes its input as a path, so the whole object is on disk before
  // deciphering starts.
  return fetch_and_restore(
      job, events, file, kDatabaseDownloadSuffix, true, "保存数据库恢复文件失败: {}",
      [&](const fs::path& in, const fs::path& out, std::uint64_t) {
        return run_restore_job("数据库备份解密任务失败: {}", [&] {
          return restore_db_backup_any_key(job.master_key().span(), file.oss_key, in, out);
        });
      });
}

std::expected<bool, std::string> starts_with_stream_magic(ByteSource& source) {
  // Reads from offset 0 without using anything up: the source is addressed by position, so the
  // restore that follows can start at the beginning again.
  std::array<std::uint8_t, kStreamHeaderSize> header{};
  if (auto r = source.read(0, header); !r) {
    return fail(fmt::format("读取加密备份文件头失败: {}", r.error()));
  }
  return std::equal(kStreamMagic.begin(), kStreamMagic.end(), header.begin());
}

// A file backup is deciphered as it arrives, straight into the restore temporary: the object is
// never written to disk and read back. A failure leaves no temporary.
RestoredSize restore_file_backup_into(DownloadJob& job, const FileJob& file,
                                      std::stop_token abandon) {
  const fs::path restored = restore_temporary(file);
  // Only a size given by the storage saves the extra request. size_hint is not used here, since it
  // may be no more than the page's word.
  auto size = file.object_size ? std::expected<std::uint64_t, OssError>(*file.object_size)
                               : head_object(job.client(), file.oss_key);
  if (!size) return fail(transfer_failure(file.oss_key, size.error()));
  ObjectByteSource source(job.client(), file.oss_key, *size, std::move(abandon));
  auto restore = [&]() -> std::expected<void, std::string> {
    auto stream = starts_with_stream_magic(source);
    if (!stream) return std::unexpected(stream.error());
    // File backups come in two formats under the same ending. Those that begin with the stream
    // magic go to restore_file_backup, the rest are opened as a sealed blob.
    if (*stream) {
      return run_restore_job("文件解密任务失败: {}", [&] {
        return restore_file_backup(job.master_key().span(), file.oss_key, source, restored,
                                   job.file_mode());
      });
    }
    return restore_blob_from(job, source, restored, [&](OpenError e) {
      return fmt::format("【诊断】文件备份解密失败\n文件: {}\n错误: {}", echo_text(file.oss_key),
                         error_text(e));
    });
  };
  auto outcome = restore();
  // What failed was the transfer, not the backup.
  if (!outcome) {
    // A broken transfer reaches the restore routines as a failed read, and their text would hide
    // the cause. The source keeps the transfer's own error, which replaces theirs.
    if (auto transfer = source.transfer_error())
      outcome = fail(transfer_failure(file.oss_key, *transfer));
  }
  if (!outcome) {
    std::error_code ignored;
    fs::remove(restored, ignored);
    return std::unexpected(outcome.error());
  }
  // The size of the encrypted object, not of the restored file; place_file_backup passes it on as
  // the downloaded bytes.
  return *size;
}

// The restored file backup into place.
Outcome place_file_backup(DownloadJob& job, EventSink& events, const FileJob& file,
                          RestoredSize restored) {
  // No cleanup is needed here, since a failed restore has already removed its temporary.
  if (!restored) return std::unexpected(restored.error());
  // Progress is counted only now, so a file restored ahead changes nothing in the record before
  // its turn comes.
  fetched(job, events, file.index, *restored);
  if (auto moved = move_into_place(restore_temporary(file), file.target, "保存恢复文件失败: {}");
      !moved) {
    std::error_code ignored;
    fs::remove(restore_temporary(file), ignored);
    return std::unexpected(moved.error());
  }
  return *restored;
}

Outcome download_other_object(DownloadJob& job, EventSink& events, const FileJob& file) {
  return fetch_and_restore(
      job, events, file, kOtherDownloadSuffix, true, "保存恢复文件失败: {}",
      [&](const fs::path& in, const fs::path& out, std::uint64_t n) {
        return restore_blob(job, in, out, [&](OpenError e) {
          return fmt::format(
              "【诊断】文件备份解密失败\n文件: {}\n加密数据大小: {} bytes\n解密方式: chunk "
              "(.enc)\n错误: {}",
              echo_text(file.oss_key), n, error_text(e));
        });
      });
}

// Its folder made, and what stale downloads left beside it gone.
std::expected<void, std::string> prepare_target(const FileJob& file, StaleTemporaries& stale) {
  // The folder is checked and made first, so stale temporaries are only looked for in a folder
  // that lies inside the target folder.
  if (auto ready = prepare_folder(file); !ready) return ready;
  if (const std::size_t removed = stale.remove_for(file.target); removed > 0) {
    kLog.info(
        fmt::format("[Download] Removed {} stale temporaries beside file {}", removed, file.index));
  }
  return {};
}

Outcome download_object(DownloadJob& job, EventSink& events, const FileJob& file,
                        StaleTemporaries& stale) {
  if (auto ready = prepare_target(file, stale); !ready) return std::unexpected(ready.error());
  switch (object_kind(file.oss_key)) {
    case ObjectKind::database_backup:
      return download_database_backup(job, events, file);
    case ObjectKind::file_backup:
      // The empty stop token can never be triggered: a restore run in the file's own turn is not
      // abandoned.
      return place_file_backup(job, events, file, restore_file_backup_into(job, file, {}));
    case ObjectKind::other:
      break;
  }
  return download_other_object(job, events, file);
}

}  // namespace

// The index must be within task.files; it is not checked. The recorded size goes in twice: as
// object_size only when the storage gave it, and as size_hint in either case.
FileJob file_job(const DownloadTask& task, std::size_t index) {
  const auto& file = task.files[index];
  return FileJob{index,
                 task.task_id,
                 file.oss_key,
                 fs::path(file.dest_path),
                 fs::path(task.save_dir),
                 file.size_from_storage ? std::optional(file.file_size) : std::nullopt,
                 file.file_size};
}

bool may_restore_ahead(const FileJob& file) {
  // Must agree with download_file, which sends a file restored ahead to place_file_backup. Another
  // kind of object would be deciphered by the wrong routine.
  return object_kind(file.oss_key) == ObjectKind::file_backup;
}

fs::path restore_temporary(const FileJob& file) {
  // Depends only on the target and the task id, so the restore and the later placing find the same
  // file even when each holds its own FileJob.
  return temporary_beside(file.target, file.task_id + std::string(kRestoreSuffix));
}

RestoredSize restore_ahead(DownloadJob& job, const FileJob& file, StaleTemporaries& stale,
                           std::stop_token abandon) {
  if (auto ready = prepare_target(file, stale); !ready) return std::unexpected(ready.error());
  return restore_file_backup_into(job, file, std::move(abandon));
}

std::expected<void, std::string> download_file(DownloadJob& job, EventSink& events,
                                               std::size_t index, StaleTemporaries& stale,
                                               const AheadRestore* ahead) {
  const FileJob file = begin_file(job, index);
  kLog.info(fmt::format("[Download] Starting file {}: ossKey={}", index, file.oss_key));
  emit_progress(job, events);
  // The call waits until the restore that ran ahead is over. The file is already marked as
  // downloading by then, so the page sees it as the current one during the wait.
  const Outcome outcome = ahead ? place_file_backup(job, events, file, (*ahead)())
                                : download_object(job, events, file, stale);
  // The status stays as it was; run_download_task records the failure.
  if (!outcome) return std::unexpected(outcome.error());
  kLog.info(fmt::format("[Download] File {} completed successfully ({} encrypted bytes)", index,
                        *outcome));
  // Only after the rename: run_download_task skips completed files, so one marked too early would
  // never be brought to its target.
  finish_file(job, index);
  emit_progress(job, events);
  return {};
}

}  // namespace veltrin
