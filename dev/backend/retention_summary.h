#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend_store.h"
#include "util/json.h"

namespace veltrin::dev {

// How a test has set an account's retention summary.
struct RetentionSetting {
  bool shown = true;                   // false: the list answers `retention` null
  std::uint64_t retention_count = 10;  // a device's count until its heartbeat names one
  Json overrides = Json::object();     // summary members that replace the worked-out ones
};

// A device of the account that backs up: it sent a heartbeat or tagged a backup.
struct RetentionClient {
  std::string installation_id;
  std::string device_name;
  std::optional<std::uint64_t> retention_count;  // from its newest heartbeat
};

// The retention count a heartbeat report names, when it names a usable one.
std::optional<std::uint64_t> reported_retention_count(const std::string& report);

// The summary the backup list carries: per device and for the account, the completed backups
// under retention, those beyond each source's count, and the untagged ones, which retention
// never removes. Nothing is removed here: the counts say what a cleanup would do.
Json retention_summary(const std::vector<SourceCount>& counts,
                       const std::vector<RetentionClient>& clients,
                       const RetentionSetting& setting);

}  // namespace veltrin::dev
