/*
 * Pins down the JSON file that holds a backup's state, the faults that make it unreadable, and the
 * operations on a loaded record. Most tests save one filled record, change its JSON, load it again
 * and compare the whole record or the error text. A load has three outcomes: an error for an
 * unreadable file, an empty optional when there is no file, and a record. The file is named after
 * the task id, and that name must agree with the id inside, so the helpers pass both along.
 * Listing takes the same files but silently leaves out what does not load.
 */
#include "backup/backup_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "backup/backup_state_file.h"
#include "test_support.h"
#include "util/json.h"

namespace veltrin {
namespace {

using ::testing::HasSubstr;
using testing::read_text;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_text;

// Both the id inside full_state() and the base name of its file. Changed copies must be loaded
// under it, or the id check would fail them.
const std::string kId = "8c1d6c1e-4a8f-4b7e-9a51-0c7d5e3f2a10";

// Gives the fields values unlike their defaults, so that one lost in saving or loading shows up
// when whole records are compared.
FileUploadState full_file() {
  FileUploadState f;
  f.relative_path = "相册/2024/照片 1.jpg";
  f.absolute_path = "/home/用户/相册/2024/照片 1.jpg";
  // Both sizes are above 4294967295, so a 32-bit field on the way would cut them.
  f.original_size = 5'000'000'000ULL;
  f.encrypted_size = 5'000'123'456ULL;
  f.oss_key = "users/42/backups/t/1";
  f.checksum = std::string(64, 'a');
  // The quotes, line break and tab force the writer to escape and the reader to undo it.
  f.status = FileUploadStatus::failed("upload \"part 3\" failed:\n\ttimeout");
  f.upload_id = "0004B9894A22E5B1888A1E29F823";
  f.parts_total = 3;
  // The quotes belong to the tags themselves and must survive the round trip.
  f.parts_done = {{1, "\"etag-1\""}, {2, "\"etag-2\""}, {3, "\"etag-3\""}};
  f.stream_chunk_size = 4u << 20;
  f.nonce_prefix = {0, 17, 128, 255};
  f.stream_key_version = 1;
  f.source_sha256 = std::string(64, 'b');
  f.retry_failed_upload = true;
  f.unsupported_name = true;
  return f;
}

// Pairs the filled file with one left mostly at its defaults, so a single record covers both a
// present and an absent upload id.
BackupState full_state() {
  BackupState s;
  s.task_id = kId;
  s.backup_name = "每日备份";
  s.retention = BackupRetention{"inst-1", "weekly"};
  s.files.push_back(full_file());
  FileUploadState second;
  second.relative_path = "b.txt";
  second.absolute_path = "/home/u/b.txt";
  second.status = FileUploadStatus::uploading();
  s.files.push_back(second);
  // The largest 64-bit value, which neither a signed integer nor a double can hold exactly.
  s.total_bytes = std::numeric_limits<std::uint64_t>::max();
  s.uploaded_bytes = 7;
  s.key_check = "00112233445566778899aabbccddeeff";
  s.abandoned_uploads = {{"users/42/backups/t/0", "0004B9894A22E5B1888A1E29F822"}};
  return s;
}

// The saved text of full_state(), as the JSON a mutation starts from.
Json full_json() {
  TempDir dir;
  EXPECT_TRUE(save_backup_state(dir.path(), full_state()));
  // Goes through the real writer, so a change starts from exactly what a save produces. The parsed
  // value is returned on its own and does not need the temporary folder any more.
  return *parse_json(read_text(dir / (kId + ".json")));
}

// Writes the text under the file name that belongs to the id and loads it by that id. Calls with
// the same id reuse the one file, so a whole table of cases can share a folder.
std::expected<std::optional<BackupState>, std::string> load_text(const TempDir& dir,
                                                                 const std::string& id,
                                                                 const std::string& text) {
  write_text(dir / (id + ".json"), text);
  return load_backup_state(dir.path(), id);
}

// Returns a reference into the document, so assigning through it changes j. It needs "files" to be
// an array still, and j to be an object.
Json& file0(Json& j) {
  return j["files"][0];
}

// The filled record under another id, for testing file names that do or do not agree with it.
std::string text_with_id(const std::string& id) {
  Json j = full_json();
  j["task_id"] = id;
  return dump_json(j);
}

TEST(BackupStateFile, FullRecordRoundTripsAndSavesTheSameTextAgain) {
  TempDir dir;
  ASSERT_TRUE(save_backup_state(dir.path(), full_state()));
  const std::string first = read_text(dir / (kId + ".json"));
  auto loaded = load_backup_state(dir.path(), kId);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  // The first star opens the expected, the second the optional inside it.
  EXPECT_EQ(**loaded, full_state());

  ASSERT_TRUE(save_backup_state(dir.path(), **loaded));
  // Saving what was just loaded must give the same bytes, so repeated load and save cycles do not
  // drift.
  EXPECT_EQ(read_text(dir / (kId + ".json")), first);
  EXPECT_THAT(first, HasSubstr("\"absolute_path\": \"/home/用户/相册/2024/照片 1.jpg\""));
  EXPECT_THAT(first, HasSubstr("\"total_bytes\": 18446744073709551615"));
}

TEST(BackupStateFile, TextFormIsIndentedInKeyOrderWithoutFinalLineBreak) {
  BackupState s;
  s.task_id = "t1";
  s.backup_name = "照片";
  s.retention = BackupRetention{"inst", "g"};
  FileUploadState f;
  f.relative_path = "相册/a \"b\".jpg";
  f.absolute_path = "/home/u/相册/a \"b\".jpg";
  f.original_size = 10;
  f.oss_key = "k/1";
  f.status = FileUploadStatus::failed("line1\nline2");
  f.parts_total = 2;
  f.parts_done = {{1, "\"e1\""}};
  f.stream_chunk_size = 4194304;
  f.nonce_prefix = {1, 2, 3, 255};
  f.stream_key_version = 1;
  s.files.push_back(f);
  s.total_bytes = 10;

  BackupState empty;
  empty.task_id = "t2";
  FileUploadState no_parts;
  no_parts.status = FileUploadStatus::completed();
  // Copied from the empty record before its id is changed, so t2 has no files and t3 has one.
  BackupState one_plain_file = empty;
  one_plain_file.task_id = "t3";
  one_plain_file.files.push_back(no_parts);

  TempDir dir;
  for (const BackupState& state : {s, empty, one_plain_file})
    ASSERT_TRUE(save_backup_state(dir.path(), state));

  // Compared byte for byte: two spaces per level, fields in a fixed order, null for an absent
  // upload id, and nothing after the last brace. Part numbers become strings because JSON keys
  // must be strings.
  EXPECT_EQ(read_text(dir / "t1.json"), R"({
  "task_id": "t1",
  "backup_name": "照片",
  "retention": {
    "installationId": "inst",
    "group": "g"
  },
  "files": [
    {
      "relative_path": "相册/a \"b\".jpg",
      "absolute_path": "/home/u/相册/a \"b\".jpg",
      "original_size": 10,
      "encrypted_size": 0,
      "oss_key": "k/1",
      "checksum": "",
      "status": {
        "Failed": "line1\nline2"
      },
      "upload_id": null,
      "parts_total": 2,
      "parts_done": {
        "1": "\"e1\""
      },
      "stream_chunk_size": 4194304,
      "nonce_prefix": [
        1,
        2,
        3,
        255
      ],
      "stream_key_version": 1,
      "source_sha256": "",
      "retry_failed_upload": false,
      "unsupported_name": false
    }
  ],
  "total_bytes": 10,
  "uploaded_bytes": 0,
  "key_check": "",
  "abandoned_uploads": []
})");
  // Empty lists stay on one line as [] and an absent retention is written as null, not left out.
  EXPECT_EQ(read_text(dir / "t2.json"), R"({
  "task_id": "t2",
  "backup_name": "",
  "retention": null,
  "files": [],
  "total_bytes": 0,
  "uploaded_bytes": 0,
  "key_check": "",
  "abandoned_uploads": []
})");
  const std::string plain = read_text(dir / "t3.json");
  // A status without a message is a bare string; only the failed one above is an object that
  // carries its text.
  EXPECT_THAT(plain, HasSubstr("\"status\": \"Completed\",\n"));
  EXPECT_THAT(plain, HasSubstr("\"parts_done\": {},\n"));
  // Files written one after another read as one indented document.
  BackupState three_files = s;
  three_files.task_id = "t4";
  // A file without parts sits between two that have them, so the separators and indentation are
  // checked on both sides of an empty map.
  three_files.files = {f, no_parts, f};
  ASSERT_TRUE(save_backup_state(dir.path(), three_files));
  const std::string several = read_text(dir / "t4.json");
  // The general printer is the yardstick: parsing the saved text and printing it again must change
  // nothing.
  EXPECT_EQ(dump_json_pretty(parse_json(several).value()), several);
  EXPECT_EQ(count_completed_files(empty), 0u);
  EXPECT_EQ(sum_parts_total(empty), 0u);
}

