#include "backup/upload.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "backup/backup_task.h"
#include "backup/key_check.h"
#include "backup/part_sealing.h"
#include "backup/part_sender.h"
#include "backup/progress.h"
#include "backup/source_guard.h"
#include "backup/source_recheck.h"
#include "backup/state_change.h"
#include "context/app_context.h"
#include "crypto/digest.h"
#include "crypto/stream_format.h"
#include "notification/backup_failure.h"
#include "oss/upload.h"
#include "util/byte_buffer.h"
#include "util/encoding.h"
#include "util/logging.h"
#include "util/memory_reuse.h"

namespace veltrin {
namespace {

constexpr log::Logger kLog{"veltrin_lib::backup::upload"};

using Result = std::expected<void, std::string>;

std::unexpected<std::string> failure(std::string_view message, std::string_view cause) {
  return std::unexpected(fmt::format("{}: {}", message, cause));
}

// What the upload needs of the file's record, copied once under the lock.
struct FileRecord {
  std::optional<std::string> upload_id;
  std::uint64_t original_size = 0;
  StreamNoncePrefix nonce_prefix{};
  bool retry_failed_upload = false;
  std::uint8_t stream_key_version = 0;
  std::string source_sha256;
  bool has_parts = false;
};

// A stored part counts only with its entity tag: completion never lists an empty one.
bool has_uploaded_part(const FileUploadState& file, std::uint32_t part_number) {
  return !part_etag(file, part_number).empty();
}

class FileUpload {
 public:
  FileUpload(AppContext& app, BackupTask& task, std::size_t index, const std::string& key,
             std::uint64_t chunk_size)
      : app_(app), task_(task), index_(index), key_(key), chunk_size_(chunk_size) {}

  std::expected<void, UploadFailure> run(const std::filesystem::path& absolute_path);

 private:
  Result run_steps(const std::filesystem::path& absolute_path);
  // "<message>: <the error's text>"; kept when no answer came, so that run can tell.
  std::unexpected<std::string> storage_failure(std::string_view message, const OssError& error);
  bool unanswered(const std::string& text);

  template <typename F>
  decltype(auto) with_file(F&& f) {
    return task_.with_state([&](BackupState& state) -> decltype(auto) {
      return std::forward<F>(f)(state, state.files[index_]);
    });
  }

  Result read_record();
  Result check_source(const std::filesystem::path& absolute_path);
  Result record_source();
  Result ensure_upload_id();
  Result prepare_encryptor();
  Result send_parts();
  Result send_only_part(bool overlapped);
  bool part_is_recorded(std::uint32_t part_number);
  Result seal_part(std::uint32_t index, ByteBuffer& body);
  Result send_part(std::uint32_t part_number, std::span<const std::uint8_t> body);
  Result complete();
  std::expected<std::string, std::string> finish_recheck();
  void record_completion();

  AppContext& app_;
  BackupTask& task_;
  const std::size_t index_;
  const std::string& key_;
  const std::uint64_t chunk_size_;

