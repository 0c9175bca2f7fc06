// The account's backup records and their retention summary.

#include <algorithm>
#include <charconv>

#include "backend/retention_summary.h"
#include "backend/standin_impl.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::backend"};

constexpr std::uint64_t kDefaultLimit = 20;
constexpr std::uint64_t kMaxLimit = 100;
constexpr const char* kNoSuchBackup = "备份记录不存在";

// A positive decimal query value, else the default.
std::uint64_t positive_param(const httplib::Request& req, const char* name,
                             std::uint64_t fallback) {
  const std::string text = req.get_param_value(name);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12abc" yields 12 and only the end
  // check rejects it; a number too large for 64 bits sets the error. Refusing zero matters to
  // backup_list, which computes page - 1 and divides by the limit.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
    return fallback;
  }
  return value;
}

Json backup_json(const BackupRecord& record) {
  // completedAt is present in every item, as null until there is a completion time. The record's
  // task id and retention tag are left out.
  return Json{{"id", record.id},
              {"fileName", record.file_name},
              {"ossKey", record.oss_key},
              {"fileSize", record.file_size},
              {"partsTotal", record.parts_total},
              {"status", record.status},
              {"completedAt", record.completed_at ? Json(*record.completed_at) : Json(nullptr)},
              {"createdAt", record.created_at}};
}

}  // namespace

Outcome BackendStandIn::Impl::backup_list(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  const std::uint64_t page = positive_param(req, "page", 1);
  // The result lies between 1 and 100: a limit of 500 becomes 100, and a limit of 0 falls back to
  // 20.
  const std::uint64_t limit = std::min(positive_param(req, "limit", kDefaultLimit), kMaxLimit);
  // Page 3 with limit 20 gives offset 40. A product that would overflow becomes the largest offset
  // instead of wrapping round to an early page.
  const std::uint64_t offset = page - 1 > UINT64_MAX / limit ? UINT64_MAX : (page - 1) * limit;
  auto records = store->backups(session->claims.user_id, offset, limit);
  auto total = store->backup_count(session->claims.user_id);
  if (!records || !total) {
    return std::unexpected(internal(!records ? records.error() : total.error()));
  }
  // A failure here refuses the whole list, while a hidden summary is only a null beside the items.
  auto retention = retention_view(session->claims.user_id);
  if (!retention) return std::unexpected(retention.error());
  Json items = Json::array();
  for (const auto& record : *records)
    items.push_back(backup_json(record));
  return Json{{"items", std::move(items)}, {"total", *total}, {"retention", *retention}};
}

std::expected<Json, ApiRefusal> BackendStandIn::Impl::retention_view(const std::string& user_id) {
  const auto found = retention_settings.find(user_id);
  // A user without an entry gets a default-constructed setting. When the setting is not shown, the
  // function returns before any store read.
  const RetentionSetting setting =
      found == retention_settings.end() ? RetentionSetting{} : found->second;
  if (!setting.shown) return Json(nullptr);
  auto counts = store->completed_by_source(user_id);
  auto devices = store->devices(user_id);
  auto beats = store->latest_heartbeats(user_id);
  if (!counts || !devices || !beats) {
    return std::unexpected(
        internal(!counts ? counts.error() : (!devices ? devices.error() : beats.error())));
  }
  std::vector<RetentionClient> clients;
  for (const auto& device : *devices) {
    auto beat = std::ranges::find(*beats, device.id, &HeartbeatReport::device_id);
    // Untagged backups are counted under an empty group, so they must not make a device count as a
    // backup client.
    const bool tagged = std::ranges::any_of(*counts, [&](const SourceCount& source) {
      return !source.group.empty() && source.installation_id == device.installation_id;
    });
    // A device is listed once it has sent a heartbeat or has a completed tagged backup from its
    // installation; one with neither is left out of the summary.
    if (beat == beats->end() && !tagged) continue;
    // Without a heartbeat the reported count stays empty, which keeps "nothing reported" apart
    // from a count of zero.
    clients.push_back(
        {device.installation_id, device.name.value_or(kDefaultDeviceName),
         beat == beats->end() ? std::nullopt : reported_retention_count(beat->report)});
  }
  return retention_summary(*counts, clients, setting);
}