TEST(BackupStateFile, MissingKeysWithDefaultsAndRepeatedPartsRead) {
  TempDir dir;
  // Also holds an unknown key given twice with different types and blank lines after the end;
  // neither is a fault. A known field given twice is one, as FaultsNameTheirPosition shows.
  auto loaded = load_text(dir, "a", R"({"task_id":"a","files":[{"relative_path":"r",
    "absolute_path":"/r","original_size":1,"encrypted_size":0,"oss_key":"k","checksum":"",
    "status":"Pending","upload_id":null,"parts_total":2,"parts_done":{"2":"x","2":"y","1":"z"},
    "x":1,"x":{"nested":[1,2]}}],"total_bytes":1,"uploaded_bytes":0}

)");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  const BackupState& s = **loaded;
  EXPECT_EQ(s.backup_name, "");
  EXPECT_FALSE(s.retention);
  ASSERT_EQ(s.files.size(), 1u);
  const FileUploadState& f = s.files[0];
  EXPECT_EQ(f.stream_chunk_size, 0u);
  EXPECT_EQ(f.nonce_prefix, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(f.stream_key_version, 0u);
  EXPECT_EQ(f.source_sha256, "");
  EXPECT_FALSE(f.retry_failed_upload);
  EXPECT_FALSE(f.unsupported_name);
  // Part 2 appears twice and the later value "y" stands. Part 1 comes first here although it was
  // written last.
  EXPECT_EQ(f.parts_done, (PartTags{{1, "z"}, {2, "y"}}));
  // A record of an older version names no key and no abandoned upload.
  EXPECT_EQ(s.key_check, "");
  EXPECT_TRUE(s.abandoned_uploads.empty());
}

