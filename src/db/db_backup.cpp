#include "db/db_backup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/key_check.h"
#include "backup/part_sender.h"
#include "backup/source_guard.h"
#include "crypto/digest.h"
#include "db/db_backup_progress.h"
#include "db/db_backup_state.h"
#include "db/db_stream.h"
#include "notification/backup_failure.h"
#include "oss/oss_error.h"
#include "oss/upload.h"
#include "platform/file_access.h"
#include "platform/file_held.h"
#include "util/echo.h"
#include "util/encoding.h"
#include "util/logging.h"
#include "util/stop_wait.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::backup::db_backup"};

using Result = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

void send_progress(EventSink& events, const DbBackupTask& task) {
  events.emit("db-backup-progress", db_backup_progress_to_json(db_backup_snapshot(task)));
}

void save(DbBackupTask& task, const DbBackupState& state) {
  (void)save_db_state(task.state_folder(), state);
}

// What the upload works from, copied once under the lock.
struct UploadPlan {
  std::filesystem::path bak_path;
  std::uint64_t bak_size = 0;
  std::string oss_key;
  bool native_compression = false;
  std::uint32_t chunk_size = 0;
  StreamNoncePrefix nonce_prefix{};
  std::uint32_t frames_total = 0;
};

// Recorded parts were sealed under the key the record names. Under another key, or an unknown one
// (records of older versions), they are dropped and the upload starts again, so that the object
// never mixes two keys; the record then names the task's key.
void adopt_master_key(DbBackupTask& task) {
  const std::string current = master_key_check(task.master_key().span());
  const auto stale = task.with_state([&](DbBackupState& state) {
    std::optional<std::pair<std::string, std::string>> old;
    if (state.key_check == current) return old;
    if (!state.parts_done.empty()) {
      if (state.upload_id) old.emplace(state.oss_key, *state.upload_id);
      state.upload_id.reset();
      state.parts_done.clear();
    }
    state.key_check = current;
    save(task, state);
    return old;
  });
  if (!stale || !task.has_client()) return;
  kLog.warn("database upload restarted under another master key",
            {{"key", stale->first}, {"upload_id", stale->second}});
  if (auto aborted = abort_multipart_upload(task.client(), stale->first, stale->second); !aborted) {
    kLog.warn(
        "failed to abort abandoned database upload",
        {{"key", stale->first}, {"upload_id", stale->second}, {"error", aborted.error().text()}});
  }
}

UploadPlan begin(EventSink& events, DbBackupTask& task) {
  adopt_master_key(task);
  UploadPlan plan = task.with_state([&](DbBackupState& state) {
    state.status = DbBackupStatus::uploading();
    save(task, state);
    return UploadPlan{state.bak_path,           state.bak_size,   state.oss_key,
                      state.native_compression, state.chunk_size, state.nonce_prefix,
                      state.frames_total};
  });
  send_progress(events, task);
  return plan;
}

// A cancel ends the wait too: the user is not kept waiting for a file that will not be sent.
std::expected<SourceFile, std::string> open_backup_file(const DbBackupTask& task,
                                                        const std::filesystem::path& path,
                                                        const DbUploadPatience& patience,
                                                        const std::stop_token& stop) {
  for (int attempt = 1;; ++attempt) {
    auto opened = platform::open_unless_held(path);
    if (opened) return SourceFile(std::move(*opened));
    if (!opened.error().still_held) {
      // A server that runs as its own account may write a file this one cannot read: say who
      // may not read what, not just "Permission denied".
      const std::string why = platform::read_refusal(path).value_or(opened.error().text);
      return fail(fmt::format("无法打开备份文件: {} (路径: {}, 尝试: {}/{})", why, echo_path(path),
                              attempt, patience.open_attempts));
    }
    if (attempt >= patience.open_attempts || stop.stop_requested() || task.is_cancelled()) {
      return fail(fmt::format("无法打开备份文件: {} (路径: {}, 尝试: {}/{})", opened.error().text,
                              echo_path(path), attempt, patience.open_attempts));
    }
    kLog.warn("backup file still locked, waiting before upload",
              {{"path", path.string()}, {"attempt", attempt}, {"error", opened.error().text}});
    if (!wait_unless_stopped(stop, patience.open_wait)) {
      return fail(fmt::format("无法打开备份文件: {} (路径: {}, 尝试: {}/{})", opened.error().text,
                              echo_path(path), attempt, patience.open_attempts));
    }
  }
}

