#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace veltrin::dev {

// Another account's file system rights for the calling thread alone, as long as this lives: the
// folders it may write in, the files it may open and the owner of what it creates, as a SQL
// Server that runs as its own service account has them. Needs root (the stand-in in tests).
class FileAccountScope {
 public:
  static std::expected<FileAccountScope, std::string> enter(const std::string& account);
  FileAccountScope(FileAccountScope&& other) noexcept;
  FileAccountScope& operator=(FileAccountScope&&) = delete;
  FileAccountScope(const FileAccountScope&) = delete;
  FileAccountScope& operator=(const FileAccountScope&) = delete;
  ~FileAccountScope();

 private:
  FileAccountScope() = default;
  bool active_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
};

// The account's uid and gid; or why it is unknown.
std::expected<std::pair<uid_t, gid_t>, std::string> account_ids(const std::string& account);

}  // namespace veltrin::dev