// One change to the JSON that must still load. The expect function makes the same change to a copy
// of full_state(); an empty one says that the change must have no effect on the record.
struct ReadableCase {
  const char* name;
  std::function<void(Json&)> change;
  std::function<void(BackupState&)> expect;
};

TEST(BackupStateFile, AcceptedVariantsOfTheTextForm) {
  // Turns a record into its array form, where position replaces the name. It takes the first count
  // values in key order, so it relies on Json keeping the order in which the file was written.
  const auto to_values = [](const Json& object, std::size_t count) {
    Json values = Json::array();
    for (const auto& [key, value] : object.items())
      if (values.size() < count) values.push_back(value);
    return values;
  };
  const std::vector<ReadableCase> cases = {
      {"null retention", [](Json& j) { j["retention"] = nullptr; },
       [](BackupState& s) { s.retention.reset(); }},
      {"null upload id", [](Json& j) { file0(j)["upload_id"] = nullptr; },
       [](BackupState& s) { s.files[0].upload_id.reset(); }},
      {"unknown keys at every level",
       [](Json& j) {
         j["later"] = {{"deep", Json::array({1, nullptr})}};
         file0(j)["extra"] = "x";
         j["retention"]["note"] = 5;
       },
       [](BackupState&) {}},
      {"completed as an object",
       [](Json& j) {
         // A status without a message may also be an object whose value is null.
         file0(j)["status"] = {{"Completed", nullptr}};
       },
       [](BackupState& s) { s.files[0].status = FileUploadStatus::completed(); }},
      {"failed message kept",
       [](Json& j) {
         file0(j)["status"] = {{"Failed", "boom"}};
       },
       [](BackupState& s) { s.files[0].status = FileUploadStatus::failed("boom"); }},
      {"parts in descending order",
       [](Json& j) {
         // Rebuilt from the highest part down; the loaded record must equal the one whose parts
         // were written in ascending order.
         Json parts = Json::object();
         for (const char* n : {"3", "2", "1"})
           parts[n] = file0(j)["parts_done"][n];
         file0(j)["parts_done"] = parts;
       },
       [](BackupState&) {}},
      {"records as arrays, defaults left off the end",
       [&](Json& j) {
         // Works from the inside out, because names such as "files" no longer reach anything once
         // j is an array. The counts keep both retention fields, the ten file fields up to
         // parts_done, and the six record fields up to uploaded_bytes.
         j["retention"] = to_values(j["retention"], 2);
         file0(j) = to_values(file0(j), 10);
         j = to_values(j, 6);
       },
       [](BackupState& s) {
         // The fields cut off the end come back as defaults: six in the first file and two in the
         // record. The second file is still an object and keeps everything.
         FileUploadState& f = s.files[0];
         f.stream_chunk_size = 0;
         f.nonce_prefix = {};
         f.stream_key_version = 0;
         f.source_sha256.clear();
         f.retry_failed_upload = false;
         f.unsupported_name = false;
         s.key_check.clear();
         s.abandoned_uploads.clear();
       }},
      {"abandoned upload as an array",
       [](Json& j) {
         // Two plain strings in braces make a JSON array, read by position: the object key first,
         // then the upload id.
         j["abandoned_uploads"][0] = {"users/42/backups/t/0", "0004B9894A22E5B1888A1E29F822"};
       },
       [](BackupState&) {}},
  };
  TempDir dir;
  for (const ReadableCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one change cannot leak into the next.
    Json j = full_json();
    c.change(j);
    BackupState expected = full_state();
    c.expect(expected);
    auto loaded = load_text(dir, kId, dump_json_pretty(j));
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, expected);
  }
}

