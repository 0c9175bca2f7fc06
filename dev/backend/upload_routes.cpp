// Storage credentials and the upload authorisation endpoint of the native side.

#include <algorithm>
#include <climits>

#include "backend/standin_impl.h"
#include "common/name_pattern.h"
#include "util/encoding.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::backend"};

constexpr auto kPartUrlLifetime = std::chrono::hours(1);
constexpr std::uint64_t kMaxPartNumber = 10000;

// Checks the form of each item only. The order is kept as sent, and an empty list or a repeated
// part number passes on to the storage's complete_multipart.
std::expected<std::vector<PartRef>, ApiRefusal> parts_member(const Json& body) {
  const Json* parts = member(body, "parts");
  if (!parts || !parts->is_array()) return std::unexpected(bad_request("missing parts list"));
  std::vector<PartRef> refs;
  for (const auto& part : *parts) {
    auto etag = text_member(part, "etag");
    auto number = unsigned_member(part, "partNumber");
    // The upper bound must come before the cast below, which would turn 4294967296 into part 0.
    if (!etag || !number || *number > UINT32_MAX) {
      return std::unexpected(bad_request("invalid part in the list"));
    }
    refs.push_back({static_cast<std::uint32_t>(*number), *etag});
  }
  return refs;
}

}  // namespace

// Credentials are issued even to an account that may not upload: the block shows only in canWrite
// and writeBlockReason. Only a failure to work out the reason, or a missing account, refuses the
// request.
Outcome BackendStandIn::Impl::sts(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto blocked = write_block_reason(session->claims.user_id);
  if (!blocked) return std::unexpected(blocked.error());
  // A lifetime set by a test wins over the configured one; 0 means none is set.
  const auto lifetime = switches.sts_lifetime_seconds > 0
                            ? std::chrono::seconds(switches.sts_lifetime_seconds)
                            : config.sts_lifetime;
  TemporaryCredentials credentials{"STS." + random_hex(12), random_hex(20), random_hex(48),
                                   Clock::now() + lifetime};
  // The storage has the credentials before the answer leaves, so the client cannot use them too
  // early.
  storage.add_credentials(credentials);
  issued.push_back(credentials);
  return Json{{"accessKeyId", credentials.access_key_id},
              {"accessKeySecret", credentials.access_key_secret},
              {"securityToken", credentials.security_token},
              {"expiration", iso_time(credentials.expires)},
              {"bucket", config.bucket},
              {"region", config.region},
              {"prefix", "users/" + session->claims.user_id + "/"},
              {"canWrite", blocked->empty()},
              {"writeBlockReason", *blocked},
              {"uploadProtocol", "multipart-quota-v1"}};
}

// A test's reason first; otherwise an account whose completed uploads fill its space. Open
// reservations do not count: they belong to uploads that a renewal must be able to resume.
std::expected<std::string, ApiRefusal> BackendStandIn::Impl::write_block_reason(
    const std::string& user_id) {
  // Returns before the store is read, so a test's reason holds whatever the account's usage is.
  if (!switches.write_block_reason.empty()) return switches.write_block_reason;
  auto usage = store->usage(user_id);
  auto account = store->account(user_id);
  if (!usage || !account) {
    return std::unexpected(internal(!usage ? usage.error() : account.error()));
  }
  if (!*account) return std::unexpected(ApiRefusal{401, "用户不存在"});
  // Space filled exactly counts as full: 100 bytes used of a limit of 100 blocks, 99 does not. An
  // upload larger than the space left is not caught here but by init_upload's quota check.
  const bool full = usage->used >= storage_limit(**account);
  return full ? std::string("storage_full") : std::string();
}

// Writes the response itself instead of returning an Outcome, because a fault's status, body and
// content type go out just as the test gave them.
void BackendStandIn::Impl::upload(const httplib::Request& req, httplib::Response& res) {
  auto session = authorise(req);
  if (!session) return reply(res, std::unexpected(session.error()));
  auto body = json_body(req);
  if (!body) return reply(res, std::unexpected(body.error()));
  auto action = text_member(*body, "action");
  if (!action) return reply(res, std::unexpected(bad_request("missing action")));
  // Comes after the session, body and action checks, so a request refused by those uses up no
  // fault. It comes before run_action, so a faulted action changes neither the store nor the
  // storage.
  if (auto fault = take_fault(*action, *body)) {
    res.status = fault->status;
    res.set_content(fault->body, fault->content_type);
    return;
  }
  reply(res, run_action(*action, *body, session->claims.user_id));
}