// The file's hash, proved against the record and then stored in it.
Result check_and_store_hash(DbBackupTask& task, SourceFile& file, std::uint64_t size) {
  const auto [stored, has_parts] = task.with_state(
      [](const DbBackupState& s) { return std::pair(s.source_sha256, !s.parts_done.empty()); });
  auto digest = check_source_unchanged(stored, size, file, has_parts);
  if (!digest) return fail(std::move(digest.error()));
  return task.with_state([&](DbBackupState& state) -> Result {
    state.source_sha256 = *digest;
    if (auto saved = save_db_state(task.state_folder(), state); !saved) {
      return fail(fmt::format("保存续传校验失败: {}", saved.error()));
    }
    return {};
  });
}

std::expected<std::string, std::string> upload_id_for(DbBackupTask& task, const UploadPlan& plan) {
  if (auto known = task.with_state([](const DbBackupState& s) { return s.upload_id; })) {
    return *known;
  }
  auto reservation = db_backup_reservation(plan.bak_size, plan.chunk_size, plan.native_compression);
  if (!reservation) return fail(fmt::format("初始化分片上传失败: {}", reservation.error()));
  auto id = init_multipart_upload(task.client(), plan.oss_key, *reservation, false);
  if (!id) return fail(fmt::format("初始化分片上传失败: {}", id.error().text()));
  task.with_state([&](DbBackupState& state) {
    state.upload_id = *id;
    save(task, state);
  });
  return *id;
}

// Reads a frame into `out`: as many bytes as there are, up to its size.
std::expected<std::size_t, std::string> read_frame(const SourceFile& file, std::uint64_t offset,
                                                   std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = file.read_at(offset + filled, out.subspan(filled));
    if (!n) return fail(fmt::format("读取备份文件失败: {}", n.error()));
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// The frames this run sends, in order: those the record does not list yet.
std::vector<std::uint32_t> frames_to_send(const DbBackupTask& task, const DbFrames& frames) {
  return task.with_state([&](const DbBackupState& state) {
    std::vector<std::uint32_t> pending;
    for (std::uint32_t index = 0; index < frames.count(); ++index) {
      if (!state.parts_done.contains(index + 1)) pending.push_back(index);
    }
    return pending;
  });
}

// Parts on the wire at once, each in a buffer of its own, while the next one is read and sealed:
// three of the smallest frames, fewer of larger ones, so that with the frame buffer a backup
// stays within 100 MiB. More than three bought nothing measurable on loopback.
constexpr std::uint64_t kBytesInFlight = 48ull << 20;
constexpr std::uint64_t kMostPartsInFlight = 3;

std::size_t parts_in_flight(std::uint64_t chunk_size) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(kBytesInFlight / chunk_size, 1, kMostPartsInFlight));
}

// One part's requests, then its record and its event. Parts may be answered in any order; the
// record keeps each one that was, and the events go out one at a time, so that each counts one
// part more than the one before.
class PartPost {
 public:
  PartPost(EventSink& events, DbBackupTask& task, const UploadPlan& plan,
           const std::string& upload_id)
      : events_(events), task_(task), plan_(plan), upload_id_(upload_id) {}

  Result send(std::uint32_t part, std::span<const std::uint8_t> body) {
    auto sent = upload_part(task_.client(), plan_.oss_key, upload_id_, part, body);
    if (!sent) {
      const std::string error = sent.error().text();
      if (is_sts_token_expired(error)) return fail(fmt::format("STS_EXPIRED:{}", part));
      return fail(fmt::format("分片 {} 上传失败: {}", part, error));
    }
    std::lock_guard in_turn(reporting_);
    task_.with_state([&](DbBackupState& state) {
      state.parts_done[part] = sent->etag;
      save(task_, state);
    });
    send_progress(events_, task_);
    return {};
  }