// One change to the JSON that must make the load fail. The position is left out of the message
// because it depends on the layout of the printed text.
struct UnreadableCase {
  std::function<void(Json&)> change;
  std::string message;  // before " at line L column C"
};

TEST(BackupStateFile, RecordFaultsMakeTheWholeFileUnreadable) {
  const std::string kVariants =
      "expected one of `Pending`, `Encrypting`, `Uploading`, `Completed`, `Failed`";
  const std::vector<UnreadableCase> cases = {
      {[](Json& j) { j.erase("task_id"); }, "missing field `task_id`"},
      {[](Json& j) { j["retention"].erase("group"); }, "missing field `group`"},
      {[](Json& j) { file0(j).erase("checksum"); }, "missing field `checksum`"},
      {[](Json& j) { j["backup_name"] = nullptr; }, "invalid type: null, expected a string"},
      {[](Json& j) { file0(j)["parts_done"] = nullptr; }, "invalid type: null, expected a map"},
      {[](Json& j) { file0(j)["stream_chunk_size"] = nullptr; },
       "invalid type: null, expected u32"},
      {[](Json& j) { j["retention"] = "weekly"; },
       "invalid type: string, expected struct BackupRetention"},
      {[](Json& j) { j["files"] = Json::object(); }, "invalid type: map, expected a sequence"},
      {[](Json& j) { file0(j) = 5; }, "invalid type: integer `5`, expected struct FileUploadState"},
      {[](Json& j) { file0(j)["absolute_path"] = 5; },
       "invalid type: integer `5`, expected path string"},
      {[](Json& j) { file0(j)["upload_id"] = 5; }, "invalid type: integer `5`, expected a string"},
      {[](Json& j) { file0(j)["retry_failed_upload"] = 1; },
       "invalid type: integer `1`, expected a boolean"},
      {[](Json& j) { file0(j)["status"] = "Failed"; },
       "invalid type: unit variant, expected newtype variant"},
      {[](Json& j) { file0(j)["status"] = "Paused"; }, "unknown variant `Paused`, " + kVariants},
      {[](Json& j) {
         // An unknown name is refused with the same message in the object form as in the bare
         // string above.
         file0(j)["status"] = {{"Paused", nullptr}};
       },
       "unknown variant `Paused`, " + kVariants},
      {[](Json& j) {
         // The failed status needs its text; null is not taken as an empty message.
         file0(j)["status"] = {{"Failed", nullptr}};
       },
       "invalid type: null, expected a string"},
      {[](Json& j) {
         // In the object form, a status without a message accepts null and nothing else.
         file0(j)["status"] = {{"Pending", 1}};
       },
       "invalid type: integer `1`, expected unit"},
      {[](Json& j) {
         // A status object holds exactly one variant, so a second key is a fault even when both
         // names are known.
         file0(j)["status"] = {{"Completed", nullptr}, {"Failed", "x"}};
       },
       "expected value"},
      {[](Json& j) { file0(j)["status"] = 3; }, "expected value"},
      {[](Json& j) {
         // Too few and too many numbers fail differently: three are reported as a wrong length,
         // while a fifth is reported as leftover text after the fourth.
         file0(j)["nonce_prefix"] = {1, 2, 3};
       },
       "invalid length 3, expected an array of length 4"},
      {[](Json& j) {
         file0(j)["nonce_prefix"] = {1, 2, 3, 4, 5};
       },
       "trailing characters"},
      {[](Json& j) {
         // One more than a byte can hold; the value is refused rather than wrapped to 0.
         file0(j)["nonce_prefix"] = {0, 0, 0, 256};
       },
       "invalid value: integer `256`, expected u8"},
      {[](Json& j) { file0(j)["parts_done"]["x1"] = "e"; },
       "invalid value: expected key to be a number in quotes"},
      {[](Json& j) { file0(j)["parts_done"]["1x"] = "e"; }, "invalid number"},
      {[](Json& j) { file0(j)["parts_done"]["-1"] = "e"; },
       "invalid value: integer `-1`, expected u32"},
      {[](Json& j) { file0(j)["parts_done"]["4294967296"] = "e"; },
       "invalid value: integer `4294967296`, expected u32"},
      {[](Json& j) { file0(j)["parts_done"]["4"] = 5; },
       "invalid type: integer `5`, expected a string"},
      {[](Json& j) { j["total_bytes"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {[](Json& j) { j["total_bytes"] = 1.5; }, "invalid type: floating point `1.5`, expected u64"},
      {[](Json& j) { file0(j)["parts_total"] = 4294967296ULL; },
       "invalid value: integer `4294967296`, expected u32"},
      {[](Json& j) { file0(j)["stream_key_version"] = 256; },
       "invalid value: integer `256`, expected u8"},
      {[](Json& j) {
         // Five values stop just before uploaded_bytes, which has no default. The accepted variant
         // above keeps six and loads; the 8 in the message counts the fields with defaults too.
         Json values = Json::array();
         for (const auto& [key, value] : j.items())
           if (values.size() < 5) values.push_back(value);
         j = values;
       },
       "invalid length 5, expected struct BackupState with 8 elements"},
      {[](Json& j) { j["abandoned_uploads"][0].erase("upload_id"); }, "missing field `upload_id`"},
      {[](Json& j) { j["key_check"] = nullptr; }, "invalid type: null, expected a string"},
      {[](Json& j) { file0(j)["unsupported_name"] = "yes"; },
       "invalid type: string, expected a boolean"},
  };
  TempDir dir;
  for (const UnreadableCase& c : cases) {
    SCOPED_TRACE(c.message);
    Json j = full_json();
    c.change(j);
    auto loaded = load_text(dir, kId, dump_json_pretty(j));
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error(), StartsWith(c.message + " at line "));
    // An unreadable file drops out of the listing and does not turn it into an error.
    EXPECT_TRUE(list_backup_states(dir.path()).empty());
  }
}

TEST(BackupStateFile, FaultsNameTheirPosition) {
  // Only the four record fields that have no default.
  const std::string kMinimal = R"({"task_id":"a","files":[],"total_bytes":0,"uploaded_bytes":0})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"task_id":"a","task_id":"a"})", "duplicate field `task_id` at line 1 column 24"},
      {"{\n  \"task_id\": \"a\",\n  \"files\": []\n}",
       "missing field `total_bytes` at line 4 column 1"},
      {"{\n  \"task_id\": 7,\n  \"files\": []\n}",
       "invalid type: integer `7`, expected a string at line 2 column 14"},
      {R"({"task_id":"a","files":{}})",
       "invalid type: map, expected a sequence at line 1 column 23"},
      {R"({"task_id":"a","retention":{"group":"g","group":"g"}})",
       "duplicate field `group` at line 1 column 47"},
      {"\xEF\xBB\xBF" + kMinimal, "expected value at line 1 column 1"},
  };
  TempDir dir;
  for (const auto& [text, message] : cases) {
    auto loaded = load_text(dir, "a", text);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error(), message);
  }
}

