#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support.h"

namespace veltrin {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

bool has_temporary_files(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") return true;
  }
  return false;
}

TEST(AtomicFile, CreatesAndReplacesWithTheRequestedMode) {
  TempDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("first"), 0600));
  EXPECT_EQ(read_text(target), "first");
  ASSERT_TRUE(write_file_atomic(target, std::string_view("second, longer"), 0600));
  EXPECT_EQ(read_text(target), "second, longer");

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(has_temporary_files(dir.path()));
}

TEST(AtomicFile, MissingFolderIsAnErrorNamingTheStep) {
  TempDir dir;
  auto r = write_file_atomic(dir / "missing" / "state.json", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("create"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
}

// A write that fails part way (here: the file-size limit) keeps the old content and leaves no
// temporary behind. Runs in a child so the limit stays there.
TEST(AtomicFile, FailedWriteKeepsTheOldContent) {
  TempDir dir;
  const auto target = dir / "state.json";
  write_text(target, "old content");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string big(64 * 1024, 'n');
    auto r = write_file_atomic(target, big);
    ::_exit(!r && r.error().find("write") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failing write was not reported";
  EXPECT_EQ(read_text(target), "old content");
  EXPECT_FALSE(has_temporary_files(dir.path()));
}

// A writer killed while it writes leaves the old file whole (or, had it got that far, the new
// one whole): never a mixture or a shortened file.
TEST(AtomicFile, KilledWriterNeverLeavesATornFile) {
  TempDir dir;
  const auto target = dir / "state.json";
  write_text(target, "old content");
  const std::size_t size = 256u << 20;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string big(size, 'n');
    ::_exit(write_file_atomic(target, big) ? 0 : 1);
  }
  // Kill as soon as the temporary file has data in it.
  for (int i = 0; i < 20000; ++i) {
    bool started = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::error_code ec;
      if (entry.path().extension() == ".tmp" && entry.file_size(ec) > 0) started = true;
    }
    if (started) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  const auto after = std::filesystem::file_size(target);
  if (after == size) {
    EXPECT_EQ(read_text(target), std::string(size, 'n'));
  } else {
    EXPECT_EQ(read_text(target), "old content");
  }
}

}  // namespace
}  // namespace veltrin
