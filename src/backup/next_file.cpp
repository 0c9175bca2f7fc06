/*
 * Prepares the file after the current one on a background thread and hands the result over at its
 * turn. begin_after copies the inputs under the state's lock-step access, and take joins the
 * thread before it reads prepared_.
 */
#include "backup/next_file.h"

#include <utility>

#include "backup/backup_task.h"

namespace veltrin {
namespace {

// Below this the work ahead of the turn costs less than the thread that would do it.
constexpr std::uint64_t kWorthPreparing = 64 << 10;

}  // namespace

void NextFilePreparer::begin_after(std::size_t current) {
  auto inputs = task_.with_state([&](const BackupState& state) -> std::optional<PreparedInputs> {
    if (!preparable_inputs(state, current)) return std::nullopt;
    auto next = preparable_inputs(state, current + 1);
    if (!next || next->original_size < kWorthPreparing) return std::nullopt;
    return next;
  });
  if (!inputs) return;
  // The thread owns its copy of the inputs, so it works without the state.
  thread_ = std::jthread([this, index = current + 1, inputs = std::move(*inputs)]() mutable {
    prepared_ = prepare_file(index, std::move(inputs), task_.master_key().span());
  });
}

std::optional<PreparedFile> NextFilePreparer::take(std::size_t index) {
  if (thread_.joinable()) thread_.join();
  std::optional<PreparedFile> taken = std::exchange(prepared_, std::nullopt);
  // A result for another index is dropped, not kept for later.
  if (taken && taken->index != index) taken.reset();
  return taken;
}

}  // namespace veltrin