TEST(BackupStateFile, BrokenTextIsUnreadable) {
  // Placed under an unknown key below, so the depth limit holds for values that are skipped as
  // well.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"task_id":"a","files":[)", ""},
      {R"({"task_id":"a","files":[],"total_bytes":0,"uploaded_bytes":0} x)", ""},
      {R"({"task_id":"a","backup_name":"\ud800","files":[],"total_bytes":0,"uploaded_bytes":0})",
       ""},
      {R"({"task_id":"a","files":[],"total_bytes":-0,"uploaded_bytes":0})",
       "invalid type: floating point `-0`, expected u64"},
      {R"({"task_id":"a","x":)" + deep + R"(,"files":[],"total_bytes":0,"uploaded_bytes":0})",
       "recursion limit exceeded"},
  };
  TempDir dir;
  for (const auto& [text, message] : cases) {
    auto loaded = load_text(dir, "a", text);
    ASSERT_FALSE(loaded) << text;
    EXPECT_THAT(loaded.error(), StartsWith(message));
    EXPECT_THAT(loaded.error(), HasSubstr(" at line "));
  }
  // Kept out of the table because this message carries no position.
  auto not_utf8 =
      load_text(dir, "a",
                "{\"task_id\":\"a\",\"backup_name\":\"\xff\",\"files\":[],\"total_bytes\":0,"
                "\"uploaded_bytes\":0}");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "stream did not contain valid UTF-8");
}