// Takes the first fault in list order that fits. One with a key needs a request whose key matches
// it, so a body without a key meets only faults that name none.
std::optional<UploadFault> BackendStandIn::Impl::take_fault(const std::string& action,
                                                            const Json& body) {
  const auto key = text_member(body, "key");
  auto found = std::ranges::find_if(faults, [&](const UploadFault& fault) {
    return fault.action == action && (!fault.key || (key && matches_name(*fault.key, *key)));
  });
  if (found == faults.end()) return std::nullopt;
  // Copied first, since the erase below destroys the element when its last time is used: a fault
  // with times 1 answers once and is gone.
  UploadFault fault = *found;
  if (--found->times == 0) faults.erase(found);
  return fault;
}

Outcome BackendStandIn::Impl::run_action(const std::string& action, const Json& body,
                                         const std::string& user_id) {
  if (action == "init") return init_upload(body, user_id);
  if (action == "part") return authorise_part(body, user_id);
  if (action == "complete") return complete_upload(body, user_id);
  if (action == "abort") return abort_upload(body, user_id);
  return std::unexpected(bad_request("unknown action"));
}

// Opens the upload in the storage with the lock released, so the quota check and the stored
// reservation do not happen in one locked step. opening_bytes bridges the gap: it holds the bytes
// of uploads that have passed the check but have no record yet.
Outcome BackendStandIn::Impl::init_upload(const Json& body, const std::string& user_id) {
  auto key = text_member(body, "key");
  auto max_bytes = unsigned_member(body, "maxBytes");
  if (!key || key->empty() || !max_bytes) return std::unexpected(bad_request("invalid init"));
  auto usage = store->usage(user_id);
  if (!usage) return std::unexpected(internal(usage.error()));
  auto account = store->account(user_id);
  if (!account) return std::unexpected(internal(account.error()));
  if (!*account) return std::unexpected(ApiRefusal{401, "用户不存在"});
  // The store counts in signed 64-bit numbers.
  const std::uint64_t quota = std::min<std::uint64_t>(storage_limit(**account), INT64_MAX);
  std::uint64_t& opening = opening_bytes[user_id];
  // Everything that already claims space: completed uploads, recorded open ones, and those still
  // opening.
  const std::uint64_t taken = usage->used + usage->reserved + opening;
  // The first test keeps the subtraction from wrapping. With a quota of 100 and 90 taken, 10 more
  // bytes pass and 11 are refused; with 120 taken, 100 - 120 would wrap to a huge number and let
  // nearly anything through.
  if (taken > quota || *max_bytes > quota - taken) {
    return std::unexpected(ApiRefusal{403, "storage quota exceeded"});
  }
  // Added before the lock is released. Otherwise two requests of one account could both pass the
  // check against the same free space while the storage works.
  opening += *max_bytes;
  auto upload_id = unlocked([&] { return storage.initiate_multipart(*key); });
  if (auto left = opening_bytes.find(user_id); (left->second -= *max_bytes) == 0) {
    opening_bytes.erase(left);
  }
  if (!upload_id) return std::unexpected(internal("initiate: " + upload_id.error()));
  // The lock has been held again since the storage call ended, so no other request runs between
  // the bytes leaving opening_bytes and the record entering the store.
  if (auto added = store->add_upload({*upload_id, user_id, *key, *max_bytes}); !added) {
    return std::unexpected(internal(added.error()));
  }
  kLog.info("upload opened", {{"key", *key}, {"uploadId", *upload_id}, {"maxBytes", *max_bytes}});
  return Json{{"uploadId", *upload_id}};
}

// The common first step of part, complete and abort: finds the record and checks that both the
// account and the key fit it. It must run inside a locked handler, as it waits on held_lock. That
// wait can release the lock, so callers should read shared state after this call, not before. The
// returned record is the caller's own copy, which complete_upload goes on using while the lock is
// released.
std::expected<UploadRecord, ApiRefusal> BackendStandIn::Impl::owned_upload(
    const Json& body, const std::string& user_id) {
  auto key = text_member(body, "key");
  auto upload_id = text_member(body, "uploadId");
  if (!key || !upload_id) return std::unexpected(bad_request("key and uploadId are required"));
  // What a completion under way leaves is what this request must see.
  upload_finished.wait(*held_lock, [&] { return !finishing_uploads.contains(*upload_id); });
  auto found = store->upload(*upload_id);
  if (!found) return std::unexpected(internal(found.error()));
  if (!*found) return std::unexpected(ApiRefusal{404, "unknown upload"});
  if ((*found)->user_id != user_id) {
    return std::unexpected(ApiRefusal{403, "upload belongs to another account"});
  }
  if ((*found)->key != *key) return std::unexpected(bad_request("key does not match the upload"));
  return std::move(**found);
}

