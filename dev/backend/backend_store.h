#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/sqlite_statement.h"

struct sqlite3;

namespace veltrin::dev {

enum class UploadState { open, completed, aborted };

// One multipart upload the service has authorised, with the capacity it holds for it.
struct UploadRecord {
  std::string upload_id;
  std::string user_id;
  std::string key;
  std::uint64_t reserved_bytes = 0;
  UploadState state = UploadState::open;
};

struct Usage {
  std::uint64_t used = 0;      // completed uploads
  std::uint64_t reserved = 0;  // open uploads
};

struct Account {
  std::string id;
  std::string phone;
  std::string nickname;
  std::string company;                         // JSON text of the company record; "" when none
  std::optional<std::uint64_t> storage_limit;  // none: the service's default
  // The escrow: the master key (base64) and its recovery-key-wrapped form; "" when none.
  std::string master_key;
  std::string wrapped_master_key;
  std::vector<std::string> previous_phones;  // oldest first; never the current one
};

// What to change in an account; members left empty stay as they are.
struct AccountChanges {
  std::optional<std::string> nickname;
  std::optional<std::string> company;
  std::optional<std::uint64_t> storage_limit;
  std::optional<std::string> master_key;
  std::optional<std::string> wrapped_master_key;
};

struct DeviceRecord {
  std::string id;
  std::string installation_id;
  std::string public_key;  // standard base64
  std::optional<std::string> name;
  std::string status = "active";  // or "revoked": its sessions and signatures are refused
};

// The backup source a backup client named: its installation and the source's retention group.
struct RetentionTag {
  std::string installation_id;
  std::string group;
};

// One backup as the account's list shows it. Times are "YYYY-MM-DD HH:MM:SS", UTC. Status:
// "partial", "pending" (complete, awaiting its completion) or "completed"; seeded records may
// carry others.
struct BackupRecord {
  std::string id;
  std::string file_name;
  std::string oss_key;
  std::uint64_t file_size = 0;
  std::uint64_t parts_total = 0;
  std::string status;
  std::optional<std::string> completed_at;
  std::string created_at;
  std::string task_id;  // "" when none was given
  std::optional<RetentionTag> retention;
};

// How many completed backups a source has; an untagged backup has empty texts.
struct SourceCount {
  std::string installation_id;
  std::string group;
  std::uint64_t completed = 0;
};

struct HeartbeatReport {
  std::string device_id;
  std::string report;       // the JSON text as received
  std::string received_at;  // "YYYY-MM-DD HH:MM:SS", UTC
  std::chrono::system_clock::time_point received;
};

// The backup service stand-in's accounts, escrow, devices, nonces, uploads, backup records and
// heartbeats in one SQLite file. Not safe for concurrent use: the service serialises its calls.
class BackendStore {
 public:
  static std::expected<std::unique_ptr<BackendStore>, std::string> open(
      const std::filesystem::path& file);
  BackendStore(const BackendStore&) = delete;
  BackendStore& operator=(const BackendStore&) = delete;
  ~BackendStore() = default;

  // The account of a phone number, made on its first login.
  std::expected<std::string, std::string> user_for_phone(std::string_view phone);
  // The new account's id; none when the phone already has an account.
  std::expected<std::optional<std::string>, std::string> create_account(std::string_view phone,
                                                                        std::string_view nickname,
                                                                        std::string_view company);
  std::expected<std::optional<Account>, std::string> account(std::string_view user_id);
  std::expected<std::optional<Account>, std::string> account_by_phone(std::string_view phone);
  std::expected<void, std::string> update_account(std::string_view user_id,
                                                  const AccountChanges& changes);
  // Moves the account to `phone`, keeping the one it had among its previous phones. False when
  // another account has that phone.
  std::expected<bool, std::string> change_phone(std::string_view user_id, std::string_view phone);

