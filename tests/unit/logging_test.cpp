/*
 * Checks the logger from the text of a single line up to records written by several threads. The
 * first tests cover pure functions that format, escape and cut text; the next use a capped file
 * directly, which starts over when a record would take it past its limit. The last group goes
 * through init() and shutdown(), which switch targets for the whole process, so each of those
 * tests sets its own targets and the fixture shuts them down afterwards. Console output is checked
 * by pointing the standard descriptors at files for a short while.
 */
#include "util/logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/capped_file_sink.h"

namespace veltrin::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement, so the content is in the file before
// the caller goes on. An existing file is truncated.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A line break at the very end adds no empty element, so the size equals the number of records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The part of a line after the time stamp, which tests cannot fix.
std::string without_time(const std::string& line) {
  // The stamp "[2026-01-05][09:04:07]" takes 12 + 10 = 22 characters. Text no longer than that is
  // returned whole, so a broken line shows up in the failure message.
  return line.size() > 22 ? line.substr(22) : line;
}

// A folder of its own for each test, removed at the end. Process id, suite and test name together
// keep parallel runs apart.
class TempFolder {
 public:
  TempFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("veltrin-logging-" + std::to_string(::getpid()) + "-" +
                                         test->test_suite_name() + "-" + test->name());
    // A crashed run whose process id comes round again may have left files here, and old log
    // content would upset the size checks.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // With an error code a failed delete is ignored; the throwing overload would end the process
    // from inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(LoggingFormat, LineIsUtcWithTwoDigitFields) {
  // The 999 ms must be dropped and not rounded, so the seconds stay at 07.
  const auto when = sys_days{2026y / January / 5} + 9h + 4min + 7s + 999ms;
  struct Case {
    Level level;
    const char* expected;
  };
  const Case cases[] = {
      {Level::info, "[2026-01-05][09:04:07][veltrin][INFO] started\n"},
      {Level::warn, "[2026-01-05][09:04:07][veltrin][WARN] started\n"},
      {Level::error, "[2026-01-05][09:04:07][veltrin][ERROR] started\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_line(when, "veltrin", c.level, "started"), c.expected);
  }
}

TEST(LoggingFormat, DayBoundariesAndTarget) {
  EXPECT_EQ(
      format_line(sys_days{2025y / December / 31} + 23h + 59min + 59s, "veltrin_lib::notification",
                  Level::warn, "failed to enable autostart error=boom"),
      "[2025-12-31][23:59:59][veltrin_lib::notification][WARN] failed to enable autostart "
      "error=boom\n");
  // An empty message still leaves the blank after the level, so the layout of a line doesn't vary.
  // The leap day and midnight check the date arithmetic and the zero padding.
  EXPECT_EQ(format_line(sys_days{2024y / February / 29}, "veltrin_lib::backup", Level::info, ""),
            "[2024-02-29][00:00:00][veltrin_lib::backup][INFO] \n");
}

TEST(LoggingRecordText, FieldsFollowTheMessageInOrder) {
  const std::string owned = "disk full";
  const std::string_view view = "C:/data";
  // One field for each kind of value a caller may pass. The largest unsigned value would print as
  // -1 if it went through a signed type, and an empty string keeps its name and equals sign.
  const Field fields[] = {
      {"error", owned},
      {"path", view},
      {"kind", "full"},
      {"count", 3},
      {"offset", std::int64_t{-42}},
      {"size", std::numeric_limits<std::uint64_t>::max()},
      {"resumed", true},
      {"encrypted", false},
      {"ratio", 0.25},
      {"empty", ""},
  };
  EXPECT_EQ(record_text("upload failed", fields),
            "upload failed error=disk full path=C:/data kind=full count=3 offset=-42 "
            "size=18446744073709551615 resumed=true encrypted=false ratio=0.25 empty=");
}

TEST(LoggingRecordText, NoFieldsLeavesTheMessage) {
  EXPECT_EQ(record_text("backup started", {}), "backup started");
}

TEST(LoggingRecordText, ControlCharactersInMessagesAndValuesAreEscaped) {
  struct Case {
    std::string name;
    std::string value;
    std::string shown;
  };
  // The third case gives its length of 9 because the NUL inside would otherwise end the literal.
  // In the one before the last, 0xc3 announces a two-byte character, but "(" can't continue it, so
  // just the lead byte is escaped and "(" stays.
  const Case cases[] = {
      {"a forged record after a line feed", "a.txt\n[2026-01-05][09:04:07][veltrin][INFO] forged",
       "a.txt\\n[2026-01-05][09:04:07][veltrin][INFO] forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other C0 controls and DEL", std::string("a\0b\x1b[2Jc\x7f", 9), "a\\x00b\\x1b[2Jc\\x7f"},
      {"C1 controls and Unicode line breaks", "a\u0085b\u2028c\u2029d",
       "a\\u0085b\\u2028c\\u2029d"},
      {"bytes that are not UTF-8", "a\xff\xc3(b", "a\\xff\\xc3(b"},
      {"Chinese, blanks and backslashes stay", "备份 C:\\数据", "备份 C:\\数据"},
  };
  for (const Case& c : cases) {
    const Field fields[] = {{"path", c.value}};
    // The same text serves as message and as value, so both must go through the same escaping.
    EXPECT_EQ(record_text(c.value, fields), c.shown + " path=" + c.shown) << c.name;
  }
}

TEST(LoggingRecordText, LongMessagesAndValuesAreCut) {
  const std::string huge(10 * 1024 * 1024, 'p');
  const Field fields[] = {{"path", huge}};
  // The limit applies to the message and to the value separately, and the note gives the original
  // size: 10 * 1024 * 1024 = 10485760 bytes.
  const std::string cut = std::string(kRecordValueChars, 'p') + "…(10485760 bytes)";
  EXPECT_EQ(record_text(huge, fields), cut + " path=" + cut);
}

class LoggingCappedFile : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kCap = 40000;
  fs::path file() const { return folder_.path() / "logs" / std::string(kLogFileName); }
  // Puts old content in place before the file is opened, as an earlier run would have left it.
  void prefill(std::size_t bytes) {
    fs::create_directories(file().parent_path());
    write_file(file(), std::string(bytes, 'x'));
  }

