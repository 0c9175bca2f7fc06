/*
 * Saves, loads, edits and refuses lists of database sources, then checks the input a caller may
 * hand in and the view it gets back. The file tests share a fixture that keeps the list and the
 * key protecting its passwords in one temporary folder. They either save a list and read it back
 * as text, as JSON and as sources, or write the text by hand and see what the loading functions
 * make of it. The input tests follow two steps: read_db_source_input checks shape and types, then
 * source_from_input picks the login and fills in a missing id or port.
 */
#include "db/db_source.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/data_protection.h"
#include "test_support.h"
#include "util/encoding.h"

namespace veltrin {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Every field differs from its default except the port and the interval, so a field lost in a
// round trip shows up when the sources are compared.
DbSource sql_source(std::string id, std::string password) {
  return DbSource{std::move(id),
                  "财务库",
                  "db01\\SQLEXPRESS",
                  1433,
                  "Finance",
                  SqlLogin("backup", std::move(password)),
                  {true, "weekly", 3, 30, 60}};
}

DbSource windows_source(std::string id) {
  return DbSource{std::move(id), "local", ".", 1533, "Sales", WindowsLogin{}, {}};
}

// One file entry with the keys a reader cannot do without, and `extra` after them.
std::string entry(std::string_view id, std::string_view auth_kind, std::string_view extra = "") {
  // The doubled braces are literal ones for fmt. `extra` lands directly before the closing brace,
  // so it has to begin with a comma.
  return fmt::format(R"({{"id":"{}","name":"n","host":"h","database":"d","authKind":"{}"{}}})", id,
                     auth_kind, extra);
}

// Gives the text a saved password would have, for bytes that a save would not produce. If
// protection fails, the test is marked as failed and the empty blob is encoded, so the caller
// still gets a string.
std::string protected_text(std::span<const std::uint8_t> plain) {
  auto blob = platform::dpapi_protect(plain);
  EXPECT_TRUE(blob) << blob.error().text;
  return base64_encode(blob.value_or(std::vector<std::uint8_t>{}));
}

// Members are built in the order they are declared: dir_ has to come first because the key file
// and both paths derive from it. The key file setting is in place before a test body protects its
// first password.
class DbSourceFile : public ::testing::Test {
 protected:
  // Text that does not parse becomes a null Json, so the checks on it fail instead of reading an
  // error as a value.
  Json stored() const { return parse_json(read_text(file_)).value_or(Json()); }
  void write_file(const std::string& text) const { write_text(file_, text); }

  TempDir dir_;
  ScopedEnv key_file_{"VELTRIN_PROTECTION_KEY_FILE", (dir_ / "user.key").string()};
  // Two levels below dir_ and not created here, so the tests can tell whether an operation made
  // the folder.
  std::filesystem::path folder_ = dir_ / "roaming" / "com.veltrin.app";
  std::filesystem::path file_ = folder_ / "db_sources.json";
};

TEST_F(DbSourceFile, SavesOwnerOnlyPrettyJsonWithoutTheClearPassword) {
  const std::vector<DbSource> sources = {sql_source("a", "pässwört-密码"), windows_source("b")};
  ASSERT_TRUE(save_db_sources(folder_, sources));

  const std::string text = read_text(file_);
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"a\",\n    \"name\": \"财务库\",\n")) << text;
  EXPECT_TRUE(text.ends_with("  }\n]")) << text;
  EXPECT_EQ(text.find("pässwört"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds. 0600 leaves reading and writing to
  // the owner and nothing to group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const Json file = stored();
  std::vector<std::string> keys;
  // The keys come out in file order, so this list fixes the order as well as the set. An array
  // entry is read by position in this same order.
  for (const auto& [key, value] : file[0].items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "host", "port", "database", "authKind",
                                            "username", "protectedPassword", "scheduleEnabled",
                                            "scheduleFreq", "scheduleHour", "scheduleMinute",
                                            "intervalMinutes"}));
  EXPECT_EQ(file[0]["authKind"], "sql");
  EXPECT_EQ(file[0]["username"], "backup");
  EXPECT_EQ(file[1]["authKind"], "windows");
  // A Windows login has no credentials, yet both keys are written as null, so each entry keeps the
  // same 13 keys.
  EXPECT_TRUE(file[1]["username"].is_null());
  EXPECT_TRUE(file[1]["protectedPassword"].is_null());

  auto loaded = load_db_sources(folder_);
  ASSERT_TRUE(loaded) << loaded.error();
  // Equality covers the password too, so it was protected, encoded, decoded and restored without
  // losing its non-ASCII characters.
  EXPECT_EQ(*loaded, sources);

  // Protection gives a new blob on every save; nothing else changes.
  ASSERT_TRUE(save_db_sources(folder_, *loaded));
  Json again = stored();
  EXPECT_NE(again[0]["protectedPassword"], file[0]["protectedPassword"]);
  // With the one value that may differ put back, comparing the whole document shows that all the
  // others stayed the same.
  again[0]["protectedPassword"] = file[0]["protectedPassword"];
  EXPECT_EQ(again, file);
}