// An item with a retention tag comes from a backup client, and must be signed by the device the
// tag names.
Outcome BackendStandIn::Impl::backup_register(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  // Checked before anything is stored, so a bad tag or signature refuses the registration as a
  // whole instead of saving the backup untagged.
  auto retention = registered_retention(req, *session, *body);
  if (!retention) return std::unexpected(retention.error());
  auto owner = text_member(*body, "ownerUserId");
  // The owner is optional and only compared; the record is stored under the session's user,
  // whatever the body says.
  if (owner && !owner->empty() && *owner != session->claims.user_id) {
    return std::unexpected(ApiRefusal{403, "备份记录属于其他账号"});
  }
  auto file_name = text_member(*body, "fileName");
  auto oss_key = text_member(*body, "ossKey");
  if (!file_name || file_name->empty() || !oss_key || oss_key->empty()) {
    return std::unexpected(bad_request("备份记录缺少文件名或对象键"));
  }
  const Json* complete = member(*body, "complete");
  BackupRecord record;
  record.file_name = *file_name;
  record.oss_key = *oss_key;
  record.file_size = unsigned_member(*body, "fileSize").value_or(0);
  record.parts_total = unsigned_member(*body, "partsTotal").value_or(0);
  // Only an explicit false gives "partial", which backup_complete refuses; a body without the
  // member is registered as "pending".
  record.status = complete && *complete == false ? "partial" : "pending";
  record.created_at = record_time(Clock::now());
  // The page sends the backup task's id in this field.
  record.task_id = text_member(*body, "checksumSha256").value_or("");
  record.retention = std::move(*retention);
  auto id = store->register_backup(session->claims.user_id, record, dump_json(*body));
  // The result has two layers: an outer error is a store failure, while an empty inner value is
  // the key conflict answered with 409.
  if (!id) return std::unexpected(internal(id.error()));
  if (!*id) return std::unexpected(ApiRefusal{409, "该对象键已登记为另一个备份任务"});
  kLog.info("backup registered", {{"backupId", **id}, {"status", record.status}});
  return Json{{"backupId", **id}};
}

std::expected<std::optional<RetentionTag>, ApiRefusal> BackendStandIn::Impl::registered_retention(
    const httplib::Request& req, const Session& session, const Json& body) {
  const Json* retention = member(body, "retention");
  // A missing or falsy tag means an ordinary backup, so the client signature is not looked at.
  if (!truthy(retention)) return std::nullopt;
  auto client = check_backup_client(req, session);
  if (!client) return std::unexpected(client.error());
  auto installation_id = text_member(*retention, "installationId");
  auto group = text_member(*retention, "group");
  // An empty group is refused because the store's counts use empty texts for untagged backups, and
  // the two could not be told apart.
  if (!installation_id || !group || group->empty()) {
    return std::unexpected(bad_request("保留标记格式错误"));
  }
  // A valid signature alone is not enough: without this comparison, one device could file backups
  // under another installation and alter its retention counts.
  if (*installation_id != client->installation_id) {
    return std::unexpected(ApiRefusal{403, "保留标记与签名设备不符"});
  }
  return RetentionTag{*installation_id, *group};
}

Outcome BackendStandIn::Impl::backup_complete(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto backup_id = text_member(*body, "backupId");
  if (!backup_id) return std::unexpected(bad_request("缺少备份编号"));
  auto found = store->backup(session->claims.user_id, *backup_id);
  if (!found) return std::unexpected(internal(found.error()));
  // The lookup is limited to the session's account, so another account's backup gets the same 404
  // as an unknown id.
  if (!*found) return std::unexpected(ApiRefusal{404, kNoSuchBackup});
  // Its data is not all there.
  if ((*found)->status == "partial") {
    return std::unexpected(ApiRefusal{409, "部分完成的备份不能标记为完成"});
  }
  auto done =
      store->complete_backup(session->claims.user_id, *backup_id, record_time(Clock::now()));
  if (!done) return std::unexpected(internal(done.error()));
  // The store looks for the record again when completing it, so its absence is handled here as
  // well as after the first lookup.
  if (!*done) return std::unexpected(ApiRefusal{404, kNoSuchBackup});
  return Json(nullptr);
}

// The second factor comes first: a stale token says nothing about which records exist.
Outcome BackendStandIn::Impl::backup_delete(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  // Refers into session, which must stay alive until the handler returns.
  const std::string& user_id = session->claims.user_id;
  if (auto challenged = check_challenge(req, user_id); !challenged) {
    return std::unexpected(challenged.error());
  }
  // Element 0 is the whole matched path; the id is the route pattern's first captured group.
  const std::string backup_id = req.matches.size() > 1 ? req.matches[1].str() : "";
  auto deleted = store->delete_backup(user_id, backup_id);
  if (!deleted) return std::unexpected(internal(deleted.error()));
  if (!*deleted) return std::unexpected(ApiRefusal{404, kNoSuchBackup});
  kLog.info("backup deleted", {{"backupId", backup_id}});
  return Json(nullptr);
}

}  // namespace veltrin::dev