 private:
  EventSink& events_;
  DbBackupTask& task_;
  const UploadPlan& plan_;
  const std::string& upload_id_;
  std::mutex reporting_;
};

// Reads frame `index` into `body` and seals it there; `hash` sees the frame's bytes.
Result seal_frame(const SourceFile& file, DbPartSealer& sealer, const DbFrames& frames,
                  std::uint32_t index, ByteBuffer& body, Sha256* hash) {
  const auto space = sealer.frame_space(index, body);
  auto read = read_frame(file, frames.offset(index), space);
  if (!read) return std::unexpected(read.error());
  if (hash) hash->update(space.first(*read));
  if (auto sealed = sealer.seal(index, *read, body); !sealed) return fail(sealed.error().text());
  return {};
}

// Sends every frame the record lacks, a few parts at once, sealed in frame order. When this run
// sends them all, it also gives the SHA-256 of the bytes it sent, which stands for a second read
// of the whole file.
std::expected<std::optional<std::string>, std::string> send_frames(
    EventSink& events, DbBackupTask& task, const UploadPlan& plan, const DbFrames& frames,
    const SourceFile& file, const std::string& upload_id) {
  const DbObjectParams object{task.master_key().span(), plan.oss_key, plan.nonce_prefix, frames,
                              plan.native_compression};
  auto sealer = DbPartSealer::create(object);
  if (!sealer) return fail(sealer.error().text());
  const std::vector<std::uint32_t> pending = frames_to_send(task, frames);
  std::optional<Sha256> hash;
  if (pending.size() == frames.count()) hash.emplace();
  PartPost post(events, task, plan, upload_id);
  PartSender sender(
      parts_in_flight(plan.chunk_size), [](std::span<const std::uint8_t>) {},
      [&post](std::uint32_t part, std::span<const std::uint8_t> body) {
        return post.send(part, body);
      });
  for (const std::uint32_t index : pending) {
    if (task.is_cancelled()) {
      (void)sender.finish();
      (void)cancel_db_upload(task);
      return fail(std::string(kBackupCancelledText));
    }
    ByteBuffer* body = sender.next_buffer();
    if (body == nullptr) break;
    if (auto sealed = seal_frame(file, *sealer, frames, index, *body, hash ? &*hash : nullptr);
        !sealed) {
      sender.give_back(body);
      // A part before this frame that failed failed first.
      if (auto sent = sender.finish(); !sent) return std::unexpected(sent.error());
      return std::unexpected(sealed.error());
    }
    sender.send(body, index + 1);
  }
  if (auto sent = sender.finish(); !sent) return std::unexpected(sent.error());
  std::optional<std::string> sent;
  if (hash) sent = hex_encode(hash->finish());
  return sent;
}

Result complete(DbBackupTask& task, const UploadPlan& plan, const std::string& upload_id) {
  const std::vector<CompletedPart> parts = task.with_state([&](const DbBackupState& s) {
    std::vector<CompletedPart> list;
    for (std::uint32_t n = 1; n <= plan.frames_total; ++n) {
      const auto it = s.parts_done.find(n);
      list.push_back({it == s.parts_done.end() ? std::string() : it->second, n});
    }
    return list;
  });
  if (auto done = complete_multipart_upload(task.client(), plan.oss_key, upload_id, parts); !done) {
    return fail(fmt::format("完成分片上传失败: {}", done.error().text()));
  }
  return {};
}

void finish(EventSink& events, DbBackupTask& task, const UploadPlan& plan,
            const DbUploadPatience& patience) {
  const std::string task_id = task.with_state([&](DbBackupState& state) {
    state.status = DbBackupStatus::completed();
    save(task, state);
    return state.task_id;
  });
  if (auto removed = remove_db_temp_file(plan.bak_path, patience); !removed) {
    kLog.warn("failed to delete temp .bak",
              {{"path", plan.bak_path.string()}, {"error", removed.error()}});
  }
  (void)remove_db_state(task.state_folder(), task_id);
  send_progress(events, task);
}

