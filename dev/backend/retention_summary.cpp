/*
 * Works out what a cleanup would find, from completed-backup counts per source and the devices
 * known to back up. The devices are entered first, then each tagged source is added to its
 * installation's entry, and last the entries are summed for the account and written out as JSON.
 * The limit is applied source by source, so the order of the sources does not change the totals.
 * Reading a limit out of a heartbeat report is a separate step, whose result reaches the summary
 * through the client records.
 */
#include "backend/retention_summary.h"

#include <algorithm>
#include <map>

namespace veltrin::dev {
namespace {

constexpr const char* kUnknownDevice = "未知设备";
constexpr std::uint64_t kMaxRetentionCount = 100;

struct ClientCounts {
  std::string device_name;
  std::uint64_t retention_count = 0;
  std::uint64_t managed = 0;
  std::uint64_t excess = 0;
};

Json client_json(const std::string& installation_id, const ClientCounts& counts) {
  return Json{{"installationId", installation_id},
              {"deviceName", counts.device_name},
              {"managedCompleted", counts.managed},
              {"retentionCount", counts.retention_count},
              {"excessCompleted", counts.excess},
              {"pending", false},
              {"error", nullptr}};
}

}  // namespace

std::optional<std::uint64_t> reported_retention_count(const std::string& report) {
  auto parsed = parse_json(report);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // value() throws on anything but an object, hence the test before it. A missing member yields
  // null, which the next test turns away.
  const Json& settings = parsed->value("settings", Json());
  if (!settings.is_object()) return std::nullopt;
  const Json& count = settings.value("retentionCount", Json());
  // Holds for non-negative whole numbers as parsed: -1, 10.0 and "10" all count as naming no
  // limit.
  if (!count.is_number_unsigned()) return std::nullopt;
  const auto value = count.get<std::uint64_t>();
  if (value == 0 || value > kMaxRetentionCount) return std::nullopt;
  return value;
}

Json retention_summary(const std::vector<SourceCount>& counts,
                       const std::vector<RetentionClient>& clients,
                       const RetentionSetting& setting) {
  std::map<std::string, ClientCounts> by_installation;
  // Entering every client first lists a device with zeros even when it has no backups yet.
  for (const auto& client : clients) {
    by_installation[client.installation_id] = {
        client.device_name, client.retention_count.value_or(setting.retention_count), 0, 0};
  }
  std::uint64_t legacy = 0;
  for (const auto& source : counts) {
    // Untagged backups count only for the account and create no client entry.
    if (source.group.empty()) {
      legacy += source.completed;
      continue;
    }
    // An installation known only from its backups gets a placeholder name and the account's limit.
    // `fresh` is true just for its first source, so later ones add to the entry instead of
    // resetting it.
    auto [entry, fresh] = by_installation.try_emplace(source.installation_id);
    if (fresh) entry->second = {kUnknownDevice, setting.retention_count, 0, 0};
    ClientCounts& client = entry->second;
    client.managed += source.completed;
    // The numbers are unsigned, and min keeps the difference from wrapping below zero. With a
    // limit of 10, sources of 12 and 3 give 2 + 0, where limiting their sum would give 5.
    client.excess += source.completed - std::min(source.completed, client.retention_count);
  }
  Json list = Json::array();
  std::uint64_t managed = 0;
  std::uint64_t excess = 0;
  for (const auto& [installation_id, client] : by_installation) {
    managed += client.managed;
    excess += client.excess;
    list.push_back(client_json(installation_id, client));
  }
  Json summary = {{"enabled", true},
                  {"pending", false},
                  {"error", nullptr},
                  {"pausedReason", nullptr},
                  {"managedCompleted", managed},
                  {"excessCompleted", excess},
                  {"legacyCompleted", legacy},
                  {"lastRunAt", nullptr},
                  {"clients", std::move(list)}};
  // Applied last, so an override can replace any member, `clients` included; the other members are
  // not worked out again.
  for (const auto& [name, value] : setting.overrides.items())
    summary[name] = value;
  return summary;
}

}  // namespace veltrin::dev