// Changes nothing in the store, so a client can ask for the same part again, for instance after
// its URL has expired.
Outcome BackendStandIn::Impl::authorise_part(const Json& body, const std::string& user_id) {
  auto upload = owned_upload(body, user_id);
  if (!upload) return std::unexpected(upload.error());
  if (upload->state != UploadState::open) {
    return std::unexpected(ApiRefusal{409, "upload already finished"});
  }
  auto number = unsigned_member(body, "partNumber");
  auto md5 = text_member(body, "md5");
  if (!number || *number < 1 || *number > kMaxPartNumber || !md5 ||
      !unsigned_member(body, "bytes")) {
    return std::unexpected(bad_request("invalid part"));
  }
  auto digest = base64_decode(*md5);
  // An MD5 digest is 16 bytes. The decoded form serves only this check; the signing below takes
  // the base64 text as sent.
  if (!digest || digest->size() != 16) return std::unexpected(bad_request("invalid md5"));
  const auto presigned = storage.presign_part(
      upload->key, upload->upload_id, static_cast<std::uint32_t>(*number), *md5, kPartUrlLifetime);
  // Starts as an object so that a part without headers answers {} rather than null.
  Json headers = Json::object();
  for (const auto& [name, value] : presigned.headers)
    headers[name] = value;
  return Json{{"url", presigned.url}, {"headers", std::move(headers)}};
}

// The storage joins the parts with the lock released, and the upload's id in finishing_uploads
// keeps its other requests waiting in owned_upload meanwhile. A repeated completion that arrives
// during the work thus waits, finds the record completed and answers success without a second
// join.
Outcome BackendStandIn::Impl::complete_upload(const Json& body, const std::string& user_id) {
  auto upload = owned_upload(body, user_id);
  if (!upload) return std::unexpected(upload.error());
  // The client repeats a completion whose answer it did not get.
  if (upload->state == UploadState::completed) return Json(nullptr);
  if (upload->state == UploadState::aborted) {
    return std::unexpected(ApiRefusal{409, "upload was aborted"});
  }
  // Read only after the state checks, so a repeat for a completed upload succeeds whatever its
  // parts list holds.
  auto parts = parts_member(body);
  if (!parts) return std::unexpected(parts.error());
  // Marked before the lock is released, or an abort or part request could slip in and still find
  // the upload open.
  finishing_uploads.insert(upload->upload_id);
  auto done =
      unlocked([&] { return storage.complete_multipart(upload->key, upload->upload_id, *parts); });
  // Removed before the result is checked, so that a failed completion does not leave later
  // requests for this upload waiting for good.
  finishing_uploads.erase(upload->upload_id);
  // The waiters need the lock to go on, and this handler keeps it until it returns. They therefore
  // see the state that finish_upload writes below, although they are woken before it.
  upload_finished.notify_all();
  // The record is still open here, so the client may send the completion again or abort.
  if (!done) return std::unexpected(bad_request("complete: " + done.error()));
  if (auto finished = store->finish_upload(upload->upload_id, UploadState::completed); !finished) {
    return std::unexpected(internal(finished.error()));
  }
  kLog.info("upload completed", {{"key", upload->key}, {"uploadId", upload->upload_id}});
  return Json(nullptr);
}

// Unlike a completion, this keeps the lock through the storage call, so the state checked here
// cannot change before it is recorded and no entry in finishing_uploads is needed. Repeating an
// abort succeeds.
Outcome BackendStandIn::Impl::abort_upload(const Json& body, const std::string& user_id) {
  auto upload = owned_upload(body, user_id);
  if (!upload) return std::unexpected(upload.error());
  if (upload->state == UploadState::aborted) return Json(nullptr);
  if (upload->state == UploadState::completed) {
    return std::unexpected(ApiRefusal{409, "upload already completed"});
  }
  // The storage goes first: if it fails, the record stays open and the abort can be tried again.
  // The other order would record an upload as aborted while the storage still held its parts.
  if (auto done = storage.abort_multipart(upload->key, upload->upload_id); !done) {
    return std::unexpected(bad_request("abort: " + done.error()));
  }
  if (auto finished = store->finish_upload(upload->upload_id, UploadState::aborted); !finished) {
    return std::unexpected(internal(finished.error()));
  }
  kLog.info("upload aborted", {{"key", upload->key}, {"uploadId", upload->upload_id}});
  return Json(nullptr);
}

}  // namespace veltrin::dev
