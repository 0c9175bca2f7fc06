// The account's backup records and the devices' heartbeats.

#include <charconv>

#include "backend/standin_impl.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::backend"};

constexpr std::uint64_t kDefaultLimit = 20;
constexpr std::uint64_t kMaxLimit = 100;
constexpr std::size_t kMaxDeviceName = 128;

// A positive decimal query value, else the default.
std::uint64_t positive_param(const httplib::Request& req, const char* name,
                             std::uint64_t fallback) {
  const std::string text = req.get_param_value(name);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
    return fallback;
  }
  return value;
}

// The first `count` characters of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) return text.substr(0, i);
  }
  return text;
}

Json backup_json(const BackupRecord& record) {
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
  const std::uint64_t limit = std::min(positive_param(req, "limit", kDefaultLimit), kMaxLimit);
  const std::uint64_t offset = page - 1 > UINT64_MAX / limit ? UINT64_MAX : (page - 1) * limit;
  auto records = store->backups(session->claims.user_id, offset, limit);
  auto total = store->backup_count(session->claims.user_id);
  if (!records || !total) {
    return std::unexpected(internal(!records ? records.error() : total.error()));
  }
  Json items = Json::array();
  for (const auto& record : *records)
    items.push_back(backup_json(record));
  return Json{{"items", std::move(items)}, {"total", *total}, {"retention", nullptr}};
}

// An item with a retention tag comes from a backup client, and must be signed by one.
Outcome BackendStandIn::Impl::backup_register(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  if (truthy(member(*body, "retention"))) {
    if (auto client = check_backup_client(req, *session); !client) {
      return std::unexpected(client.error());
    }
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
  record.status = complete && *complete == false ? "partial" : "pending";
  record.created_at = record_time(Clock::now());
  auto id = store->register_backup(session->claims.user_id, record, dump_json(*body));
  if (!id) return std::unexpected(internal(id.error()));
  kLog.info("backup registered", {{"backupId", *id}});
  return Json{{"backupId", *id}};
}

Outcome BackendStandIn::Impl::backup_complete(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto backup_id = text_member(*body, "backupId");
  if (!backup_id) return std::unexpected(bad_request("缺少备份编号"));
  auto done =
      store->complete_backup(session->claims.user_id, *backup_id, record_time(Clock::now()));
  if (!done) return std::unexpected(internal(done.error()));
  if (!*done) return std::unexpected(ApiRefusal{404, "备份记录不存在"});
  return Json(nullptr);
}

Outcome BackendStandIn::Impl::heartbeat(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto device = check_backup_client(req, *session);
  if (!device) return std::unexpected(device.error());
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  if (auto name = text_member(*body, "deviceName"); name && !name->empty()) {
    if (auto named = store->set_device_name(device->id, first_characters(*name, kMaxDeviceName));
        !named) {
      return std::unexpected(internal(named.error()));
    }
  }
  if (auto kept = store->add_heartbeat(session->claims.user_id, device->id, req.body,
                                       record_time(Clock::now()));
      !kept) {
    return std::unexpected(internal(kept.error()));
  }
  return Json(nullptr);
}

}  // namespace veltrin::dev