TEST(BackupStateFile, MissingFilesAndIdsNamingNoFile) {
  TempDir dir;
  // A missing folder counts as no record, not as a failure, and removing from it succeeds as well.
  auto missing = load_backup_state(dir / "no" / "folder", kId);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(remove_backup_state(dir / "no" / "folder", kId));

  BackupState outside = full_state();
  // Saved one level above the folder used below, exactly where "../outside" would lead if the id
  // were simply joined to the path.
  outside.task_id = "outside";
  ASSERT_TRUE(save_backup_state(dir.path(), outside));
  const auto folder = dir / "backup_state";
  for (const char* id : {"../outside", "", ".", ".."}) {
    auto loaded = load_backup_state(folder, id);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(*loaded) << id;
    EXPECT_TRUE(remove_backup_state(folder, id));
  }
  // The removals reported success, so only the surviving file proves that none of them left the
  // folder.
  EXPECT_TRUE(std::filesystem::exists(dir / "outside.json"));
}

TEST(BackupStateFile, TaskIdMustBeThePlainBaseNameOfItsFile) {
  EXPECT_TRUE(is_plain_task_id(kId));
  EXPECT_TRUE(is_plain_task_id("a.b"));
  // Covers separators, the colon and control characters. The last one, U+0085, takes two bytes in
  // UTF-8, so a test for bytes below 0x20 would miss it. A dot within a longer name is fine, as
  // "a.b" shows.
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "a:b", "a\nb", "a\x7f", "a\xC2\x85"}) {
    EXPECT_FALSE(is_plain_task_id(bad)) << bad;
  }

  TempDir dir;
  // The file is a.json but its record says b. Saving goes by the id in the record, so accepting
  // this would send the next save to b.json and leave a.json stale.
  auto loaded = load_text(dir, "a", text_with_id("b"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "task id does not match its state file");
  EXPECT_TRUE(list_backup_states(dir.path()).empty());

  BackupState escaping = full_state();
  escaping.task_id = "../escape";
  // If the id were followed, the file would land in dir, beside the state folder, which is where
  // the next line looks.
  EXPECT_FALSE(save_backup_state(dir / "state", escaping));
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.json"));
}

