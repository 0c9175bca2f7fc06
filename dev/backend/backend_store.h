#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The backup service stand-in's accounts, devices, nonces and uploads in one SQLite file.
// Not safe for concurrent use: the service serialises its calls.
class BackendStore {
 public:
  static std::expected<std::unique_ptr<BackendStore>, std::string> open(
      const std::filesystem::path& file);
  BackendStore(const BackendStore&) = delete;
  BackendStore& operator=(const BackendStore&) = delete;
  ~BackendStore() = default;

  // The account of a phone number, made on its first login.
  std::expected<std::string, std::string> user_for_phone(std::string_view phone);
  // The device id of an installation in an account; a known installation keeps its id.
  std::expected<std::string, std::string> register_device(std::string_view user_id,
                                                          std::string_view installation_id,
                                                          std::string_view public_key);
  // The device's public key (standard base64), when the device belongs to the account.
  std::expected<std::optional<std::string>, std::string> device_public_key(
      std::string_view user_id, std::string_view device_id);
  // False when the nonce was seen before.
  std::expected<bool, std::string> claim_nonce(std::string_view nonce);

  std::expected<Usage, std::string> usage(std::string_view user_id);
  std::expected<void, std::string> add_upload(const UploadRecord& upload);
  std::expected<std::optional<UploadRecord>, std::string> upload(std::string_view upload_id);
  // Ends an open upload; completing turns its reservation into used space.
  std::expected<void, std::string> finish_upload(std::string_view upload_id, UploadState state);

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit BackendStore(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace veltrin::dev
