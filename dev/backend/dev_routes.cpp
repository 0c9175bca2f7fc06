// The test control routes under "/__dev/" (listed in backend_standin.cpp).

#include "backend/company_record.h"
#include "backend/standin_impl.h"
#include "captcha/captcha_standin.h"
#include "webhook/webhook_receiver.h"

namespace veltrin::dev {
namespace {

// Reads the whole list before the caller installs any of it; the first bad entry refuses the
// request.
std::expected<std::vector<UploadFault>, ApiRefusal> read_faults(const Json& list) {
  if (!list.is_array()) return std::unexpected(bad_request("faults must be a list"));
  std::vector<UploadFault> faults;
  for (const auto& item : list) {
    auto action = text_member(item, "action");
    auto status = unsigned_member(item, "status");
    const Json* body = member(item, "body");
    const Json* content_type = member(item, "contentType");
    const Json* times = member(item, "times");
    const Json* key = member(item, "key");
    if (!action ||
        (*action != "init" && *action != "part" && *action != "complete" && *action != "abort")) {
      return std::unexpected(bad_request("fault needs an upload action"));
    }
    if (!status || *status < 100 || *status > 599) {
      return std::unexpected(bad_request("fault needs an HTTP status"));
    }
    // These four may be left out, but one of the wrong type is refused rather than replaced by its
    // default. A count of zero is refused too, since such a fault would have no use to spend.
    if ((body && !body->is_string()) || (content_type && !content_type->is_string()) ||
        (times && (!times->is_number_unsigned() || times->get<std::uint64_t>() == 0)) ||
        (key && !key->is_string())) {
      return std::unexpected(bad_request("invalid fault"));
    }
    // An entry with only action "part" and status 503 becomes a fault with an empty body, the type
    // "application/json", a count of 1 and no key.
    faults.push_back({*action, static_cast<int>(*status), body ? body->get<std::string>() : "",
                      content_type ? content_type->get<std::string>() : "application/json",
                      times ? times->get<std::uint64_t>() : 1,
                      key ? std::optional(key->get<std::string>()) : std::nullopt});
  }
  return faults;
}

// A member that must be a text when it is there.
std::expected<std::optional<std::string>, ApiRefusal> optional_text(const Json& body,
                                                                    const std::string& name) {
  // The result has two layers: the outer one fails on a wrong type, the inner one is empty when
  // the member is absent. Callers test the outer layer first and then use value_or or pass the
  // inner one on.
  const Json* value = member(body, name);
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(bad_request(name + " must be a text"));
  return value->get<std::string>();
}

// Collects what the body names and leaves the other fields of the changes unset, so the caller can
// tell "not mentioned" from "set to an empty text". Nothing is stored here.
std::expected<AccountChanges, ApiRefusal> seeded_changes(const Json& body,
                                                         const std::string& stored_company) {
  AccountChanges changes;
  auto nickname = optional_text(body, "nickname");
  auto master = optional_text(body, "masterKey");
  auto wrapped = optional_text(body, "wrappedMasterKey");
  // All three are read before the test, so with several wrong members the answer names the first
  // in the order nickname, masterKey, wrappedMasterKey.
  if (!nickname || !master || !wrapped) {
    return std::unexpected(!nickname ? nickname.error()
                                     : (!master ? master.error() : wrapped.error()));
  }
  changes.nickname = std::move(*nickname);
  changes.master_key = std::move(*master);
  changes.wrapped_master_key = std::move(*wrapped);
  if (const Json* company = member(body, "company")) {
    // Merged over the stored company, so a body that names only "email" keeps the other six keys.
    // The result is the complete record and replaces the stored text as a whole.
    auto merged = merged_company(stored_company, *company);
    if (!merged) return std::unexpected(merged.error());
    changes.company = dump_json(*merged);
  }
  if (const Json* limit = member(body, "storageLimit")) {
    if (!limit->is_number_unsigned()) {
      return std::unexpected(bad_request("storageLimit must be a whole number"));
    }
    changes.storage_limit = limit->get<std::uint64_t>();
  }
  return changes;
}

// Builds one record from a test's item. Only fileName and ossKey are required; the rest have
// defaults, and `now` serves only when createdAt is absent.
std::expected<BackupRecord, ApiRefusal> seeded_backup(const Json& item, Clock::time_point now) {
  auto file_name = text_member(item, "fileName");
  auto oss_key = text_member(item, "ossKey");
  if (!file_name || !oss_key) return std::unexpected(bad_request("items need fileName and ossKey"));
  auto status = optional_text(item, "status");
  auto created_at = optional_text(item, "createdAt");
  if (!status || !created_at) return std::unexpected(!status ? status.error() : created_at.error());
  BackupRecord record;
  record.file_name = *file_name;
  record.oss_key = *oss_key;
  // When unsigned_member yields no number, the size becomes 0 and the part count 1; unlike the
  // texts around them, these two do not refuse the item.
  record.file_size = unsigned_member(item, "fileSize").value_or(0);
  record.parts_total = unsigned_member(item, "partsTotal").value_or(1);
  record.status = status->value_or("completed");
  record.created_at = created_at->value_or(record_time(now));
  auto task_id = optional_text(item, "taskId");
  if (!task_id) return std::unexpected(task_id.error());
  record.task_id = task_id->value_or("");
  // A null retention is the same as none. When there is one, the group must not be empty, while an
  // empty installationId passes.
  if (const Json* retention = member(item, "retention"); retention && !retention->is_null()) {
    auto installation_id = text_member(*retention, "installationId");
    auto group = text_member(*retention, "group");
    if (!installation_id || !group || group->empty()) {
      return std::unexpected(bad_request("retention needs installationId and group"));
    }
    record.retention = RetentionTag{*installation_id, *group};
  }
  // Null and absent differ here. An absent completedAt on a "completed" record takes the creation
  // time; an explicit null leaves the field as the record began, so a test can seed a completed
  // backup without a completion time. A text is taken as it stands, whatever the status.
  const Json* completed_at = member(item, "completedAt");
  if (completed_at && completed_at->is_string()) {
    record.completed_at = completed_at->get<std::string>();
  } else if (completed_at && !completed_at->is_null()) {
    return std::unexpected(bad_request("completedAt must be a text or null"));
  } else if (!completed_at && record.status == "completed") {
    record.completed_at = record.created_at;
  }
  return record;
}

// An update offer as the tests give it: the keys the page reads must have their types when they
// are there; any others are answered as given.
std::expected<void, ApiRefusal> check_offer(const Json& offer) {
  // Null passes, which lets a test put null in place of an earlier offer.
  if (offer.is_null()) return {};
  if (!offer.is_object())
    return std::unexpected(bad_request("the offer must be an object or null"));
  for (const char* name : {"version", "downloadUrl", "notes"}) {
    const Json* value = member(offer, name);
    if (value && !value->is_string()) {
      return std::unexpected(bad_request(std::string(name) + " must be a text"));
    }
  }
  const Json* mandatory = member(offer, "mandatory");
  if (mandatory && !mandatory->is_boolean()) {
    return std::unexpected(bad_request("mandatory must be true or false"));
  }
  return {};
}

}  // namespace

Outcome BackendStandIn::Impl::dev_requests(const httplib::Request&) {
  return recorded.all();
}

Outcome BackendStandIn::Impl::dev_storage_requests(const httplib::Request&) {
  return storage.requests();
}

Outcome BackendStandIn::Impl::dev_storage_faults(const httplib::Request& req) {
  auto faults_json = parse_json(req.body);
  if (!faults_json) return std::unexpected(bad_request(faults_json.error()));
  if (auto set = storage.set_faults(*faults_json); !set) {
    return std::unexpected(bad_request(set.error()));
  }
  return Json(nullptr);
}

Outcome BackendStandIn::Impl::dev_backend_faults(const httplib::Request& req) {
  auto list = parse_json(req.body);
  if (!list) return std::unexpected(bad_request(list.error()));
  auto read = read_faults(*list);
  if (!read) return std::unexpected(read.error());
  // Replaces the earlier faults rather than adding to them, and only after the whole list was
  // read. An empty list therefore clears them, and a refused one leaves them in force.
  faults = std::move(*read);
  return Json(nullptr);
}

Outcome BackendStandIn::Impl::dev_switches(const httplib::Request& req) {
  auto changes = parse_json(req.body);
  if (!changes) return std::unexpected(bad_request(changes.error()));
  if (auto applied = apply_switches(*changes, switches); !applied) {
    return std::unexpected(bad_request(applied.error()));
  }
  // Moves only when the body names stallRequests, even if the value is the same as before. It must
  // come before the wake-up below, so that a woken waiter comparing versions finds the new one.
  if (changes->contains("stallRequests")) ++stall_rules_version;
  // Wakes the waiters after any applied change, not just one to the stall rules; a refused body
  // returns earlier and wakes nobody.
  stall_end.notify_all();
  return switches_json(switches);
}

Outcome BackendStandIn::Impl::dev_get_switches(const httplib::Request&) {
  Json state = switches_json(switches);
  // The number is not a switch, so it is added here and is missing from the answer of
  // dev_switches.
  state["stalled"] = stalled;
  return state;
}

// Works in two passes: the first checks the members and notes target and value, the second sets
// them. A body with "backend" 200 and "storage" -1 is thus refused without touching the backend's
// latency.
Outcome BackendStandIn::Impl::dev_latency(const httplib::Request& req) {
  auto changes = parse_json(req.body);
  if (!changes) return std::unexpected(bad_request(changes.error()));
  if (!changes->is_object()) return std::unexpected(bad_request("latency must be a JSON object"));
  std::vector<std::pair<AnswerLatency*, std::chrono::milliseconds>> wanted;
  for (const auto& [name, value] : changes->items()) {
    AnswerLatency* target = name == "backend"   ? &latency
                            : name == "storage" ? &storage.latency()
                                                : nullptr;
    if (!target) return std::unexpected(bad_request("unknown stand-in " + name));
    // The type is tested first, so negative numbers and fractions never reach the conversion. The
    // range is compared on the unsigned value, before it becomes a millisecond count.
    if (!value.is_number_unsigned() ||
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(AnswerLatency::kMost.count())) {
      return std::unexpected(
          bad_request(name + " must be a whole number of milliseconds up to a day"));
    }
    wanted.emplace_back(target, std::chrono::milliseconds(value.get<std::uint64_t>()));
  }
  for (const auto& [target, ms] : wanted)
    target->set(ms);
  return dev_get_latency(req);
}

Outcome BackendStandIn::Impl::dev_get_latency(const httplib::Request&) {
  const auto state = [](const AnswerLatency& of) {
    return Json{{"ms", of.latency().count()}, {"waiting", of.waiting()}};
  };
  return Json{{"backend", state(latency)}, {"storage", state(storage.latency())}};
}

// Gathers what the store knows of an account into one JSON object for the tests. Of the two keys
// it tells only presence and length; dev_escrow gives their texts. If a store lookup fails the
// whole view fails, so no partial account is answered.
std::expected<Json, ApiRefusal> BackendStandIn::Impl::account_view(const Account& account) {
  auto usage = store->usage(account.id);
  auto devices = store->devices(account.id);
  auto heartbeats = store->heartbeat_count(account.id);
  if (!usage) return std::unexpected(internal(usage.error()));
  if (!devices) return std::unexpected(internal(devices.error()));
  if (!heartbeats) return std::unexpected(internal(heartbeats.error()));
  Json device_list = Json::array();
  for (const auto& device : *devices) {
    device_list.push_back({{"id", device.id},
                           {"installationId", device.installation_id},
                           {"deviceName", device.name ? Json(*device.name) : Json(nullptr)}});
  }
  return Json{{"id", account.id},
              {"phone", account.phone},
              {"previousPhones", account.previous_phones},
              {"nickname", account.nickname},
              {"company", company_record(account.company)},
              {"storageLimit", storage_limit(account)},
              {"storageUsed", usage->used},
              {"hasEscrowedKey", !account.master_key.empty()},
              {"masterKeyLength", account.master_key.size()},
              {"hasWrappedKey", !account.wrapped_master_key.empty()},
              {"wrappedMasterKeyLength", account.wrapped_master_key.size()},
              {"devices", std::move(device_list)},
              {"heartbeats", *heartbeats}};
}

// Seeds the account of a phone and answers with its view. The account is fetched before the
// changes are read, because merging the company needs the stored text; a refused change thus comes
// after user_for_phone but before update_account.
Outcome BackendStandIn::Impl::dev_seed_account(const httplib::Request& req) {
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto phone = text_member(*body, "phone");
  if (!phone || !is_phone(*phone)) return std::unexpected(bad_request("phone must be 11 digits"));
  auto user_id = store->user_for_phone(*phone);
  if (!user_id) return std::unexpected(internal(user_id.error()));
  auto account = store->account(*user_id);
  // The first test is a failed store call, the second a call that worked but found no account
  // under the id just received.
  if (!account || !*account) {
    return std::unexpected(internal(!account ? account.error() : "account vanished"));
  }
  auto changes = seeded_changes(*body, (*account)->company);
  if (!changes) return std::unexpected(changes.error());
  if (auto saved = store->update_account(*user_id, *changes); !saved) {
    return std::unexpected(internal(saved.error()));
  }
  // Reads the account anew, so the answer shows what was stored. With no phone in the query,
  // dev_account takes it from this same body.
  return dev_account(req);
}

// Serves a plain query as well as the end of dev_seed_account: the query's phone wins, then the
// body's. If neither gives one, the lookup runs with an empty text.
Outcome BackendStandIn::Impl::dev_account(const httplib::Request& req) {
  std::string phone = req.get_param_value("phone");
  if (phone.empty()) {
    auto body = parse_json(req.body);
    if (body) phone = text_member(*body, "phone").value_or("");
  }
  auto account = store->account_by_phone(phone);
  if (!account) return std::unexpected(internal(account.error()));
  if (!*account) return std::unexpected(ApiRefusal{404, "no such account"});
  return account_view(**account);
}

Outcome BackendStandIn::Impl::dev_escrow(const httplib::Request& req) {
  auto account = store->account_by_phone(req.get_param_value("phone"));
  if (!account) return std::unexpected(internal(account.error()));
  if (!*account) return std::unexpected(ApiRefusal{404, "no such account"});
  // Null stands for a key that was never stored as well as for one stored as an empty text.
  const auto text_or_null = [](const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
  };
  return Json{{"masterKey", text_or_null((*account)->master_key)},
              {"wrappedMasterKey", text_or_null((*account)->wrapped_master_key)}};
}

Outcome BackendStandIn::Impl::dev_seed_backups(const httplib::Request& req) {
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto phone = text_member(*body, "phone");
  const Json* items = member(*body, "items");
  if (!phone || !is_phone(*phone)) return std::unexpected(bad_request("phone must be 11 digits"));
  if (!items || !items->is_array()) return std::unexpected(bad_request("items must be a list"));
  // The items are read into records before the account is looked up or anything is added, so one
  // bad item refuses the request with nothing stored.
  std::vector<BackupRecord> records;
  for (const auto& item : *items) {
    auto record = seeded_backup(item, Clock::now());
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  auto user_id = store->user_for_phone(*phone);
  if (!user_id) return std::unexpected(internal(user_id.error()));
  // The ids come in the order of the items, so a test can match them by position.
  Json ids = Json::array();
  for (const auto& record : records) {
    auto id = store->add_backup(*user_id, record);
    if (!id) return std::unexpected(internal(id.error()));
    ids.push_back(*id);
  }
  return Json{{"ids", std::move(ids)}};
}

Outcome BackendStandIn::Impl::dev_captcha(const httplib::Request& req) {
  if (!captcha) return std::unexpected(ApiRefusal{404, "no captcha stand-in"});
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  // A body without a mode is looked up as an empty text, so it needs no refusal of its own.
  auto mode = captcha_mode_named(text_member(*body, "mode").value_or(""));
  if (!mode) return std::unexpected(bad_request("mode must be solve, silent or missing"));
  captcha->set_mode(*mode);
  return Json{{"mode", std::string(captcha_mode_name(*mode))}};
}

// Changes the summary, the count or both for one account, then answers with the resulting view.
// Both members are checked before the setting is touched, so a wrong count does not leave a new
// summary behind.
Outcome BackendStandIn::Impl::dev_retention(const httplib::Request& req) {
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto phone = text_member(*body, "phone");
  if (!phone || !is_phone(*phone)) return std::unexpected(bad_request("phone must be 11 digits"));
  const Json* summary = member(*body, "summary");
  const Json* count = member(*body, "retentionCount");
  if (summary && !summary->is_null() && !summary->is_object()) {
    return std::unexpected(bad_request("summary must be an object or null"));
  }
  if (count && (!count->is_number_unsigned() || count->get<std::uint64_t>() == 0)) {
    return std::unexpected(bad_request("retentionCount must be a positive whole number"));
  }
  auto user_id = store->user_for_phone(*phone);
  if (!user_id) return std::unexpected(internal(user_id.error()));
  // Indexing makes a default setting on the account's first call, and the reference lets the lines
  // below change it in place.
  RetentionSetting& setting = retention_settings[*user_id];
  // Three cases: an absent summary leaves the setting alone, null hides it and drops the earlier
  // overrides, and an object shows it with exactly the overrides given, not merged with the old
  // ones.
  if (summary) {
    setting.shown = !summary->is_null();
    setting.overrides = summary->is_null() ? Json::object() : *summary;
  }
  if (count) setting.retention_count = count->get<std::uint64_t>();
  // Built after the changes, since retention_view gets only the user id and has to find the new
  // setting itself.
  auto view = retention_view(*user_id);
  if (!view) return std::unexpected(view.error());
  return Json{{"retention", std::move(*view)}};
}

Outcome BackendStandIn::Impl::dev_update_offer(const httplib::Request& req) {
  auto offer = parse_json(req.body);
  if (!offer) return std::unexpected(bad_request(offer.error()));
  if (auto checked = check_offer(*offer); !checked) return std::unexpected(checked.error());
  // Stored only once checked, so a refused offer leaves the previous one in place.
  update_offer = std::move(*offer);
  return Json{{"offer", update_offer}};
}

Outcome BackendStandIn::Impl::dev_mail(const httplib::Request&) {
  return mails.all();
}

Outcome BackendStandIn::Impl::dev_webhooks(const httplib::Request&) {
  if (!webhooks) return std::unexpected(ApiRefusal{404, "no webhook receiver"});
  return webhooks->requests();
}

// Puts the raw request body under the key, with no JSON around it, and dev_get_object hands such
// bytes back the same way.
Outcome BackendStandIn::Impl::dev_put_object(const httplib::Request& req) {
  const std::string key = req.get_param_value("key");
  if (key.empty()) return std::unexpected(bad_request("key is required"));
  if (auto put = storage.put_object(key, req.body); !put) {
    return std::unexpected(internal(put.error()));
  }
  return Json(nullptr);
}

// Writes the response itself, because an object's bytes are not a JSON outcome; only the refusal
// goes through reply.
void BackendStandIn::Impl::dev_get_object(const httplib::Request& req, httplib::Response& res) {
  auto bytes = storage.object(req.get_param_value("key"));
  if (!bytes) return reply(res, std::unexpected(ApiRefusal{404, "no such object"}));
  res.set_content(*bytes, "application/octet-stream");
}

// Puts the expiry of the issued credentials one second into the past, so tests need not wait for
// it. The loop changes the entries in `issued` and passes them to the storage again, which has to
// learn the new time as well.
Outcome BackendStandIn::Impl::dev_expire_sts(const httplib::Request&) {
  const auto past = Clock::now() - std::chrono::seconds(1);
  for (auto& credentials : issued) {
    credentials.expires = past;
    storage.add_credentials(credentials);
  }
  // Counts all issued credentials, including those that had expired before the call.
  return Json{{"expired", issued.size()}};
}

Outcome BackendStandIn::Impl::dev_sms(const httplib::Request& req) {
  const std::string phone = req.get_param_value("phone");
  // Looked up with find, so asking for an unknown phone adds no entry. The code is not removed and
  // can be read again.
  auto found = last_codes.find(phone);
  if (found == last_codes.end()) return std::unexpected(ApiRefusal{404, "no code sent"});
  return Json{{"phone", phone}, {"code", found->second}};
}

}  // namespace veltrin::dev
