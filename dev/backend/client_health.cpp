/*
 * Turns one heartbeat report into a health word and a list of problems. The problems are gathered
 * first, whatever the age; then the age takes precedence, so an offline client keeps its list
 * although the list no longer decides the word.
 */
#include "backend/client_health.h"

#include <algorithm>

#include "backend/api_json.h"

namespace veltrin::dev {
namespace {

// Only a report that says false counts: a client that reports nothing has told of no problem.
bool reported_false(const Json& object, const char* name) {
  const Json* value = member(object, name);
  return value && value->is_boolean() && !value->get<bool>();
}

// A missing list or a value of another type counts as zero, so an incomplete report adds no issue.
std::size_t count_where(const Json* list, auto matches) {
  if (!list || !list->is_array()) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(*list, matches));
}

std::size_t failures_with(const Json& report, const char* code) {
  return count_where(member(report, "failures"),
                     [code](const Json& failure) { return text_member(failure, "code") == code; });
}

std::vector<std::string> reported_issues(const Json& report) {
  std::vector<std::string> issues;
  const Json* runtime = member(report, "runtime");
  // Named so that it outlives the reference below, which binds to it when the report has no
  // runtime object.
  const Json empty = Json::object();
  const Json& health = runtime && runtime->is_object() ? *runtime : empty;
  // At most one of these two is told: an unresponsive native service hides the scheduler's state.
  if (reported_false(health, "nativeOk")) {
    issues.emplace_back("本机服务无响应");
  } else if (reported_false(health, "schedulerOk")) {
    issues.emplace_back("定时备份未就绪");
  }
  const std::size_t stalled = count_where(
      member(health, "tasks"), [](const Json& task) { return truthy(member(task, "stalled")); });
  if (stalled > 0) issues.push_back(std::to_string(stalled) + " 个备份任务长时间无进展");
  if (auto failed = failures_with(report, "backup_failed")) {
    issues.push_back("最近 " + std::to_string(failed) + " 次备份失败");
  }
  if (auto unregistered = failures_with(report, "registration_failed")) {
    issues.push_back(std::to_string(unregistered) + " 个备份登记失败");
  }
  return issues;
}

}  // namespace

ClientHealth judge_client(const Json& report, std::chrono::seconds age,
                          std::chrono::seconds offline_after) {
  ClientHealth judged{"normal", reported_issues(report)};
  // An age equal to the limit is already offline.
  if (age >= offline_after) {
    judged.health = "offline";
  } else if (!judged.issues.empty()) {
    judged.health = "attention";
  }
  return judged;
}

}  // namespace veltrin::dev
