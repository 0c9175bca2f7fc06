/*
 * Runs build_app_context() on a separate thread with a larger stack and hands its result back to
 * the caller, who waits. Whatever goes wrong comes back as a ContextFailure, whose flag tells a
 * thread that never started from a build that failed.
 */
#include "shell/context_thread.h"

#include <pthread.h>

#include <exception>
#include <optional>

namespace veltrin::shell {
namespace {

struct Job {
  std::optional<std::expected<AppConfig, std::string>> result;
};

// An exception leaving a thread's function would end the whole program, so each one is turned into
// an error text.
void* run(void* raw) {
  auto* job = static_cast<Job*>(raw);
  try {
    job->result = build_app_context();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

}  // namespace

std::expected<AppConfig, ContextFailure> build_context_on_large_stack() {
  const ContextFailure no_thread{true, "unable to create thread with 8MiB stack"};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::unexpected(no_thread);
  Job job;
  pthread_t thread;
  const bool created = pthread_attr_setstacksize(&attributes, kContextStackBytes) == 0 &&
                       pthread_create(&thread, &attributes, run, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) return std::unexpected(no_thread);
  // job lives on this function's stack and the thread writes to it, so the wait must come before
  // any return once the thread runs. It also makes the result visible here.
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    return std::unexpected(
        ContextFailure{false, job.result ? job.result->error() : "the context was not built"});
  }
  return std::move(**job.result);
}

}  // namespace veltrin::shell
