/*
 * Turns the JSON a test sends into TestSwitches values and back, and finds the rule that a request
 * meets. A change goes through apply_switches, which hands each member to apply_one; that sorts it
 * by name into a number, a rule list, a text or a flag, each with its own check. Rule lists are
 * read item by item into fresh vectors before they replace anything. take_rule then counts down
 * and erases rules in those same lists, so what switches_json reports is what is left, not what
 * was sent. Nothing here takes a lock, so callers must keep other threads off the switches during
 * a call.
 */
#include "backend/test_switches.h"

namespace veltrin::dev {
namespace {

// A day is more than any test waits; it also keeps the sleep's arithmetic far from overflow.
constexpr std::uint64_t kMaxStallSeconds = 86400;
// A year: far beyond any credential a real service hands out.
constexpr std::uint64_t kMaxStsLifetime = 366 * 86400;

// Decides which members a rule has beyond method, path and times: `fail` takes a status and an
// error text, `stall` must have seconds, `drop` takes nothing more.
enum class RuleKind { fail, drop, stall };

// An absent member and one of the wrong type both give nullopt, so callers cannot tell them apart.
// The object check comes first because a list item may be any JSON value, such as a bare 5.
std::optional<std::string> text_of(const Json& item, const char* name) {
  if (!item.is_object() || !item.contains(name) || !item[name].is_string()) return std::nullopt;
  return item[name].get<std::string>();
}

// A positive whole number member no larger than `most`, when present.
std::expected<std::optional<std::uint64_t>, std::string> count_of(const Json& item,
                                                                  const std::string& list,
                                                                  const char* name,
                                                                  std::uint64_t most) {
  // The outer expected carries a bad value, the inner optional an absent one; callers must check
  // both layers.
  if (!item.contains(name)) return std::nullopt;
  const Json& value = item[name];
  // The type test runs before any get, and it also turns away negatives and fractions. Zero is
  // refused because take_rule decrements before it compares with 0: a count of 0 would wrap to the
  // largest number and the rule would hardly ever end.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0 ||
      value.get<std::uint64_t>() > most) {
    return std::unexpected(list + " " + name + " must be a positive whole number up to " +
                           std::to_string(most));
  }
  return value.get<std::uint64_t>();
}

std::expected<RequestRule, std::string> read_rule(const Json& item, const std::string& list,
                                                  RuleKind kind) {
  auto method = text_of(item, "method");
  auto path = text_of(item, "path");
  if (!method || !path) return std::unexpected(list + " items need method and path");
  // The defaults of a rule that gives only method and path: no limit on times, status 500 and a
  // general error text. An `error` that is not a string gets the default text too, without a
  // refusal.
  RequestRule rule{*method, *path, std::nullopt, 500, text_of(item, "error").value_or("请求失败"),
                   0};
  auto times = count_of(item, list, "times", UINT64_MAX);
  if (!times) return std::unexpected(times.error());
  rule.times = *times;
  // Read for `fail` only; a status on a drop or stall rule is ignored without an error.
  if (kind == RuleKind::fail && item.contains("status")) {
    const Json& status = item["status"];
    if (!status.is_number_unsigned() || status.get<std::uint64_t>() < 100 ||
        status.get<std::uint64_t>() > 599) {
      return std::unexpected(list + " status must be an HTTP status");
    }
    rule.status = static_cast<int>(status.get<std::uint64_t>());
  }
  if (kind == RuleKind::stall) {
    auto seconds = count_of(item, list, "seconds", kMaxStallSeconds);
    if (!seconds) return std::unexpected(seconds.error());
    // count_of lets an absent member through, so the demand that a stall names its seconds is made
    // here.
    if (!*seconds) return std::unexpected(list + " items need seconds");
    rule.seconds = **seconds;
  }
  return rule;
}

// The first bad item refuses the whole list. An empty list is valid, and is how a test clears the
// rules of one kind.
std::expected<std::vector<RequestRule>, std::string> read_rules(const Json& list,
                                                                const std::string& name,
                                                                RuleKind kind) {
  if (!list.is_array()) return std::unexpected(name + " must be a list");
  std::vector<RequestRule> rules;
  for (const auto& item : list) {
    auto rule = read_rule(item, name, kind);
    if (!rule) return std::unexpected(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Json rules_json(const std::vector<RequestRule>& rules, RuleKind kind) {
  Json list = Json::array();
  for (const auto& rule : rules) {
    Json item = {{"method", rule.method}, {"path", rule.path}};
    if (kind == RuleKind::fail) {
      item["status"] = rule.status;
      item["error"] = rule.error;
    }
    if (kind == RuleKind::stall) item["seconds"] = rule.seconds;
    // Left out for a rule without a limit, which read_rule takes to mean the same.
    if (rule.times) item["times"] = *rule.times;
    list.push_back(std::move(item));
  }
  return list;
}

// Changes ASCII letters only and does not depend on the locale.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('*')) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

struct RuleList {
  std::vector<RequestRule>* rules;
  RuleKind kind;
};

// The result points into `switches`, so it is good only while that object lives; under
// apply_switches that is the working copy.
std::optional<RuleList> rule_list(const std::string& name, TestSwitches& switches) {
  if (name == "failRequests") return RuleList{&switches.fail_requests, RuleKind::fail};
  if (name == "dropRequests") return RuleList{&switches.drop_requests, RuleKind::drop};
  if (name == "stallRequests") return RuleList{&switches.stall_requests, RuleKind::stall};
  return std::nullopt;
}

// The last branch takes any name not tested above it as stsLifetimeSeconds, so a number added to
// apply_one's list needs its own branch here as well. Zero is accepted for all of them.
std::expected<void, std::string> apply_number(const std::string& name, const Json& value,
                                              TestSwitches& switches) {
  if (!value.is_number_unsigned()) return std::unexpected(name + " must be a whole number");
  const auto number = value.get<std::uint64_t>();
  if (name == "next401") {
    switches.next401 = number;
  } else if (name == "stallSeconds") {
    if (number > kMaxStallSeconds) return std::unexpected("stallSeconds is at most a day");
    switches.stall_seconds = number;
  } else if (name == "offlineAfterSeconds") {
    if (number > kMaxStallSeconds) return std::unexpected("offlineAfterSeconds is at most a day");
    switches.offline_after_seconds = number;
  } else {
    if (number > kMaxStsLifetime) return std::unexpected("stsLifetimeSeconds is at most a year");
    switches.sts_lifetime_seconds = number;
  }
  return {};
}

std::expected<void, std::string> apply_one(const std::string& name, const Json& value,
                                           TestSwitches& switches) {
  if (name == "next401" || name == "stallSeconds" || name == "stsLifetimeSeconds" ||
      name == "offlineAfterSeconds") {
    return apply_number(name, value, switches);
  }
  if (auto list = rule_list(name, switches)) {
    // The new list replaces the old one rather than adding to it, so counts already partly used up
    // are gone.
    auto read = read_rules(value, name, list->kind);
    if (!read) return std::unexpected(read.error());
    *list->rules = std::move(*read);
    return {};
  }
  if (name == "writeBlockReason") {
    if (!value.is_string()) return std::unexpected("writeBlockReason must be a text");
    switches.write_block_reason = value.get<std::string>();
    return {};
  }
  bool* flag = name == "recoverRefused"       ? &switches.recover_refused
               : name == "unreachable"        ? &switches.unreachable
               : name == "loginChallenge"     ? &switches.login_challenge
               : name == "deviceListMissing"  ? &switches.device_list_missing
               : name == "phoneChangeRefused" ? &switches.phone_change_refused
                                              : nullptr;
  // An unknown name is refused before its value is looked at, so a misspelt switch is reported as
  // such whatever its type.
  if (!flag) return std::unexpected("unknown switch " + name);
  if (!value.is_boolean()) return std::unexpected(name + " must be true or false");
  *flag = value.get<bool>();
  return {};
}

}  // namespace

std::expected<void, std::string> apply_switches(const Json& changes, TestSwitches& switches) {
  if (!changes.is_object()) return std::unexpected("switches must be a JSON object");
  // All members are applied to this copy. With {"next401": 3, "unreachable": "yes"} the bad flag
  // ends the loop, and the real next401 keeps its old value.
  TestSwitches changed = switches;
  for (const auto& [name, value] : changes.items()) {
    if (auto applied = apply_one(name, value, changed); !applied) return applied;
  }
  switches = changed;
  return {};
}

Json switches_json(const TestSwitches& switches) {
  return Json{{"next401", switches.next401},
              {"recoverRefused", switches.recover_refused},
              {"unreachable", switches.unreachable},
              {"stallSeconds", switches.stall_seconds},
              {"loginChallenge", switches.login_challenge},
              {"failRequests", rules_json(switches.fail_requests, RuleKind::fail)},
              {"dropRequests", rules_json(switches.drop_requests, RuleKind::drop)},
              {"stallRequests", rules_json(switches.stall_requests, RuleKind::stall)},
              {"writeBlockReason", switches.write_block_reason},
              {"stsLifetimeSeconds", switches.sts_lifetime_seconds},
              {"deviceListMissing", switches.device_list_missing},
              {"phoneChangeRefused", switches.phone_change_refused},
              {"offlineAfterSeconds", switches.offline_after_seconds}};
}

// The first match in list order wins, so a broad rule hides later ones until its times run out.
// Methods are compared without regard to case.
std::optional<RequestRule> take_rule(std::vector<RequestRule>& rules, std::string_view method,
                                     std::string_view path) {
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (upper(it->method) != upper(method) || !path_matches(it->path, path)) continue;
    // Copied before the count goes down, because the erase below destroys the element. The copy's
    // `times` is therefore the count before this request.
    RequestRule rule = *it;
    // A rule with times 2 drops to 1 on the first match and is erased on the second. A rule
    // without times stays until its list is replaced.
    if (it->times && --*it->times == 0) rules.erase(it);
    return rule;
  }
  return std::nullopt;
}

}  // namespace veltrin::dev
