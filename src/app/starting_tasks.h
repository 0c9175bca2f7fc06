#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {

enum class StartingKind { files, database };

// "files" or "database".
std::string_view starting_kind_text(StartingKind kind);

struct StartingTask {
  std::string task_id;
  StartingKind kind;

  bool operator==(const StartingTask&) const = default;
};

// The tasks whose start command is still preparing them (scanning, a database BACKUP), which no
// task store lists yet. The mutex is held for one map operation only, never across a wait.
class StartingTaskRegistry {
 public:
  // The process's registry: created on first use, never torn down.
  static StartingTaskRegistry& instance();

  // Replaces the kind of an id already present; hands the id back.
  std::string mark_task_starting(std::string_view task_id, StartingKind kind);
  void clear_task_starting(std::string_view task_id);
  // In no particular order.
  std::vector<StartingTask> list_starting_tasks() const;
  bool is_starting(std::string_view task_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, StartingKind, std::less<>> tasks_;
};

// Owns a start command's entry: marked on construction, cleared when the command ends by any
// path, including its task being dropped unfinished.
class StartingTaskGuard {
 public:
  StartingTaskGuard(std::string_view task_id, StartingKind kind,
                    StartingTaskRegistry& registry = StartingTaskRegistry::instance());
  StartingTaskGuard(StartingTaskGuard&& other) noexcept;
  StartingTaskGuard& operator=(StartingTaskGuard&&) = delete;
  StartingTaskGuard(const StartingTaskGuard&) = delete;
  StartingTaskGuard& operator=(const StartingTaskGuard&) = delete;
  ~StartingTaskGuard();

  const std::string& task_id() const { return task_id_; }

 private:
  StartingTaskRegistry* registry_;
  std::string task_id_;
};

}  // namespace veltrin
