#include "util/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"
#include "util/file_io.h"

namespace veltrin {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::ScopedUmask;
using testing::TempDir;
using testing::write_text;

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

namespace fs = std::filesystem;

// Whatever is in the folder besides `target`: the writer's temporaries, whatever they are named.
std::vector<fs::path> others_than(const fs::path& target) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    if (entry.path() != target) found.push_back(entry.path());
  }
  return found;
}

bool has_temporary_files(const fs::path& target) {
  return !others_than(target).empty();
}

// Forks a writer of a large file and answers the path and mode of its temporary as soon as data
// is in it; the writer is killed then.
std::pair<fs::path, mode_t> temporary_of_a_killed_writer(const fs::path& target, mode_t umask_value,
                                                         mode_t mode) {
  const std::size_t size = 256u << 20;
  const pid_t child = ::fork();
  if (child == 0) {
    ::umask(umask_value);
    const std::string big(size, 'n');
    ::_exit(write_file_atomic(target, big, mode) ? 0 : 1);
  }
  std::pair<fs::path, mode_t> seen;
  for (int i = 0; i < 20000 && seen.first.empty(); ++i) {
    for (const auto& path : others_than(target)) {
      std::error_code ec;
      if (fs::file_size(path, ec) > 0) seen = {path, mode_of(path)};
    }
    if (seen.first.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return seen;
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
  EXPECT_FALSE(has_temporary_files(target));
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
  EXPECT_FALSE(has_temporary_files(target));
}

// A writer killed while it writes leaves the old file whole (or, had it got that far, the new
// one whole): never a mixture or a shortened file.
TEST(AtomicFile, KilledWriterNeverLeavesATornFile) {
  TempDir dir;
  const auto target = dir / "state.json";
  write_text(target, "old content");
  const std::size_t size = 256u << 20;
  ASSERT_FALSE(temporary_of_a_killed_writer(target, 022, 0644).first.empty());

  const auto after = std::filesystem::file_size(target);
  if (after == size) {
    EXPECT_EQ(read_text(target), std::string(size, 'n'));
  } else {
    EXPECT_EQ(read_text(target), "old content");
  }
}

// What is being written may be a decrypted file: nobody but the owner reads it before it is
// whole, whatever the umask. The finished file then has the mode asked for, less the umask, as
// any new file would.
TEST(AtomicFile, OnlyTheOwnerReadsTheTemporaryAndTheTargetGetsTheUsualMode) {
  TempDir dir;
  const auto [temporary, mode] = temporary_of_a_killed_writer(dir / "plain.txt", 0, 0666);
  ASSERT_FALSE(temporary.empty());
  EXPECT_EQ(mode, 0600u) << temporary;

  struct Case {
    mode_t umask_value;
    mode_t requested;
    mode_t expected;
  };
  for (const Case& c : {Case{0, 0666, 0666}, Case{022, 0666, 0644}, Case{077, 0644, 0600},
                        Case{0, 0600, 0600}, Case{027, 0644, 0640}}) {
    const ScopedUmask mask(c.umask_value);
    const auto target = dir / fmt::format("out-{:o}-{:o}", c.umask_value, c.requested);
    ASSERT_TRUE(write_file_atomic(target, std::string_view("x"), c.requested));
    EXPECT_EQ(mode_of(target), c.expected) << target;
  }
}

// The temporary must fit wherever the target's name does, up to the longest name a folder takes.
TEST(AtomicFile, NamesUpToTheSystemLimitAreWritten) {
  for (const std::string& name :
       {std::string(255, 'n'), repeat("长", 70), repeat("长", 85), "." + std::string(254, 'd')}) {
    TempDir dir;
    const auto target = dir / name;
    auto written = write_file_atomic(target, std::string_view("content"));
    ASSERT_TRUE(written) << name.size() << ": " << written.error();
    EXPECT_EQ(read_text(target), "content");
    EXPECT_FALSE(has_temporary_files(target));
  }
}

void set_written_at(const fs::path& path, fs::file_time_type when) {
  fs::last_write_time(path, when);
}

// Of what a killed writer may have left, only its own temporaries go, and only those no writer
// holds that were written before the given moment.
TEST(AtomicFile, StaleTemporariesAreRemovedAndNothingElse) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {".0a1b2c3d4e5f.vtmp", true, true},
      {".state.json.0a1b2c3d4e5f.tmp", true, true},  // as older versions named them
      {"." + repeat("长", 70) + ".0a1b2c3d4e5f.tmp", true, true},
      {".0a1b2c3d4e5f.vtmp.bak", true, false},
      {".0A1B2C3D4E5F.vtmp", true, false},
      {".0a1b2c3d4e5.vtmp", true, false},
      {"0a1b2c3d4e5f.vtmp", true, false},
      {"..0a1b2c3d4e5f.tmp", true, false},
      {".state.json.0a1b2c3d4e5g.tmp", true, false},
      {".user-protection.key.0a1b2c3d4e5f", true, false},
      {"state.json", true, false},
      {".fedcba987654.vtmp", false, false},  // written after the moment
  };
  for (const Case& c : cases) {
    write_text(dir / c.name, "left");
    set_written_at(dir / c.name, c.old ? old : now + std::chrono::hours(1));
  }
  // One held by a writer, one a folder, one a link: none of them a leftover to remove.
  write_text(dir / ".aaaaaaaaaaaa.vtmp", "being written");
  set_written_at(dir / ".aaaaaaaaaaaa.vtmp", old);
  UniqueFd held(::open((dir / ".aaaaaaaaaaaa.vtmp").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  fs::create_directory(dir / ".bbbbbbbbbbbb.vtmp");
  fs::create_symlink(dir / "state.json", dir / ".cccccccccccc.vtmp");

  EXPECT_EQ(remove_stale_atomic_temporaries(dir.path(), now), 3u);
  for (const Case& c : cases)
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  for (const char* name : {".aaaaaaaaaaaa.vtmp", ".bbbbbbbbbbbb.vtmp", ".cccccccccccc.vtmp"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
  EXPECT_EQ(remove_stale_atomic_temporaries(dir / "missing", now), 0u);
}

}  // namespace
}  // namespace veltrin