  // The device id of an installation in an account; a known installation keeps its id.
  std::expected<std::string, std::string> register_device(std::string_view user_id,
                                                          std::string_view installation_id,
                                                          std::string_view public_key);
  // The account's device with that public key (standard base64).
  std::expected<std::optional<DeviceRecord>, std::string> device_with_key(
      std::string_view user_id, std::string_view public_key);
  std::expected<std::optional<DeviceRecord>, std::string> device(std::string_view user_id,
                                                                 std::string_view device_id);
  std::expected<std::vector<DeviceRecord>, std::string> devices(std::string_view user_id);
  std::expected<void, std::string> set_device_name(std::string_view device_id,
                                                   std::string_view name);
  // False when the account has no such device.
  std::expected<bool, std::string> revoke_device(std::string_view user_id,
                                                 std::string_view device_id);
  // False when the nonce was seen within `remembered` of now. Nonces live in memory only: a
  // proof older than its time window is refused anyway, so older ones need not be kept.
  bool claim_nonce(std::string_view nonce, std::chrono::steady_clock::duration remembered);

  std::expected<void, std::string> add_heartbeat(std::string_view user_id,
                                                 std::string_view device_id,
                                                 std::string_view report,
                                                 std::string_view received_at);
  std::expected<std::uint64_t, std::string> heartbeat_count(std::string_view user_id);

  std::expected<Usage, std::string> usage(std::string_view user_id);
  std::expected<void, std::string> add_upload(const UploadRecord& upload);
  std::expected<std::optional<UploadRecord>, std::string> upload(std::string_view upload_id);
  // Ends an open upload; completing turns its reservation into used space.
  std::expected<void, std::string> finish_upload(std::string_view upload_id, UploadState state);

  // Registers a backup, or updates the account's record of the same object key and task (which
  // keeps its id; a partial registration changes nothing of a complete one, and a completed
  // record stays completed); `record.id` and `record.created_at` of a known record are ignored.
  // Gives the record's id; none when another task holds the object key.
  std::expected<std::optional<std::string>, std::string> register_backup(std::string_view user_id,
                                                                         const BackupRecord& record,
                                                                         std::string_view item);
  // Adds a record as given but for its id; gives the new id.
  std::expected<std::string, std::string> add_backup(std::string_view user_id,
                                                     const BackupRecord& record);
  std::expected<std::optional<BackupRecord>, std::string> backup(std::string_view user_id,
                                                                 std::string_view backup_id);
  // False when the account has no such record.
  std::expected<bool, std::string> complete_backup(std::string_view user_id,
                                                   std::string_view backup_id,
                                                   std::string_view completed_at);
  // Removes the record and gives back the space of the completed uploads under its object key
  // (the key itself, or everything below a key ending in "/"). False when there is no such
  // record of the account.
  std::expected<bool, std::string> delete_backup(std::string_view user_id,
                                                 std::string_view backup_id);
  std::expected<std::vector<SourceCount>, std::string> completed_by_source(
      std::string_view user_id);
  // Each device's newest heartbeat.
  std::expected<std::vector<HeartbeatReport>, std::string> latest_heartbeats(
      std::string_view user_id);
  // Newest first.
  std::expected<std::vector<BackupRecord>, std::string> backups(std::string_view user_id,
                                                                std::uint64_t offset,
                                                                std::uint64_t limit);
  std::expected<std::uint64_t, std::string> backup_count(std::string_view user_id);

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit BackendStore(sqlite3* db) : db_(db), statements_(db) {}
  std::expected<void, std::string> migrate();
  std::unique_ptr<sqlite3, Close> db_;
  StatementCache statements_;  // after db_, so that its statements are finalized first
  // Rows that every request reads again, kept until their table changes. Absent rows are not.
  std::map<std::string, Account, std::less<>> accounts_;
  std::map<std::pair<std::string, std::string>, DeviceRecord> devices_;
  std::unordered_set<std::string> nonces_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> nonces_by_age_;
};

}  // namespace veltrin::dev