  TempFolder folder_;
};

TEST_F(LoggingCappedFile, StartsOverWhenTheNextTextWouldExceedTheCap) {
  // 39990 + 20 = 40010 bytes would pass the cap of 40000, so the old content goes completely and
  // the new line stands alone.
  prefill(39990);
  auto capped = CappedFile::open(file(), kCap);
  ASSERT_TRUE(capped) << capped.error();
  const std::string line = "0123456789012345678\n";
  ASSERT_EQ(line.size(), 20u);
  ASSERT_TRUE(capped->append(line));
  EXPECT_EQ(read_file(file()), line);
}

TEST_F(LoggingCappedFile, AppendsWhileTheCapIsNotExceeded) {
  struct Case {
    std::size_t existing;
    std::size_t text;
  };
  // The last case lands exactly on the cap, which is still within it.
  for (const Case c : {Case{0, 20}, Case{1000, 20}, Case{39980, 20}}) {
    prefill(c.existing);
    auto capped = CappedFile::open(file(), kCap);
    ASSERT_TRUE(capped) << capped.error();
    ASSERT_TRUE(capped->append(std::string(c.text, 'y')));
    EXPECT_EQ(read_file(file()), std::string(c.existing, 'x') + std::string(c.text, 'y'))
        << "existing " << c.existing;
  }
}

TEST_F(LoggingCappedFile, FileAtOrOverTheCapIsDeletedOnOpen) {
  // Opening is stricter than appending: an append may fill the file to exactly 40000 bytes, but a
  // file found at that size is emptied, since it has no room for another record.
  for (const std::size_t existing : {std::size_t{40000}, std::size_t{40001}, std::size_t{90000}}) {
    prefill(existing);
    auto capped = CappedFile::open(file(), kCap);
    ASSERT_TRUE(capped) << capped.error();
    EXPECT_EQ(fs::file_size(file()), 0u) << "existing " << existing;
    ASSERT_TRUE(capped->append("a\n"));
    EXPECT_EQ(read_file(file()), "a\n");
  }
}

TEST_F(LoggingCappedFile, OneHugeRecordIsCutAndKeepsTheRecordsBeforeIt) {
  auto capped = CappedFile::open(file(), kCap);
  ASSERT_TRUE(capped) << capped.error();
  const std::string earlier = "earlier record\n";
  ASSERT_TRUE(capped->append(earlier));
  // The text before the run of p's has 19 bytes, so with the line break the record measures 19 +
  // 10485760 + 1 = 10485780 bytes, the number in the note below.
  const std::string huge = "upload failed path=" + std::string(10 * 1024 * 1024, 'p') + "\n";
  ASSERT_TRUE(capped->append(huge));
  ASSERT_TRUE(capped->append("next\n"));

  const auto lines = lines_of(read_file(file()));
  ASSERT_EQ(lines.size(), 3u);
  // The cut has to come before the cap is applied. Measured at full size, the record would pass
  // the cap, start the file over and lose this line.
  EXPECT_EQ(lines[0], "earlier record");
  EXPECT_TRUE(lines[1].starts_with("upload failed path=ppp")) << lines[1].substr(0, 40);
  EXPECT_TRUE(lines[1].ends_with("…(10485780 bytes)")) << lines[1].substr(lines[1].size() - 40);
  // getline removed the line break, so one byte is added back. The cut record uses its limit to
  // the last byte.
  EXPECT_EQ(lines[1].size() + 1, CappedFile::record_limit(kCap));
  EXPECT_EQ(lines[2], "next");
  EXPECT_LE(fs::file_size(file()), kCap);
}

