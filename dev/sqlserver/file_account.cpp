/*
 * Gives the calling thread another account's file rights and puts the old ones back when the scope
 * ends. enter() saves the thread's ids and groups before changing any of them, and the destructor
 * restores them, so a scope has to end on the thread that entered it.
 */
#include "sqlserver/file_account.h"

#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace veltrin::dev {
namespace {

// The raw call: glibc's setgroups changes every thread of the process.
long thread_setgroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data());
}

}  // namespace

std::expected<std::pair<uid_t, gid_t>, std::string> account_ids(const std::string& account) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int err = ::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (err != 0 || found == nullptr) return std::unexpected("no account named " + account);
  return std::pair(found->pw_uid, found->pw_gid);
}

std::expected<FileAccountScope, std::string> FileAccountScope::enter(const std::string& account) {
  auto ids = account_ids(account);
  if (!ids) return std::unexpected(ids.error());
  FileAccountScope scope;
  // An id of -1 is invalid and changes nothing, but the call still returns the current id, which
  // makes it a way to read it.
  scope.uid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  scope.gid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  const int count = ::getgroups(0, nullptr);
  scope.groups_.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  if (count > 0 && ::getgroups(count, scope.groups_.data()) != count) {
    return std::unexpected(std::string("getgroups: ") + std::strerror(errno));
  }
  if (thread_setgroups({ids->second}) != 0) {
    return std::unexpected(std::string("setgroups: ") + std::strerror(errno));
  }
  // Set as soon as the groups have changed, so that the error return below also restores them
  // through the destructor.
  scope.active_ = true;
  ::setfsgid(ids->second);
  ::setfsuid(ids->first);
  // setfsuid returns the previous id whether it worked or not, so only a second call shows if the
  // change took.
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != ids->first) {
    return std::unexpected("cannot take the file rights of " + account + " (not root?)");
  }
  return scope;
}

// The source is made inactive, so the rights are restored once, by the last owner.
FileAccountScope::FileAccountScope(FileAccountScope&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      uid_(other.uid_),
      gid_(other.gid_),
      groups_(std::move(other.groups_)) {}

FileAccountScope::~FileAccountScope() {
  if (!active_) return;
  ::setfsuid(uid_);
  ::setfsgid(gid_);
  (void)thread_setgroups(groups_);
}

}  // namespace veltrin::dev
