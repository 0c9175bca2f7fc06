#include "backend/test_switches.h"

namespace veltrin::dev {
namespace {

// A day is more than any test waits; it also keeps the sleep's arithmetic far from overflow.
constexpr std::uint64_t kMaxStallSeconds = 86400;

std::expected<std::vector<RequestFailure>, std::string> read_failures(const Json& list) {
  if (!list.is_array()) return std::unexpected("failRequests must be a list");
  std::vector<RequestFailure> failures;
  for (const auto& item : list) {
    const auto text = [&](const char* name) -> std::optional<std::string> {
      if (!item.is_object() || !item.contains(name) || !item[name].is_string()) return std::nullopt;
      return item[name].get<std::string>();
    };
    auto method = text("method");
    auto path = text("path");
    if (!method || !path) return std::unexpected("failRequests items need method and path");
    RequestFailure failure{*method, *path, 500, text("error").value_or("请求失败"), std::nullopt};
    if (item.contains("status")) {
      const Json& status = item["status"];
      if (!status.is_number_unsigned() || status.get<std::uint64_t>() < 100 ||
          status.get<std::uint64_t>() > 599) {
        return std::unexpected("failRequests status must be an HTTP status");
      }
      failure.status = static_cast<int>(status.get<std::uint64_t>());
    }
    if (item.contains("times")) {
      const Json& times = item["times"];
      if (!times.is_number_unsigned() || times.get<std::uint64_t>() == 0) {
        return std::unexpected("failRequests times must be a positive whole number");
      }
      failure.times = times.get<std::uint64_t>();
    }
    failures.push_back(std::move(failure));
  }
  return failures;
}

Json failure_json(const RequestFailure& failure) {
  Json item = {{"method", failure.method},
               {"path", failure.path},
               {"status", failure.status},
               {"error", failure.error}};
  if (failure.times) item["times"] = *failure.times;
  return item;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::expected<void, std::string> apply_one(const std::string& name, const Json& value,
                                           TestSwitches& switches) {
  if (name == "next401" || name == "stallSeconds") {
    if (!value.is_number_unsigned()) return std::unexpected(name + " must be a whole number");
    const auto number = value.get<std::uint64_t>();
    if (name == "next401") {
      switches.next401 = number;
    } else if (number > kMaxStallSeconds) {
      return std::unexpected("stallSeconds is at most a day");
    } else {
      switches.stall_seconds = number;
    }
    return {};
  }
  if (name == "failRequests") {
    auto failures = read_failures(value);
    if (!failures) return std::unexpected(failures.error());
    switches.fail_requests = std::move(*failures);
    return {};
  }
  bool* flag = name == "recoverRefused"   ? &switches.recover_refused
               : name == "unreachable"    ? &switches.unreachable
               : name == "loginChallenge" ? &switches.login_challenge
                                          : nullptr;
  if (!flag) return std::unexpected("unknown switch " + name);
  if (!value.is_boolean()) return std::unexpected(name + " must be true or false");
  *flag = value.get<bool>();
  return {};
}

}  // namespace

std::expected<void, std::string> apply_switches(const Json& changes, TestSwitches& switches) {
  if (!changes.is_object()) return std::unexpected("switches must be a JSON object");
  TestSwitches changed = switches;
  for (const auto& [name, value] : changes.items()) {
    if (auto applied = apply_one(name, value, changed); !applied) return applied;
  }
  switches = changed;
  return {};
}

Json switches_json(const TestSwitches& switches) {
  Json failures = Json::array();
  for (const auto& failure : switches.fail_requests)
    failures.push_back(failure_json(failure));
  return Json{{"next401", switches.next401},
              {"recoverRefused", switches.recover_refused},
              {"unreachable", switches.unreachable},
              {"stallSeconds", switches.stall_seconds},
              {"loginChallenge", switches.login_challenge},
              {"failRequests", std::move(failures)}};
}

std::optional<RequestFailure> take_failure(TestSwitches& switches, std::string_view method,
                                           std::string_view path) {
  auto& failures = switches.fail_requests;
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (upper(it->method) != upper(method) || it->path != path) continue;
    RequestFailure failure = *it;
    if (it->times && --*it->times == 0) failures.erase(it);
    return failure;
  }
  return std::nullopt;
}

}  // namespace veltrin::dev