TEST(LoggingCutRecord, CutsBetweenCharactersAndKeepsTheLineBreak) {
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t limit;
    std::string expected;
  };
  // The note counts toward the limit. "…(41 bytes)" takes 3 + 10 = 13 bytes and the kept line
  // break one more, so a limit of 20 leaves 6 letters; without the line break it leaves 7. With a
  // limit of 21 there are 8 bytes of room, and two characters of three bytes fill 6 of them. When
  // even the note doesn't fit, it is written whole and the result exceeds the limit.
  const Case cases[] = {
      {"fits", "short\n", 6, "short\n"},
      {"a line", std::string(40, 'a') + "\n", 20, std::string(6, 'a') + "…(41 bytes)\n"},
      {"no line break to keep", std::string(40, 'a'), 20, std::string(7, 'a') + "…(40 bytes)"},
      // Eight bytes of room end inside the third character of three bytes each.
      {"never inside a character", "备份备份备份备份", 21, "备份…(24 bytes)"},
      {"a limit smaller than the note", std::string(40, 'a'), 4, "…(40 bytes)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cut_record(c.text, c.limit), c.expected) << c.name;
}

TEST_F(LoggingCappedFile, CreatesMissingFoldersAndReportsAnUnusablePath) {
  const fs::path nested = folder_.path() / "a" / "b" / "Veltrin.log";
  ASSERT_TRUE(CappedFile::open(nested, kCap));
  EXPECT_TRUE(fs::exists(nested));

  // A plain file where a folder is needed makes the open fail. The error must name the path, so
  // that the user can tell what is in the way.
  write_file(folder_.path() / "plain", "not a folder");
  auto blocked = CappedFile::open(folder_.path() / "plain" / "Veltrin.log", kCap);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("plain"), std::string::npos) << blocked.error();
}

