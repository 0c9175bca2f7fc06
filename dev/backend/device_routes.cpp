// The account's devices: heartbeats, the device list with the installations that report, and
// revocation under the second factor.

#include "backend/client_health.h"
#include "backend/standin_impl.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::backend"};

// Counted in characters, not bytes: a name of 128 three-byte characters, 384 bytes in all, is kept
// whole.
constexpr std::size_t kMaxDeviceName = 128;
constexpr const char* kNoSuchDevice = "设备不存在";

// The first `count` characters of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte begins a character. With
    // `count` 1, the bytes C3 A9 31 are cut at index 2, before the second character begins and not
    // inside the first. A text of exactly `count` characters never meets the cut and comes back
    // whole.
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) return text.substr(0, i);
  }
  return text;
}

// A device without a stored name gets no deviceName member here, while client_json fills in a
// default name.
Json device_json(const DeviceRecord& device) {
  Json record = {
      {"id", device.id}, {"installationId", device.installation_id}, {"status", device.status}};
  if (device.name) record["deviceName"] = *device.name;
  return record;
}

Json client_json(const DeviceRecord& device, const HeartbeatReport& beat,
                 std::chrono::seconds offline_after) {
  // A report that does not parse is read as an empty object, so one bad report costs its device
  // the details and not the whole list its answer.
  auto parsed = parse_json(beat.report);
  const Json report = parsed ? *parsed : Json::object();
  // The age runs from the time of receipt, not from a time named in the report. floor rounds
  // downwards: 90.9 s gives 90, and -0.2 s, after the clock was set back, gives -1.
  const auto age = std::chrono::floor<std::chrono::seconds>(Clock::now() - beat.received);
  ClientHealth judged = judge_client(report, age, offline_after);
  // The name in the report wins if it is not empty, then the stored one, then the default.
  auto name = text_member(report, "deviceName");
  return Json{{"deviceId", device.id},
              {"deviceName", name && !name->empty() ? first_characters(*name, kMaxDeviceName)
                                                    : device.name.value_or(kDefaultDeviceName)},
              {"installationId", device.installation_id},
              {"health", judged.health},
              {"clientVersion", text_member(report, "clientVersion").value_or("unknown")},
              {"heartbeatAt", beat.received_at},
              {"issues", judged.issues}};
}

}  // namespace

// The report speaks for the installation that signed it, and names no other.
Outcome BackendStandIn::Impl::heartbeat(const httplib::Request& req) {
  // Session, signing device and body are all checked before the first write, so a refused
  // heartbeat changes nothing in the store.
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto device = check_backup_client(req, *session);
  if (!device) return std::unexpected(device.error());
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto installation_id = text_member(*body, "installationId");
  auto public_key = text_member(*body, "devicePublicKey");
  // Both members are optional: one that is absent is not compared, and one that is present must
  // equal the signing device's own.
  if ((installation_id && *installation_id != device->installation_id) ||
      (public_key && *public_key != device->public_key)) {
    return std::unexpected(ApiRefusal{403, "心跳与签名设备不符"});
  }
  // A missing or empty name leaves the stored one alone, so a report cannot blank it.
  if (auto name = text_member(*body, "deviceName"); name && !name->empty()) {
    if (auto named = store->set_device_name(device->id, first_characters(*name, kMaxDeviceName));
        !named) {
      return std::unexpected(internal(named.error()));
    }
  }
  // The body is stored as it was received, with the name at full length, which is why client_json
  // has to shorten it again.
  if (auto kept = store->add_heartbeat(session->claims.user_id, device->id, req.body,
                                       record_time(Clock::now()));
      !kept) {
    return std::unexpected(internal(kept.error()));
  }
  return Json(nullptr);
}

Outcome BackendStandIn::Impl::device_list(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  // Tested after the session, so a bad token gets its own refusal even with this switch on.
  if (switches.device_list_missing) return std::unexpected(ApiRefusal{404, "Not Found"});
  auto devices = store->devices(session->claims.user_id);
  auto beats = store->latest_heartbeats(session->claims.user_id);
  if (!devices || !beats) {
    return std::unexpected(internal(!devices ? devices.error() : beats.error()));
  }
  const std::chrono::seconds offline_after(switches.offline_after_seconds);
  Json device_list = Json::array();
  Json clients = Json::array();
  for (const auto& device : *devices) {
    device_list.push_back(device_json(device));
    // A device without a heartbeat stays in `devices` but is left out of `clients`.
    auto beat = std::ranges::find(*beats, device.id, &HeartbeatReport::device_id);
    if (beat != beats->end()) clients.push_back(client_json(device, *beat, offline_after));
  }
  return Json{{"devices", std::move(device_list)}, {"clients", std::move(clients)}};
}

// The second factor comes first: a stale token says nothing about which devices exist. The
// session's own device is never revoked: that would lock the user out of the computer in front
// of them.
Outcome BackendStandIn::Impl::device_revoke(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  const std::string& user_id = session->claims.user_id;
  if (auto challenged = check_challenge(req, user_id); !challenged) {
    return std::unexpected(challenged.error());
  }
  // matches[0] is the whole matched path and matches[1] the first group of the route's pattern. A
  // route without a group leaves the id empty.
  const std::string device_id = req.matches.size() > 1 ? req.matches[1].str() : "";
  // A session's device_id may be empty too. Without the first test, an empty id in the path would
  // equal it and be answered as the current device.
  if (!device_id.empty() && device_id == session->claims.device_id) {
    return std::unexpected(bad_request("不能停用当前设备"));
  }
  auto revoked = store->revoke_device(user_id, device_id);
  if (!revoked) return std::unexpected(internal(revoked.error()));
  // False from the store gets this one answer, whatever the reason that nothing was revoked.
  if (!*revoked) return std::unexpected(ApiRefusal{404, kNoSuchDevice});
  kLog.info("device revoked", {{"userId", user_id}, {"deviceId", device_id}});
  return Json(nullptr);
}

}  // namespace veltrin::dev