TEST_F(DbSourceFile, NoFileIsAnEmptyListUntilTheFirstUpsert) {
  EXPECT_EQ(load_db_sources(folder_).value(), std::vector<DbSource>{});
  EXPECT_FALSE(find_db_source(folder_, "a").value().has_value());
  EXPECT_EQ(delete_db_source(folder_, "a").value(), false);
  // Loading, finding and deleting in a missing folder succeed without creating it; only the upsert
  // below does.
  EXPECT_FALSE(std::filesystem::exists(folder_));

  ASSERT_TRUE(upsert_db_source(folder_, windows_source("a")));
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(find_db_source(folder_, "a").value(), windows_source("a"));
}

TEST_F(DbSourceFile, AbsentKeysTakeDefaultsAndTheNextSaveWritesThemAll) {
  // A SQL login without user name and password; a Windows entry, as an array of its first eight
  // values, that still carries credentials.
  write_file("[" + entry("s", "sql", R"(,"username":null,"protectedPassword":null)") +
             R"(,["w","n","h",1,"d","windows","someone","bm90IGEgYmxvYg=="]])");
  auto loaded = load_db_sources(folder_);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  const DbSource& sql = (*loaded)[0];
  EXPECT_EQ(sql.port, 1433);
  // Null credentials of a SQL login load as empty strings, not as an error or as a Windows login.
  EXPECT_EQ(sql.auth, DbAuth(SqlLogin("", "")));
  EXPECT_EQ(sql.schedule, SourceSchedule{});
  EXPECT_EQ(sql.schedule.freq, "daily");
  EXPECT_EQ(sql.schedule.interval_minutes, 60u);
  EXPECT_EQ((*loaded)[1].auth, DbAuth(WindowsLogin{}));

  ASSERT_TRUE(save_db_sources(folder_, *loaded));
  const Json file = stored();
  EXPECT_EQ(file[0].size(), 13u);
  EXPECT_EQ(file[0]["username"], "");
  // An empty password is still protected and written as text; null is kept for Windows logins.
  EXPECT_TRUE(file[0]["protectedPassword"].is_string());
  EXPECT_TRUE(file[1]["username"].is_null());
  EXPECT_TRUE(file[1]["protectedPassword"].is_null());
  EXPECT_EQ(load_db_sources(folder_).value(), *loaded);
}

TEST_F(DbSourceFile, ABadEntryFailsEveryOperationAndTheFileStays) {
  // The byte 0xff cannot occur in UTF-8, so this password decrypts well and fails only at the last
  // step, the check of its encoding.
  const std::vector<std::uint8_t> not_utf8 = {'p', 0xff, 'w'};
  // Stops inside the open string: each case below appends the value and the closing quote.
  const std::string pw = R"(,"username":"u","protectedPassword":")";
  struct Case {
    std::string text;
    std::string error;  // a whole text, or a prefix ending in ": "
  };
  // The cases fail at different stages: the login kind, the fields and their types, the JSON
  // itself, reading the text, and then decoding, decrypting and checking a password. Entries are
  // counted from 1 in the messages.
  const Case cases[] = {
      {"[" + entry("a", "SQL") + "]", "未知认证类型: SQL"},
      {"[" + entry("a", "Windows") + "]", "未知认证类型: Windows"},
      {R"([{"name":"n","host":"h","database":"d","authKind":"sql"}])",
       "解析数据源失败: missing field `id` in entry 1"},
      {"[" + entry("a", "sql", R"(,"port":65536)") + "]",
       "解析数据源失败: invalid value: integer `65536`, expected u16 in entry 1"},
      {"[" + entry("a", "sql", R"(,"scheduleFreq":null)") + "]",
       "解析数据源失败: invalid type: null, expected a string in entry 1"},
      {R"([["a","n","h",1,"d","sql","u"]])",
       "解析数据源失败: invalid length 7, expected struct StoredSource with 13 elements in entry "
       "1"},
      {R"({"id":"a"})", "解析数据源失败: invalid type: map, expected a sequence"},
      {"[] []", "解析数据源失败: "},
      {"[\"\xff\"]", "读取数据源失败: "},
      {"[" + entry("a", "sql", pw + "bm90=YmFzZTY0\"") + "]", "解析数据库密码失败: "},
      {"[" + entry("a", "sql", pw + "bm90IGEgcHJvdGVjdGVkIGJsb2IsIGp1c3QgdGV4dCBoZXJl\"") + "]",
       "解密数据库密码失败: DPAPI CryptUnprotectData failed"},
      {"[" + entry("a", "sql", pw + protected_text(not_utf8) + "\"") + "]", "数据库密码编码错误: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(c.text);
    // A message ending in ": " goes on with a detail from a lower layer, so only its start is
    // compared. The others have to match in full.
    const auto matches = [&](const std::string& error) {
      return c.error.ends_with(": ") ? error.starts_with(c.error) : error == c.error;
    };
    auto loaded = load_db_sources(folder_);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(matches(loaded.error())) << loaded.error();
    EXPECT_TRUE(matches(find_db_source(folder_, "a").error()));
    EXPECT_TRUE(matches(upsert_db_source(folder_, windows_source("b")).error()));
    EXPECT_TRUE(matches(delete_db_source(folder_, "a").error()));
    // The schedules need no login: only a file that cannot be read fails them.
    auto schedules = load_db_schedules(folder_);
    // The longer prefix matters: a password that cannot be decoded gives "解析数据库密码失败", which shares
    // its first characters with "解析数据源" but must take the other branch. An unknown login kind also
    // lands there, as the schedules load without looking at it.
    if (c.error.starts_with("读取") || c.error.starts_with("解析数据源")) {
      ASSERT_FALSE(schedules);
      EXPECT_TRUE(matches(schedules.error())) << schedules.error();
    } else {
      ASSERT_TRUE(schedules) << schedules.error();
      EXPECT_EQ(*schedules, (std::vector<DbSourceSchedule>{{"a", SourceSchedule{}}}));
    }
    // Upsert and delete load the list before they write, so a failed load must not replace the
    // text with a shorter list.
    EXPECT_EQ(read_text(file_), c.text);
  }
}