TEST(BackupStateFile, ListKeepsOnlyRecordsThatLoad) {
  TempDir dir;
  EXPECT_TRUE(list_backup_states(dir / "missing").empty());

  ASSERT_TRUE(save_backup_state(dir.path(), full_state()));
  const std::string good = read_text(dir / (kId + ".json"));
  // Half of the text ends in the middle of the document and cannot be parsed.
  write_text(dir / "truncated.json", good.substr(0, good.size() / 2));
  // The id agrees with the base name here and in the next file, so only the extension can rule
  // them out; the match is case-sensitive.
  write_text(dir / "UPPER.JSON", text_with_id("UPPER"));
  write_text(dir / "db-task.dbjson", text_with_id("db-task"));
  write_text(dir / ".json", text_with_id(""));
  // A folder may carry a fitting name and must be passed over without ending the listing.
  std::filesystem::create_directories(dir / "folder.json");

  const auto listed = list_backup_states(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], full_state());
}

TEST(BackupStateFile, SaveCreatesTheFolderAndRefusesPathsThatAreNotUtf8) {
  TempDir dir;
  // None of the three levels exists yet, so the save has to create the whole chain.
  const auto folder = dir / "roaming" / "app" / "backup_state";
  ASSERT_TRUE(save_backup_state(folder, full_state()));
  const std::string before = read_text(folder / (kId + ".json"));

  BackupState bad = full_state();
  // The bytes 0xff and 0xfe never occur in UTF-8, so this path cannot be written as JSON text.
  bad.files[1].absolute_path = std::filesystem::path("/home/u/\xff\xfe.txt");
  auto saved = save_backup_state(folder, bad);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "path contains invalid UTF-8 characters");
  // The refused record has the same id as the saved one, so this shows that the old file is
  // neither emptied nor partly overwritten.
  EXPECT_EQ(read_text(folder / (kId + ".json")), before);

  ASSERT_TRUE(remove_backup_state(folder, kId));
  EXPECT_FALSE(std::filesystem::exists(folder / (kId + ".json")));
  // Counts every entry in the folder, so a temporary file left behind by either save would show up
  // too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0);
}

