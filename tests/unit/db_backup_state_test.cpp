/*
 * Checks the record that lets a database backup be resumed: one JSON file per task, named after
 * the task id with the extension .dbjson. Saving, loading, listing and removing are run against
 * temporary folders, and the stored text itself is pinned because files already on disk have to
 * stay readable. The reading table changes a freshly saved record one detail at a time and states
 * whether it still loads and as what. Loading has three outcomes: a state, nothing there, or an
 * error; the tests keep them apart.
 */
#include "db/db_backup_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <limits>

#include "test_support.h"
#include "util/json.h"

namespace veltrin {
namespace {

using ::testing::HasSubstr;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string kId = "0f8e2a6c-3b1d-4c59-9a77-5d2e1f0a8b34";

// Fills the fields with values that are hard to store: the largest numbers, Chinese text, quotes
// and line breaks. A field lost or cut short in the file would show up in the comparison.
DbBackupState full_state() {
  DbBackupState s;
  s.task_id = kId;
  s.source_id = "5a7c9e1b-2d4f-4a6c-8e0b-1d3f5a7c9e1b";
  s.backup_name = "每晚";
  s.kind = "diff";
  s.bak_path = "/var/tmp/数据库/Sales_diff_20250105_090012_" + kId + ".bak";
  s.bak_size = std::numeric_limits<std::uint64_t>::max();
  s.oss_key = "u123/每晚/Sales_diff.bak.dbenc";
  s.native_compression = true;
  s.chunk_size = std::numeric_limits<std::uint32_t>::max();
  s.nonce_prefix = {0, 17, 128, 255};
  s.frames_total = 3;
  s.upload_id = "0004B9894A22E5B1888A1E29F823";
  // 4294967295 is the highest part number that fits in 32 bits; the table below refuses
  // 4294967296.
  s.parts_done = {{1, "\"etag-1\""}, {4294967295u, "etag-last"}};
  s.source_sha256 = std::string(64, 'b');
  s.status = DbBackupStatus::failed("upload \"part 3\" failed:\n\ttimeout");
  s.key_check = "00112233445566778899aabbccddeeff";
  return s;
}

// A task that has uploaded nothing. Fields not set here keep their defaults, which the expected
// file text shows: no upload id, no parts, an empty hash and key check, status Pending.
DbBackupState fresh_state() {
  DbBackupState s;
  s.task_id = kId;
  s.source_id = "src";
  s.backup_name = "Nightly";
  s.kind = "full";
  s.bak_path = "/tmp/a.bak";
  s.bak_size = 10;
  s.oss_key = "k";
  s.chunk_size = 16777216;
  s.nonce_prefix = {1, 2, 3, 4};
  s.frames_total = 1;
  return s;
}

std::filesystem::path record_file(const TempDir& dir, const std::string& id = kId) {
  return dir / (id + ".dbjson");
}

TEST(DbBackupStateTest, SavedRecordReadsBackEqualAndIsOwnerOnly) {
  // One state has its optional fields filled, the other has them empty, so both forms make the
  // round trip.
  for (const DbBackupState& state : {full_state(), fresh_state()}) {
    TempDir dir;
    // Neither folder exists yet; saving has to create them.
    const auto folder = dir.path() / "nested" / "backup_state";
    ASSERT_TRUE(save_db_state(folder, state).has_value());
    struct stat info {};
    ASSERT_EQ(::stat((folder / (kId + ".dbjson")).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto loaded = load_db_state(folder, kId);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The outer level says whether reading worked, the inner one whether there was a record.
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, state);
  }
}

TEST(DbBackupStateTest, FileTextHasTheKeysInOrderIndentedByTwo) {
  TempDir dir;
  ASSERT_TRUE(save_db_state(dir.path(), fresh_state()).has_value());
  // The order of the keys is part of the format: the array form read further down has no keys and
  // goes by position.
  EXPECT_EQ(read_text(record_file(dir)),
            "{\n"
            "  \"taskId\": \"" +
                kId +
                "\",\n"
                "  \"sourceId\": \"src\",\n"
                "  \"backupName\": \"Nightly\",\n"
                "  \"kind\": \"full\",\n"
                "  \"bakPath\": \"/tmp/a.bak\",\n"
                "  \"bakSize\": 10,\n"
                "  \"ossKey\": \"k\",\n"
                "  \"nativeCompression\": false,\n"
                "  \"chunkSize\": 16777216,\n"
                "  \"noncePrefix\": [\n    1,\n    2,\n    3,\n    4\n  ],\n"
                "  \"framesTotal\": 1,\n"
                "  \"uploadId\": null,\n"
                "  \"partsDone\": {},\n"
                "  \"sourceSha256\": \"\",\n"
                "  \"status\": \"Pending\",\n"
                "  \"keyCheck\": \"\"\n"
                "}");

  DbBackupState failed = fresh_state();
  failed.status = DbBackupStatus::failed("x");
  // Saves under the same id again, which replaces the earlier file.
  ASSERT_TRUE(save_db_state(dir.path(), failed).has_value());
  EXPECT_THAT(read_text(record_file(dir)),
              HasSubstr("\"status\": {\n    \"Failed\": \"x\"\n  },\n"));
}

TEST(DbBackupStateTest, SaveRefusesWhatCannotNameOrHoldARecord) {
  TempDir dir;
  DbBackupState bad_id = fresh_state();
  // The id becomes a file name, so one with a path in it must not be saved.
  bad_id.task_id = "../escape";
  EXPECT_FALSE(save_db_state(dir.path(), bad_id).has_value());
  DbBackupState bad_path = fresh_state();
  // The byte \xFF is not valid UTF-8 and cannot be held in a JSON string.
  bad_path.bak_path = std::string("/tmp/\xFF.bak");
  EXPECT_FALSE(save_db_state(dir.path(), bad_path).has_value());
  // A refused save leaves nothing behind, not even a partial file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Starting from what save_db_state really writes keeps the cases below in step with the format.
Json saved_json() {
  TempDir dir;
  EXPECT_TRUE(save_db_state(dir.path(), fresh_state()).has_value());
  return *parse_json(read_text(record_file(dir)));
}

// Loads `text` as the record file of kId.
std::expected<std::optional<DbBackupState>, std::string> load_text(const std::string& text) {
  TempDir dir;
  write_text(record_file(dir), text);
  return load_db_state(dir.path(), kId);
}

// Applies one change to a fresh record, so a case differs from a good file in that detail alone.
std::string with(const std::function<void(Json&)>& change) {
  Json json = saved_json();
  change(json);
  return dump_json_pretty(json);
}

TEST(DbBackupStateTest, ReadingIsLenientOnlyWhereTheFormatAllows) {
  const std::string plain = dump_json_pretty(saved_json());
  struct Case {
    const char* name;
    std::string text;
    std::function<void(DbBackupState&)> expected;  // null: unreadable
  };
  // For texts that must load exactly as fresh_state(). It differs from nullptr, which marks a text
  // that must be refused.
  const auto same = [](DbBackupState&) {};
  const std::vector<Case> cases = {
      {"no source hash", with([](Json& j) { j.erase("sourceSha256"); }), same},
      {"no upload id", with([](Json& j) { j.erase("uploadId"); }), same},
      // Records of older versions name no key.
      {"no key check", with([](Json& j) { j.erase("keyCheck"); }), same},
      {"key check", with([](Json& j) { j["keyCheck"] = "ab"; }),
       [](DbBackupState& s) { s.key_check = "ab"; }},
      {"older array form",
       [] {
         // keyCheck is the last of the 16 keys, so leaving it out gives 15 values without shifting
         // the others.
         const Json saved = saved_json();
         Json values = Json::array();
         for (const auto& [key, value] : saved.items())
           if (key != "keyCheck") values.push_back(value);
         return dump_json(values);
       }(),
       same},
      {"null key check", with([](Json& j) { j["keyCheck"] = nullptr; }), nullptr},
      {"extra key", with([](Json& j) {
         // An unknown key is ignored, so a record with additions can still be loaded.
         j["later"] = {{"a", {1, 2}}};
       }),
       same},
      {"whitespace around", " \n" + plain + "\n\t ", same},
      {"failed status", with([](Json& j) {
         j["status"] = {{"Failed", "x"}};
       }),
       [](DbBackupState& s) { s.status = DbBackupStatus::failed("x"); }},
      {"plain name as object", with([](Json& j) {
         // A status without text may be written as its name or as an object with null.
         j["status"] = {{"Dumping", nullptr}};
       }),
       [](DbBackupState& s) { s.status = DbBackupStatus::dumping(); }},
      {"parts", with([](Json& j) {
         // JSON keys are text; they are read as part numbers, and their order in the file does not
         // matter.
         j["partsDone"] = {{"2", "b"}, {"1", "a"}};
       }),
       [](DbBackupState& s) {
         s.parts_done = {{1, "a"}, {2, "b"}};
       }},
      {"array form",
       [] {
         // All 16 values in the order of the keys, without names.
         const Json saved = saved_json();
         Json values = Json::array();
         for (const auto& [key, value] : saved.items())
           values.push_back(value);
         return dump_json(values);
       }(),
       same},
      {"null source hash", with([](Json& j) { j["sourceSha256"] = nullptr; }), nullptr},
      {"null kind", with([](Json& j) { j["kind"] = nullptr; }), nullptr},
      {"no parts", with([](Json& j) { j.erase("partsDone"); }), nullptr},
      {"no status", with([](Json& j) { j.erase("status"); }), nullptr},
      {"plain Failed", with([](Json& j) { j["status"] = "Failed"; }), nullptr},
      {"lower case", with([](Json& j) { j["status"] = "uploading"; }), nullptr},
      {"unknown status", with([](Json& j) { j["status"] = "Cancelled"; }), nullptr},
      {"failed without text", with([](Json& j) {
         // Failed is the one status that needs a text, so null is refused here although "Dumping"
         // takes it.
         j["status"] = {{"Failed", nullptr}};
       }),
       nullptr},
      {"two variants", with([](Json& j) {
         // An object stands for a single status; with two names there is no telling which one
         // holds.
         j["status"] = {{"Pending", nullptr}, {"Dumping", nullptr}};
       }),
       nullptr},
      {"key twice", "{\"kind\": \"log\"," + plain.substr(1), nullptr},
      {"trailing text", plain + " x", nullptr},
      {"byte-order mark", "\xEF\xBB\xBF" + plain, nullptr},
      {"negative size", with([](Json& j) { j["bakSize"] = -1; }), nullptr},
      {"fractional size", with([](Json& j) { j["bakSize"] = 1.5; }), nullptr},
      {"chunk above 32 bits", with([](Json& j) { j["chunkSize"] = 4294967296ULL; }), nullptr},
      {"three nonce bytes", with([](Json& j) {
         // The prefix is exactly four bytes: neither three numbers nor one above 255 will do.
         j["noncePrefix"] = {1, 2, 3};
       }),
       nullptr},
      {"nonce byte 256", with([](Json& j) {
         j["noncePrefix"] = {1, 2, 3, 256};
       }),
       nullptr},
      {"part key not a number", with([](Json& j) {
         j["partsDone"] = {{"x", "a"}};
       }),
       nullptr},
      {"part key above 32 bits", with([](Json& j) {
         // One above the largest 32-bit number; cutting it down would turn it into part 0.
         j["partsDone"] = {{"4294967296", "a"}};
       }),
       nullptr},
      {"short array", dump_json(Json::array({kId, "src"})), nullptr},
      {"not UTF-8", std::string(plain).replace(plain.find("Nightly"), 5, "Ni\xFF"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_text(c.text);
    // An empty std::function tests as false, which is how nullptr in the table means "unreadable".
    if (!c.expected) {
      EXPECT_FALSE(loaded.has_value());
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    // The case's function makes the same change to the state that its text made to the file.
    DbBackupState expected = fresh_state();
    c.expected(expected);
    EXPECT_EQ(**loaded, expected);
  }
}

TEST(DbBackupStateTest, ErrorsNameTheirReason) {
  EXPECT_EQ(load_text(with([](Json& j) { j.erase("status"); })).error(), "missing field `status`");
  // substr(1) drops the opening brace, so a second "kind" stands in front of the saved one. A
  // parser that keeps just one of the two would hide the damage.
  EXPECT_EQ(load_text("{\"kind\": \"log\"," + dump_json_pretty(saved_json()).substr(1)).error(),
            "duplicate field `kind`");
  // Text that is not JSON at all gives the parser's message with its position.
  EXPECT_THAT(load_text("{").error(), HasSubstr("line 1"));
}

TEST(DbBackupStateTest, ListingTakesOnlyReadableRecordFiles) {
  TempDir dir;
  // A folder that does not exist is an empty list and no error, as before the first backup.
  EXPECT_TRUE(list_db_states(dir / "missing").empty());

  ASSERT_TRUE(save_db_state(dir.path(), full_state()).has_value());
  // None of these may be listed: another extension, broken JSON, the extension in capitals, a name
  // that is nothing but the extension, and a folder. Two of them are copies of the good record, so
  // taking either would list it twice.
  write_text(dir / "8c1d6c1e-4a8f-4b7e-9a51-0c7d5e3f2a10.json", "{\"task_id\": \"x\"}");
  write_text(dir / "damaged.dbjson", "{\"taskId\": ");
  std::filesystem::copy_file(record_file(dir), dir / "upper.DBJSON");
  std::filesystem::copy_file(record_file(dir), dir / ".dbjson");
  std::filesystem::create_directory(dir / "folder.dbjson");
  EXPECT_EQ(list_db_states(dir.path()), std::vector<DbBackupState>{full_state()});

  // The id inside counts, not the file name.
  std::filesystem::rename(record_file(dir), dir / "renamed.dbjson");
  // Listing still takes the renamed file, while load_db_state, which is asked for a certain id,
  // refuses a record with another id inside.
  const auto listed = list_db_states(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].task_id, kId);
}

// A copied record would make two tasks save to the file of one.
TEST(DbBackupStateTest, ARecordUnderAnotherTasksNameIsRefused) {
  TempDir dir;
  ASSERT_TRUE(save_db_state(dir.path(), fresh_state()).has_value());
  // The copy is a readable record, but it still holds kId inside.
  std::filesystem::copy_file(record_file(dir), record_file(dir, "copy"));
  auto loaded = load_db_state(dir.path(), "copy");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "task id does not match its record file");
}

TEST(DbBackupStateTest, LoadAndRemoveOfWhatIsNotThere) {
  TempDir dir;
  // An id that cannot be a file name is treated like one without a record: loading finds nothing
  // and removing succeeds.
  for (const std::string& id : {kId, std::string(".."), std::string("a/b"), std::string()}) {
    SCOPED_TRACE(id);
    auto loaded = load_db_state(dir.path(), id);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(remove_db_state(dir.path(), id).has_value());
  }
  // An id that is not a plain name must never reach a file outside the folder.
  write_text(dir / "outside.dbjson", "{}");
  // Seen from this folder, "../outside" would be the file just written. Removing reports success
  // but must leave it alone.
  const auto folder = dir.path() / "backup_state";
  EXPECT_TRUE(remove_db_state(folder, "../outside").has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "outside.dbjson"));

  ASSERT_TRUE(save_db_state(folder, fresh_state()).has_value());
  EXPECT_TRUE(remove_db_state(folder, kId).has_value());
  EXPECT_FALSE(std::filesystem::exists(folder / (kId + ".dbjson")));
}

TEST(DbBackupKindTest, TextsAndFileExtensions) {
  // Only the exact lower-case names are recognised, with "differential" as a second name for
  // "diff". Anything else becomes a full backup, so "Log" with a capital is full and not log.
  const std::vector<std::pair<std::string, std::string>> parsed = {{"copy_full", "copy_full"},
                                                                   {"diff", "diff"},
                                                                   {"differential", "diff"},
                                                                   {"log", "log"},
                                                                   {"full", "full"},
                                                                   {"FULL", "full"},
                                                                   {"", "full"},
                                                                   {"weekly", "full"},
                                                                   {"Log", "full"}};
  for (const auto& [text, name] : parsed) {
    EXPECT_EQ(db_backup_kind_name(parse_db_backup_kind(text)), name) << text;
  }
  EXPECT_EQ(db_backup_file_extension(DbBackupKind::log), "trn");
  // A log backup has an extension of its own; the other kinds share one.
  for (const auto kind : {DbBackupKind::full, DbBackupKind::copy_full, DbBackupKind::diff}) {
    EXPECT_EQ(db_backup_file_extension(kind), "bak");
  }
}

TEST(DbBackupStateTest, UploadCountsAsStartedOnceAnIdOrAHashIsThere) {
  DbBackupState s = fresh_state();
  EXPECT_FALSE(db_upload_started(s));
  // A hash alone is enough, even with no upload id.
  s.source_sha256 = "ab";
  EXPECT_TRUE(db_upload_started(s));
  s.source_sha256.clear();
  // An empty id still counts, because the test is whether an id is present and not whether it has
  // text.
  s.upload_id = "";
  EXPECT_TRUE(db_upload_started(s));
}

}  // namespace
}  // namespace veltrin