TEST_F(DbSourceFile, RepeatedIdsFindAndReplaceTheFirstAndDeleteAll) {
  // entry() has already written "name":"n"; the parser keeps the last of two equal keys, so the
  // names are "first" and "second".
  write_file("[" + entry("x", "windows", R"(,"name":"first")") + "," +
             entry("x", "windows", R"(,"name":"second")") + "]");
  EXPECT_EQ(find_db_source(folder_, "x").value()->name, "first");

  DbSource replacement = windows_source("x");
  ASSERT_TRUE(upsert_db_source(folder_, replacement));
  auto loaded = load_db_sources(folder_).value();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], replacement);
  EXPECT_EQ(loaded[1].name, "second");

  auto changed = update_db_source(folder_, "x", [](DbSource& s) { s.schedule.hour = 7; });
  // The outer result tells whether the file could be read and written, the inner one whether the
  // id was found.
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->schedule.hour, 7u);
  EXPECT_EQ(load_db_sources(folder_).value()[1].schedule.hour, 0u);
  // An unknown id is no error: the call succeeds with an empty optional.
  EXPECT_FALSE(update_db_source(folder_, "y", [](DbSource&) {}).value().has_value());

  EXPECT_EQ(delete_db_source(folder_, "x").value(), true);
  // Both entries are gone after one call, and the file stays behind as an empty array.
  EXPECT_EQ(read_text(file_), "[]");
}

TEST_F(DbSourceFile, WriteFailuresLeaveNoFile) {
  // A plain file stands where a parent folder is needed, so creating the folder fails before there
  // is anything to write.
  write_text(dir_ / "plain", "not a folder");
  auto in_file = save_db_sources(dir_ / "plain" / "app", {windows_source("a")});
  ASSERT_FALSE(in_file);
  EXPECT_TRUE(in_file.error().starts_with("创建数据目录失败: ")) << in_file.error();

  // Here the folder can be made, but a directory occupies the path of the file itself, so the
  // failure comes from the write.
  std::filesystem::create_directories(file_);
  auto over_folder = save_db_sources(folder_, {windows_source("a")});
  ASSERT_FALSE(over_folder);
  EXPECT_TRUE(over_folder.error().starts_with("写入数据源失败: ")) << over_folder.error();
}