// Everything that needs the open file; it is closed when this returns.
Result upload_from_file(EventSink& events, DbBackupTask& task, const UploadPlan& plan,
                        const DbFrames& frames, const DbUploadPatience& patience,
                        const std::stop_token& stop) {
  // A cancel pressed while SQL Server wrote the file comes with the start's answer: the file is
  // not read, nor any request sent.
  if (task.is_cancelled()) return fail(std::string(kBackupCancelledText));
  auto file = open_backup_file(task, plan.bak_path, patience, stop);
  if (!file) return std::unexpected(file.error());
  if (auto checked = check_and_store_hash(task, *file, plan.bak_size); !checked) return checked;
  auto upload_id = upload_id_for(task, plan);
  if (!upload_id) return std::unexpected(upload_id.error());
  auto sent_hash = send_frames(events, task, plan, frames, *file, *upload_id);
  if (!sent_hash) return std::unexpected(sent_hash.error());
  const std::string stored =
      task.with_state([](const DbBackupState& s) { return s.source_sha256; });
  // What went up must be the file as first checked: the bytes sent say so when this run sent
  // them all; otherwise the file is read once more.
  if (*sent_hash) {
    if (**sent_hash != stored) return fail(std::string(kSourceContentChanged));
  } else if (auto again = check_source_unchanged(stored, plan.bak_size, *file, true); !again) {
    return fail(std::move(again.error()));
  }
  return complete(task, plan, *upload_id);
}

}  // namespace

std::expected<void, std::string> upload_db_backup(EventSink& events, DbBackupTask& task,
                                                  std::stop_token stop,
                                                  const DbUploadPatience& patience) {
  const UploadPlan plan = begin(events, task);
  auto frames = DbFrames::create(plan.bak_size, plan.chunk_size);
  if (!frames) return fail(fmt::format("备份任务记录无效: {}", frames.error()));
  // The completion lists the record's frames: a record that disagrees with its own file size
  // would complete an object with parts missing.
  if (frames->count() != plan.frames_total) {
    return fail(fmt::format("备份任务记录无效: {} bytes in frames of {} make {} frames, not {}",
                            plan.bak_size, plan.chunk_size, frames->count(), plan.frames_total));
  }
  if (auto uploaded = upload_from_file(events, task, plan, *frames, patience, stop); !uploaded) {
    // Once the task is cancelled its client refuses every request and a wait ends early, so
    // whatever failed then (the init, a part, the completion) failed because of the cancel.
    if (task.is_cancelled() && uploaded.error() != kBackupCancelledText) {
      (void)cancel_db_upload(task);
      return fail(std::string(kBackupCancelledText));
    }
    return uploaded;
  }
  finish(events, task, plan, patience);
  return {};
}

bool cancel_db_upload(DbBackupTask& task) {
  const auto open = task.with_state(
      [](const DbBackupState& s) -> std::optional<std::pair<std::string, std::string>> {
        if (s.status.is(DbBackupStatus::Kind::completed) || !s.upload_id) return std::nullopt;
        return std::pair(s.oss_key, *s.upload_id);
      });
  if (!open) return true;
  if (!task.has_client()) return false;
  auto aborted = abort_multipart_upload(task.client(), open->first, open->second);
  if (aborted || upload_is_gone(aborted.error())) return true;
  kLog.warn("failed to abort cancelled database upload",
            {{"key", open->first}, {"upload_id", open->second}, {"error", aborted.error().text()}});
  return false;
}

std::expected<void, std::string> remove_db_temp_file(const std::filesystem::path& path,
                                                     const DbUploadPatience& patience) {
  for (int attempt = 1;; ++attempt) {
    // A file still written by another program cannot be deleted on Windows; here the same test
    // stands for it, so the upload does not pull the file from under SQL Server.
    auto held = platform::open_unless_held(path);
    const bool still_held = !held && held.error().still_held;
    if (!still_held) {
      if (::unlink(path.c_str()) == 0) return {};
      return fail(std::strerror(errno));
    }
    if (attempt >= patience.delete_attempts) return fail(held.error().text);
    std::this_thread::sleep_for(patience.delete_wait);
  }
}

}  // namespace veltrin
