/*
 * Keeps a process-wide map from task id to kind for tasks still being prepared. A
 * StartingTaskGuard enters its id when built and removes it when destroyed, while other threads
 * may list or look up ids; one mutex covers each access.
 */
#include "app/starting_tasks.h"

#include <utility>

namespace veltrin {

std::string_view starting_kind_text(StartingKind kind) {
  return kind == StartingKind::database ? "database" : "files";
}

StartingTaskRegistry& StartingTaskRegistry::instance() {
  // Never destroyed: a task dropped during exit may still clear its entry.
  static StartingTaskRegistry* const registry = new StartingTaskRegistry;
  return *registry;
}

std::string StartingTaskRegistry::mark_task_starting(std::string_view task_id, StartingKind kind) {
  std::string id(task_id);
  std::lock_guard lock(mutex_);
  tasks_.insert_or_assign(id, kind);
  return id;
}

void StartingTaskRegistry::clear_task_starting(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  // Looked up by view, without building a string; an id that is not there is ignored.
  if (auto it = tasks_.find(task_id); it != tasks_.end()) tasks_.erase(it);
}

std::vector<StartingTask> StartingTaskRegistry::list_starting_tasks() const {
  std::lock_guard lock(mutex_);
  std::vector<StartingTask> list;
  list.reserve(tasks_.size());
  for (const auto& [id, kind] : tasks_)
    list.push_back({id, kind});
  return list;
}

bool StartingTaskRegistry::is_starting(std::string_view task_id) const {
  std::lock_guard lock(mutex_);
  return tasks_.contains(task_id);
}

// The entry is made while task_id_ is initialised, so the guard keeps exactly the id it has to
// clear later.
StartingTaskGuard::StartingTaskGuard(std::string_view task_id, StartingKind kind,
                                     StartingTaskRegistry& registry)
    : registry_(&registry), task_id_(registry.mark_task_starting(task_id, kind)) {}

// The source's registry becomes null, so that only the new guard clears the entry.
StartingTaskGuard::StartingTaskGuard(StartingTaskGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), task_id_(std::move(other.task_id_)) {}

StartingTaskGuard::~StartingTaskGuard() {
  if (registry_ != nullptr) registry_->clear_task_starting(task_id_);
}

}  // namespace veltrin