TEST(BackupStateOps, ResetFailedFilesResetsFailuresAndRetriesOnly) {
  BackupState s = full_state();
  s.abandoned_uploads.clear();
  // Five copies of one file; the unique keys and upload ids set next let the abandoned list show
  // which file each entry came from.
  s.files.assign(5, full_file());
  for (std::size_t i = 0; i < s.files.size(); ++i) {
    s.files[i].oss_key = "k/" + std::to_string(i);
    s.files[i].upload_id = "u-" + std::to_string(i);
    // full_file() sets this flag, and it bars a reset, so it is cleared here and set again for
    // file 4 only.
    s.files[i].unsupported_name = false;
  }
  // Still marked for retry by full_file(), yet a completed file is left alone.
  s.files[0].status = FileUploadStatus::completed();
  s.files[1].status = FileUploadStatus::failed("network");
  s.files[1].retry_failed_upload = false;
  s.files[2].status = FileUploadStatus::pending();
  s.files[2].retry_failed_upload = false;
  // Not failed, but its retry mark is enough to have it reset; file 2, pending and without the
  // mark, stays as it is.
  s.files[3].status = FileUploadStatus::uploading();
  s.files[3].retry_failed_upload = true;
  // Failed for good: it is never sent, so it is not reset either.
  s.files[4].status = FileUploadStatus::failed("文件名不是有效的 UTF-8 编码，无法备份: /a?");
  s.files[4].unsupported_name = true;
  const BackupState before = s;

  EXPECT_EQ(reset_failed_files(s), 2u);
  for (std::size_t i : {0u, 2u, 4u})
    EXPECT_EQ(s.files[i], before.files[i]) << i;
  for (std::size_t i : {1u, 3u}) {
    FileUploadState expected = before.files[i];
    // Everything tied to the old upload goes: its id, its finished parts, the part count and the
    // encrypted size. File 1 started without the retry mark, so the reset also sets it.
    expected.status = FileUploadStatus::pending();
    expected.upload_id.reset();
    expected.parts_done.clear();
    expected.parts_total = 0;
    expected.encrypted_size = 0;
    expected.retry_failed_upload = true;
    EXPECT_EQ(s.files[i], expected) << i;
  }
  // The uploads that are not carried on are kept until they are aborted.
  EXPECT_EQ(s.abandoned_uploads, (std::vector<OpenUpload>{{"k/1", "u-1"}, {"k/3", "u-3"}}));
  // The byte count of the record is not worked out again by a reset.
  EXPECT_EQ(s.uploaded_bytes, before.uploaded_bytes);
}

TEST(BackupStateOps, CountsCompletedFilesAndWrapsThePartSum) {
  BackupState s = full_state();
  s.files[0].status = FileUploadStatus::completed();
  // The sum is kept in 32 bits: 4294967295 + 2 wraps around to 1 instead of failing.
  s.files[0].parts_total = std::numeric_limits<std::uint32_t>::max();
  s.files[1].parts_total = 2;
  EXPECT_EQ(count_completed_files(s), 1u);
  EXPECT_EQ(sum_parts_total(s), 1u);
}

TEST(BackupRetentionArg, ReadsObjectOrPairAndNamesFaults) {
  const BackupRetention expected{"inst", "g"};
  // The extra key is ignored in the object form, whereas an extra array element is a fault, as the
  // table below shows.
  EXPECT_EQ(read_backup_retention(Json{{"installationId", "inst"}, {"group", "g"}, {"x", 1}}),
            expected);
  EXPECT_EQ(read_backup_retention(Json::array({"inst", "g"})), expected);
  EXPECT_EQ(backup_retention_to_json(expected), (Json{{"installationId", "inst"}, {"group", "g"}}));

  // These messages name no line or column, unlike those of the state file, because the value has
  // already been parsed. An array must have exactly two elements.
  const std::vector<std::pair<Json, std::string>> faults = {
      {Json{{"installationId", "inst"}}, "missing field `group`"},
      {Json{{"installationId", 1}, {"group", "g"}}, "invalid type: integer `1`, expected a string"},
      {Json::array({"inst"}), "invalid length 1, expected struct BackupRetention with 2 elements"},
      {Json::array({"inst", "g", "x"}), "invalid length 3, expected fewer elements in array"},
      {Json(true), "invalid type: boolean `true`, expected struct BackupRetention"},
  };
  for (const auto& [value, message] : faults) {
    auto read = read_backup_retention(value);
    ASSERT_FALSE(read) << dump_json(value);
    EXPECT_EQ(read.error(), message);
  }
}

}  // namespace
}  // namespace veltrin