  FileRecord record_;
  std::uint32_t part_count_ = 0;
  std::uint64_t encrypted_size_ = 0;
  std::optional<SourceFile> source_;
  // Files of several parts, or of one large one, are read the second time while it goes out.
  std::optional<SourceRecheck> recheck_;
  std::string source_digest_;
  std::string upload_id_;
  std::optional<StreamEncryptor> encryptor_;
  Sha256 object_hash_;
  // The texts of the failures that had no answer; parts add to it from their own threads.
  std::mutex unanswered_mutex_;
  std::vector<std::string> unanswered_;
};

std::expected<void, UploadFailure> FileUpload::run(const std::filesystem::path& absolute_path) {
  auto done = run_steps(absolute_path);
  if (done) return {};
  const bool unreachable = unanswered(done.error());
  return std::unexpected(UploadFailure{std::move(done.error()), unreachable});
}

std::unexpected<std::string> FileUpload::storage_failure(std::string_view message,
                                                         const OssError& error) {
  auto text = failure(message, error.text());
  if (error.unanswered()) {
    std::lock_guard lock(unanswered_mutex_);
    unanswered_.push_back(text.error());
  }
  return text;
}

bool FileUpload::unanswered(const std::string& text) {
  std::lock_guard lock(unanswered_mutex_);
  return std::ranges::find(unanswered_, text) != unanswered_.end();
}

Result FileUpload::run_steps(const std::filesystem::path& absolute_path) {
  if (auto read = read_record(); !read) return read;
  if (auto checked = check_source(absolute_path); !checked) return checked;
  if (auto recorded = record_source(); !recorded) return recorded;
  emit_backup_progress(app_, task_);
  if (auto id = ensure_upload_id(); !id) return id;
  if (auto ready = prepare_encryptor(); !ready) return ready;
  if (auto sent = send_parts(); !sent) return sent;
  if (auto completed = complete(); !completed) return completed;
  record_completion();
  emit_backup_progress(app_, task_);
  return {};
}

Result FileUpload::read_record() {
  std::string key_check;
  const bool known = task_.with_state([&](const BackupState& state) {
    if (index_ >= state.files.size()) return false;
    const FileUploadState& file = state.files[index_];
    record_ = {file.upload_id,           file.original_size,      file.nonce_prefix,
               file.retry_failed_upload, file.stream_key_version, file.source_sha256,
               !file.parts_done.empty()};
    key_check = state.key_check;
    return true;
  });
  if (!known) return std::unexpected(fmt::format("no file {} in the backup task", index_));
  // Every part of the task is sealed under the key its record names; a task that came here
  // without being readied for this key would mix two keys in one object.
  if (key_check != master_key_check(task_.master_key().span())) {
    return std::unexpected(std::string(kMasterKeyChangedText));
  }
  auto count = stream_record_count(record_.original_size, chunk_size_);
  if (!count) return failure("初始化流式加密失败", count.error());
  auto size = encrypted_stream_size(record_.original_size, chunk_size_);
  if (!size) return failure("初始化流式加密失败", size.error());
  part_count_ = *count;
  encrypted_size_ = *size;
  return {};
}

Result FileUpload::check_source(const std::filesystem::path& absolute_path) {
  auto opened = SourceFile::open(absolute_path);
  if (!opened) return failure("源文件正在写入或无法读取", opened.error());
  source_.emplace(std::move(*opened));
  auto digest = check_source_unchanged(record_.source_sha256, record_.original_size, *source_,
                                       record_.has_parts);
  if (!digest) return std::unexpected(std::move(digest.error()));
  source_digest_ = std::move(*digest);
  return {};
}

Result FileUpload::record_source() {
  return with_file([&](BackupState& state, FileUploadState& file) -> Result {
    file.encrypted_size = encrypted_size_;
    file.parts_total = part_count_;
    file.status = FileUploadStatus::uploading();
    file.source_sha256 = source_digest_;
    if (auto saved = task_.checkpoint().record(state, file_record_change(state, index_)); !saved) {
      return failure("保存续传校验失败", saved.error());
    }
    return {};
  });
}

Result FileUpload::ensure_upload_id() {
  if (record_.upload_id) {
    upload_id_ = *record_.upload_id;
    return {};
  }
  auto created =
      init_multipart_upload(task_.client(), key_, encrypted_size_, record_.retry_failed_upload);
  if (!created) return storage_failure("初始化分片上传失败", created.error());
  upload_id_ = std::move(*created);
  with_file([&](BackupState& state, FileUploadState& file) {
    file.upload_id = upload_id_;
    // The id is in memory either way; the next save writes it.
    (void)task_.checkpoint().record(state, file_record_change(state, index_));
  });
  return {};
}

Result FileUpload::prepare_encryptor() {
  auto created = file_stream_encryptor(task_.master_key().span(), key_, record_.stream_key_version,
                                       record_.nonce_prefix, chunk_size_);
  if (!created) return std::unexpected(std::move(created.error()));
  encryptor_.emplace(std::move(*created));
  return {};
}

// The most parts of one file on the wire at once.
constexpr std::size_t kPartsInFlight = 4;

Result FileUpload::send_parts() {
  const bool overlapped = part_count_ > 1 || record_.original_size >= kOverlappedFileSize;
  if (overlapped) recheck_.emplace(*source_, record_.original_size);
  if (part_count_ == 1) return send_only_part(overlapped);
  give_back_freed_memory();
  // Before the sender, so that its buffers are gone when the budget gets them back.
  const BodyBudget::Lease bodies =
      task_.body_budget().take(chunk_size_, std::min<std::size_t>(kPartsInFlight, part_count_));
  PartSender sender(
      bodies.units(), [this](std::span<const std::uint8_t> body) { object_hash_.update(body); },
      [this](std::uint32_t part_number, std::span<const std::uint8_t> body) {
        return send_part(part_number, body);
      });
  for (std::uint32_t i = 0; i < part_count_; ++i) {
    // The run aborts every open upload once all its files have stopped.
    if (task_.is_cancelled()) {
      (void)sender.finish();
      return std::unexpected(std::string(kBackupCancelledText));
    }
    ByteBuffer* body = sender.next_buffer();
    if (body == nullptr) break;
    if (auto sealed = seal_part(i, *body); !sealed) {
      sender.give_back(body);
      (void)sender.finish();
      return std::unexpected(sealed.error());
    }
    if (part_is_recorded(i + 1)) {
      sender.digest_only(body);
    } else {
      sender.send(body, i + 1);
    }
  }
  return sender.finish();
}

// Most files are a single part: no sender threads, and for small ones no threads at all.
Result FileUpload::send_only_part(bool overlapped) {
  // Small bodies of the files in flight together stay well within what one large one takes.
  std::optional<BodyBudget::Lease> lease;
  if (overlapped) lease.emplace(task_.body_budget().take(encrypted_size_, 1));
  ByteBuffer body;
  if (auto sealed = seal_part(0, body); !sealed) return std::unexpected(sealed.error());
  const bool recorded = part_is_recorded(1);
  std::optional<std::jthread> digest;
  if (overlapped && !recorded) {
    digest.emplace([&] { object_hash_.update(body.span()); });
  } else {
    object_hash_.update(body.span());
  }
  return recorded ? Result() : send_part(1, body.span());
}

bool FileUpload::part_is_recorded(std::uint32_t part_number) {
  return with_file([&](const BackupState&, const FileUploadState& file) {
    return has_uploaded_part(file, part_number);
  });
}

// Parts already in the record are read and sealed again all the same: the object checksum covers
// every part, and the same key, nonce prefix and index give the same bytes. The caller feeds the
// body to the object checksum.
Result FileUpload::seal_part(std::uint32_t index, ByteBuffer& body) {
  auto sealed = seal_source_part(*source_, *encryptor_, index, index + 1 == part_count_,
                                 record_.original_size, body);
  if (!sealed) return sealed;
  if (recheck_) {
    recheck_->read_up_to(std::uint64_t{index} * chunk_size_ +
                         record_plaintext_size(index, chunk_size_, record_.original_size));
  }
  return {};
}

// Runs on the part's own thread when several are in flight.
Result FileUpload::send_part(std::uint32_t part_number, std::span<const std::uint8_t> body) {
  auto part = upload_part(task_.client(), key_, upload_id_, part_number, body);
  if (!part) return storage_failure(fmt::format("分片 {} 上传失败", part_number), part.error());
  UniqueFd sync_later;
  with_file([&](BackupState& state, FileUploadState& file) {
    file.parts_done[part_number] = part->etag;
    (void)task_.checkpoint().record(state, PartChange{index_, part_number, part->etag},
                                    &sync_later);
  });
  // The disk can take a good part of a second: the other parts and the sealing, which need the
  // task's lock, go on meanwhile.
  if (sync_later.valid()) (void)::fdatasync(sync_later.get());
  emit_backup_progress(app_, task_);
  return {};
}

Result FileUpload::complete() {
  auto checked =
      recheck_ ? finish_recheck()
               : check_source_unchanged(source_digest_, record_.original_size, *source_, true);
  if (!checked) return std::unexpected(std::move(checked.error()));

  std::vector<CompletedPart> parts;
  parts.reserve(part_count_);
  const std::optional<std::uint32_t> missing =
      with_file([&](const BackupState&, const FileUploadState& file) {
        for (std::uint32_t n = 1; n <= part_count_; ++n) {
          if (!has_uploaded_part(file, n)) return std::optional(n);
          parts.push_back({part_etag(file, n), n});
        }
        return std::optional<std::uint32_t>();
      });
  if (missing) {
    return failure("完成分片上传失败", fmt::format("part {} has no entity tag", *missing));
  }
  if (auto done = complete_multipart_upload(task_.client(), key_, upload_id_, parts); !done) {
    return storage_failure("完成分片上传失败", done.error());
  }
  return {};
}

// What check_source_unchanged proves, from the read that went on beside the parts. That read may
// have ended before the last part went out, so the metadata must still be as the first check
// found it.
std::expected<std::string, std::string> FileUpload::finish_recheck() {
  if (source_digest_.empty()) return std::unexpected(std::string(kSourceHashMissing));
  if (auto same = source_->unchanged_since(*source_->snapshot()); !same) {
    return std::unexpected(std::move(same.error()));
  }
  auto digest = recheck_->finish();
  if (digest && *digest != source_digest_) {
    return std::unexpected(std::string(kSourceContentChanged));
  }
  return digest;
}

void FileUpload::record_completion() {
  const std::string checksum = hex_encode(object_hash_.finish());
  with_file([&](BackupState& state, FileUploadState& file) {
    file.checksum = checksum;
    file.status = FileUploadStatus::completed();
    file.retry_failed_upload = false;
    state.uploaded_bytes += record_.original_size;
    (void)task_.checkpoint().record(state, file_record_change(state, index_));
    (void)task_.checkpoint().record(state, totals_change(state));
  });
}

}  // namespace

void emit_backup_progress(AppContext& app, const BackupTask& task) {
  std::lock_guard lock(task.progress_emit_mutex());
  app.events.emit(kBackupProgressEvent, progress_to_json(snapshot_progress(task)));
}

std::expected<void, UploadFailure> upload_file(AppContext& app, BackupTask& task,
                                               std::size_t file_index,
                                               const std::filesystem::path& absolute_path,
                                               const std::string& object_key,
                                               std::uint64_t chunk_size) {
  return FileUpload(app, task, file_index, object_key, chunk_size).run(absolute_path);
}

// As many aborts at once as files in flight: when the service does not answer, each waits out
// its own time, and one after another a cancel would wait that long for every open upload.
constexpr std::size_t kAbortsAtOnce = 16;

void abort_open_uploads(BackupTask& task) {
  const auto open =
      task.with_state([](const BackupState& state) { return collect_uploads_to_abort(state); });
  for (std::size_t first = 0; first < open.size(); first += kAbortsAtOnce) {
    std::vector<std::jthread> aborts;
    for (std::size_t i = first; i < std::min(open.size(), first + kAbortsAtOnce); ++i) {
      aborts.emplace_back([&task, &upload = open[i]] {
        const auto& [key, upload_id] = upload;
        if (auto aborted = abort_multipart_upload(task.client(), key, upload_id); !aborted) {
          kLog.warn("failed to abort cancelled file upload",
                    {{"key", key}, {"upload_id", upload_id}, {"error", aborted.error().text()}});
        }
      });
    }
  }
}

void release_abandoned_uploads(BackupTask& task) {
  const auto abandoned =
      task.with_state([](const BackupState& state) { return state.abandoned_uploads; });
  std::vector<OpenUpload> released;
  for (const OpenUpload& upload : abandoned) {
    auto aborted = abort_multipart_upload(task.client(), upload.oss_key, upload.upload_id);
    if (aborted || upload_is_gone(aborted.error())) {
      released.push_back(upload);
      continue;
    }
    kLog.warn("failed to abort abandoned file upload", {{"key", upload.oss_key},
                                                        {"upload_id", upload.upload_id},
                                                        {"error", aborted.error().text()}});
  }
  if (released.empty()) return;
  task.with_state([&](BackupState& state) {
    std::erase_if(state.abandoned_uploads, [&](const OpenUpload& upload) {
      return std::ranges::find(released, upload) != released.end();
    });
    (void)task.checkpoint().record(state, totals_change(state));
  });
}

}  // namespace veltrin
