#include "download/restore_ahead.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace veltrin {
namespace {

// Besides its bytes, what a file restored ahead holds while it runs: a segment of the transfer,
// the record being deciphered, the write buffer.
constexpr std::uint64_t kPerFileCost = 256 << 10;

// A file whose folder an earlier one would be: restored ahead, it would make the folder first and
// the earlier file could not take its place.
bool inside(const std::filesystem::path& target, const std::filesystem::path& earlier) {
  for (auto folder = target.parent_path(); !folder.empty() && folder != folder.parent_path();
       folder = folder.parent_path()) {
    if (folder == earlier) return true;
  }
  return false;
}

}  // namespace

struct RestoreAhead::Running {
  std::jthread worker;
  RestoredSize outcome;
  AheadRestore wait;
  bool taken = false;  // by the task, which then places or removes what was restored

  RestoredSize finish() {
    if (worker.joinable()) worker.join();
    return outcome;
  }
};

RestoreAhead::RestoreAhead(DownloadJob& job, StaleTemporaries& stale) : job_(job), stale_(stale) {}

RestoreAhead::~RestoreAhead() {
  abandon();
}

std::unique_ptr<RestoreAhead::Running> RestoreAhead::start(FileJob file) {
  auto running = std::make_unique<Running>();
  Running& r = *running;
  r.wait = [&r] {
    r.taken = true;
    return r.finish();
  };
  try {
    r.worker = std::jthread([&r, this, file = std::move(file)](std::stop_token abandon) {
      try {
        r.outcome = restore_ahead(job_, file, stale_, std::move(abandon));
      } catch (const std::exception& e) {
        r.outcome = std::unexpected(fmt::format("文件下载失败: {}", e.what()));
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: the task works on the file itself when it gets there.
    return nullptr;
  }
  return running;
}

void RestoreAhead::take_in_hand() {
  const std::size_t count = job_.with_task([](const DownloadTask& t) { return t.files.size(); });
  while (next_ < count && entries_.size() < kWidth) {
    auto file = job_.with_task([&](const DownloadTask& task) -> std::optional<FileJob> {
      if (task.files[next_].status.kind == DownloadStatus::Kind::completed) return std::nullopt;
      return file_job(task, next_);
    });
    if (!file) {
      ++next_;
      continue;
    }
    Entry entry{next_, file->target, restore_temporary(*file), 0, nullptr};
    const bool ahead = may_restore_ahead(*file) && !temporaries_.contains(entry.temporary) &&
                       file->size_hint <= kBudget - kPerFileCost &&
                       std::ranges::none_of(entries_, [&](const Entry& earlier) {
                         return inside(entry.target, earlier.target);
                       });
    if (ahead) {
      entry.cost = file->size_hint + kPerFileCost;
      if (ahead_bytes_ + entry.cost > kBudget) break;
      entry.running = start(std::move(*file));
      if (!entry.running) entry.cost = 0;
    }
    ahead_bytes_ += entry.cost;
    temporaries_.insert(entry.temporary);
    entries_.push_back(std::move(entry));
    ++next_;
  }
}

const AheadRestore* RestoreAhead::reach(std::size_t index) {
  while (!entries_.empty() && entries_.front().index < index) {
    release(entries_.front(), true);
    entries_.pop_front();
  }
  if (next_ < index) next_ = index;
  take_in_hand();
  if (entries_.empty() || entries_.front().index != index || !entries_.front().running) {
    return nullptr;
  }
  return &entries_.front().running->wait;
}

void RestoreAhead::done(std::size_t index) {
  if (entries_.empty() || entries_.front().index != index) return;
  release(entries_.front(), false);
  entries_.pop_front();
}

// A restore nobody took leaves nothing behind.
void RestoreAhead::release(Entry& entry, bool discard) {
  if (entry.running) {
    discard = discard || !entry.running->taken;
    if (discard) entry.running->worker.request_stop();
    if (entry.running->finish() && discard) {
      std::error_code ignored;
      std::filesystem::remove(entry.temporary, ignored);
    }
    entry.running.reset();
  }
  ahead_bytes_ -= entry.cost;
  temporaries_.erase(temporaries_.find(entry.temporary));
}

void RestoreAhead::abandon() {
  // All are asked to stop first, so that they end together.
  for (auto& entry : entries_) {
    if (entry.running) entry.running->worker.request_stop();
  }
  for (auto& entry : entries_)
    release(entry, true);
  entries_.clear();
}

}  // namespace veltrin