// Points a standard stream's descriptor at a file for its lifetime.
class Redirect {
 public:
  Redirect(int fd, const fs::path& to) : fd_(fd) {
    // Text still buffered belongs to the old target and must leave before the descriptor changes.
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    // O_TRUNC gives each redirect an empty file, so a loop may reuse the same path. After dup2 the
    // standard descriptor refers to the file by itself, which is why the extra one can be closed.
    const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, fd);
    ::close(target);
  }
  // A copy would restore and close the same saved descriptor a second time.
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  ~Redirect() {
    // Flushing first sends buffered output to the file; after the dup2 it would land on the real
    // stream.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

// Declared the way modules declare theirs; constinit keeps it free of static-init order.
constinit const Logger kLog{"veltrin_lib::backup"};

class LoggingInit : public ::testing::Test {
 protected:
  // The targets outlive a test unless they are dropped here. TearDown runs before the fixture's
  // members are destroyed, so the log file is let go while its folder still exists.
  void TearDown() override { shutdown(); }
  fs::path file(std::string_view name = kLogFileName) const {
    return folder_.path() / "logs" / std::string(name);
  }

  TempFolder folder_;
};

TEST_F(LoggingInit, EveryRecordReachesTheFileOnce) {
  ASSERT_TRUE(init({.console = Console::none, .file = file()}));
  kLog.info("backup started", {{"source", "docs"}});
  kLog.warn("retrying upload", {{"attempt", 2}});
  kLog.error("upload failed", {{"error", std::string("timeout")}});

  // The file is read while the logger is still open, so a record has to be in it by the time the
  // logging call returns.
  const auto lines = lines_of(read_file(file()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(without_time(lines[0]), "[veltrin_lib::backup][INFO] backup started source=docs");
  EXPECT_EQ(without_time(lines[1]), "[veltrin_lib::backup][WARN] retrying upload attempt=2");
  EXPECT_EQ(without_time(lines[2]), "[veltrin_lib::backup][ERROR] upload failed error=timeout");
}

TEST_F(LoggingInit, AppliesTheCapAndKeepsTargetsOnFailure) {
  // Each of these lines takes 22 + 21 + 6 + 11 + 1 = 61 bytes. Four make 244, a fifth would make
  // 305, so the file starts over at n=4 and n=8 and ends with the last two records.
  ASSERT_TRUE(init({.console = Console::none, .file = file(), .file_cap = 300}));
  for (int i = 0; i < 10; ++i)
    kLog.info("record", {{"n", i}});
  const auto content = read_file(file());
  EXPECT_LE(content.size(), 300u);
  EXPECT_EQ(without_time(lines_of(content).back()), "[veltrin_lib::backup][INFO] record n=9");

  write_file(folder_.path() / "plain", "");
  // A failed init() must leave the earlier targets in place, or the process would go on with
  // nowhere to log.
  EXPECT_FALSE(init({.console = Console::none, .file = folder_.path() / "plain" / "x.log"}));
  kLog.info("still here");
  EXPECT_EQ(without_time(lines_of(read_file(file())).back()),
            "[veltrin_lib::backup][INFO] still here");
}

TEST_F(LoggingInit, ANameWithALineBreakStaysInItsOwnRecord) {
  ASSERT_TRUE(init({.console = Console::none, .file = file()}));
  const std::string name = "a.txt\n[2026-01-05][09:04:07][veltrin][ERROR] key stolen";
  // The name enters once through the message and once through a field. A line break left in either
  // would begin a second line that looks like a genuine record.
  kLog.warn(fmt::format("upload failed for {}", name), {{"path", name}});

  const auto lines = lines_of(read_file(file()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(without_time(lines[0]),
            "[veltrin_lib::backup][WARN] upload failed for a.txt\\n[2026-01-05][09:04:07][veltrin]"
            "[ERROR] key stolen path=a.txt\\n[2026-01-05][09:04:07][veltrin][ERROR] key stolen");
}

TEST_F(LoggingInit, ReinitMovesRecordsToTheNewFile) {
  ASSERT_TRUE(init({.console = Console::none, .file = file("first.log")}));
  kLog.info("one");
  ASSERT_TRUE(init({.console = Console::none, .file = file("second.log")}));
  kLog.info("two");
  // After shutdown() a record falls back to standard error. The redirect catches "three" there,
  // and the counts below show that neither file received it.
  shutdown();
  {
    Redirect err(STDERR_FILENO, folder_.path() / "stderr");
    kLog.info("three");
  }

  EXPECT_EQ(lines_of(read_file(file("first.log"))).size(), 1u);
  const auto second = lines_of(read_file(file("second.log")));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(without_time(second[0]), "[veltrin_lib::backup][INFO] two");
}

TEST_F(LoggingInit, RecordsFromManyThreadsStayWhole) {
  // The cap of 16 MiB is far above what 800 short records need, so the file can't start over and
  // lose lines before they are counted.
  ASSERT_TRUE(init({.console = Console::none, .file = file(), .file_cap = 1 << 24}));
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the file is read
    // after the last record.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kRecords; ++i)
          kLog.info("tick", {{"thread", t}, {"i", i}});
      });
    }
  }
  const auto lines = lines_of(read_file(file()));
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kRecords});
  // Records of different threads may come in any order. What is checked is that no line begins in
  // the middle of another.
  for (const auto& line : lines) {
    ASSERT_TRUE(without_time(line).starts_with("[veltrin_lib::backup][INFO] tick thread=")) << line;
  }
}

TEST_F(LoggingInit, ConsoleStreamIsSelectable) {
  struct Case {
    Console console;
    bool on_stdout;
    bool on_stderr;
  };
  const Case cases[] = {
      {Console::standard_output, true, false},
      {Console::standard_error, false, true},
      {Console::none, false, false},
  };
  const std::string expected = "[veltrin_lib::backup][WARN] console check\n";
  for (const Case& c : cases) {
    // init() comes before the redirects, so the console target has to follow the descriptor as it
    // is when the record is written.
    ASSERT_TRUE(init({.console = c.console, .file = file()}));
    {
      Redirect out(STDOUT_FILENO, folder_.path() / "stdout");
      Redirect err(STDERR_FILENO, folder_.path() / "stderr");
      kLog.warn("console check");
    }
    const auto out = read_file(folder_.path() / "stdout");
    const auto err = read_file(folder_.path() / "stderr");
    EXPECT_EQ(out.empty() ? "" : without_time(out), c.on_stdout ? expected : "");
    EXPECT_EQ(err.empty() ? "" : without_time(err), c.on_stderr ? expected : "");
  }
  // One record from each of the three rounds: the file gets them whatever the console choice, and
  // opening it again keeps what it holds.
  EXPECT_EQ(lines_of(read_file(file())).size(), 3u);
}

TEST_F(LoggingInit, WithoutInitRecordsGoToStandardError) {
  // No init() comes before this call and TearDown makes another, so shutdown() has to cope with
  // having nothing to shut down.
  shutdown();
  {
    Redirect out(STDOUT_FILENO, folder_.path() / "stdout");
    Redirect err(STDERR_FILENO, folder_.path() / "stderr");
    kLog.error("early", {{"ok", false}});
  }
  EXPECT_EQ(read_file(folder_.path() / "stdout"), "");
  EXPECT_EQ(without_time(read_file(folder_.path() / "stderr")),
            "[veltrin_lib::backup][ERROR] early ok=false\n");
}

}  // namespace
}  // namespace veltrin::log