TEST(DbSourceInput, ObjectAndArrayForms) {
  const Json object = {
      {"name", "n"}, {"host", "h"}, {"database", "d"}, {"authType", "sql"}, {"other", 1}};
  // The eight values end with the password and leave out the five of the schedule, which take
  // their defaults. The nulls stand for an absent id, port, user name and password.
  const Json short_array = {nullptr, "n", "h", nullptr, "d", "sql", nullptr, nullptr};
  for (const Json& value : {object, short_array}) {
    SCOPED_TRACE(value.dump());
    auto input = read_db_source_input(value);
    ASSERT_TRUE(input) << input.error();
    EXPECT_FALSE(input->id || input->port || input->username || input->password);
    EXPECT_EQ(input->auth_type, "sql");
    EXPECT_EQ(input->schedule, SourceSchedule{});
  }
  // Numbers that fit their types are kept as given, even an hour of 99 or a port of 0. Bringing a
  // schedule into range is left to source_schedule.
  auto full = read_db_source_input(
      {"i", "n", "h", 0, "d", "windows", "u", "p", true, "interval", 99, 75, 0});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->id, "i");
  EXPECT_EQ(full->port, 0);
  EXPECT_EQ(full->password, "p");
  EXPECT_EQ(full->schedule, (SourceSchedule{true, "interval", 99, 75, 0}));
}

TEST(DbSourceInput, Refusals) {
  const Json base = {{"name", "n"}, {"host", "h"}, {"database", "d"}, {"authType", "sql"}};
  // Each call changes a copy of `base`, so a case differs from valid input by one key and the
  // reason can only come from that key.
  const auto with = [&](const char* key, Json value) {
    Json v = base;
    v[key] = std::move(value);
    return v;
  };
  const auto without = [&](const char* key) {
    Json v = base;
    v.erase(key);
    return v;
  };
  // 65536 is one more than a u16 holds. An array of 7 ends before the password and one of 14 has a
  // value too many; the two get different messages.
  const std::pair<Json, std::string> cases[] = {
      {without("name"), "missing field `name`"},
      {without("authType"), "missing field `authType`"},
      {with("port", 65536), "invalid value: integer `65536`, expected u16"},
      {with("scheduleHour", -1), "invalid value: integer `-1`, expected u32"},
      {with("scheduleEnabled", nullptr), "invalid type: null, expected a boolean"},
      {with("password", 5), "invalid type: integer `5`, expected a string"},
      {Json{"i", "n", "h", 1, "d", "sql", "u"},
       "invalid length 7, expected struct DbSourceInput with 13 elements"},
      {Json{"i", "n", "h", 1, "d", "sql", "u", "p", true, "daily", 1, 2, 3, 4},
       "invalid length 14, expected fewer elements in array"},
      {Json("text"), "invalid type: string, expected struct DbSourceInput"},
  };
  for (const auto& [value, reason] : cases) {
    auto input = read_db_source_input(value);
    ASSERT_FALSE(input) << value.dump();
    EXPECT_EQ(input.error(), reason) << value.dump();
  }
}

TEST(DbSourceFromInput, LoginIdAndPort) {
  const auto input = [](Json value) { return read_db_source_input(value).value(); };
  const Json windows = {{"name", "n"},           {"host", "h"},     {"database", "d"},
                        {"authType", "windows"}, {"username", "u"}, {"password", "p"}};
  auto from_windows = source_from_input(input(windows));
  ASSERT_TRUE(from_windows);
  EXPECT_EQ(from_windows->auth, DbAuth(WindowsLogin{}));
  EXPECT_EQ(from_windows->port, 1433);
  // The id was absent, so one is generated: a version 4 UUID, with a 4 leading the third group and
  // 8, 9, a or b leading the fourth.
  EXPECT_TRUE(std::regex_match(
      from_windows->id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  auto bare_sql = source_from_input(input({"", "n", "h", nullptr, "d", "sql", nullptr, nullptr}));
  ASSERT_TRUE(bare_sql);
  // An empty id was given, not left out, so it is kept and no new one is generated.
  EXPECT_EQ(bare_sql->id, "");
  EXPECT_EQ(bare_sql->auth, DbAuth(SqlLogin("", "")));

  // Reading accepts "SQL" as a string; the refusal comes only when the login is chosen, where case
  // matters.
  auto other = source_from_input(input({"i", "n", "h", 1, "d", "SQL", "u", "p"}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "未知认证类型: SQL");
}

TEST(DbSourceView, NeverShowsThePassword) {
  const Json sql = db_source_view(sql_source("a", "secret"));
  // Comparing the whole object means an added key would fail the test as well. The login kind is
  // called authType here, as in the input, but authKind in the file.
  EXPECT_EQ(sql, Json::parse(R"({"id":"a","name":"财务库","host":"db01\\SQLEXPRESS","port":1433,
      "database":"Finance","authType":"sql","username":"backup","scheduleEnabled":true,
      "scheduleFreq":"weekly","scheduleHour":3,"scheduleMinute":30,"intervalMinutes":60})"));
  EXPECT_EQ(sql.dump().find("secret"), std::string::npos);
  const Json windows = db_source_view(windows_source("b"));
  EXPECT_EQ(windows["authType"], "windows");
  EXPECT_TRUE(windows["username"].is_null());
}

}  // namespace
}  // namespace veltrin
