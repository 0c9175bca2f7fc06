/*
 * Converts a SqlScenario from and to JSON. merge_scenario looks up each member of the changes in
 * the table from member_readers(), whose reader checks the value and stores it in the scenario's
 * field; members not mentioned keep what they had. It works on its own copy, so after an error the
 * caller's scenario is as before. scenario_json goes the other way, and default_scenario gives a
 * starting point to merge into.
 */
#include "sqlserver/sql_scenario.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace veltrin::dev {
namespace {

constexpr std::string_view kVersionText =
    "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) \n"
    "\tOct  8 2022 05:58:25 \n"
    "\tCopyright (C) 2022 Microsoft Corporation\n"
    "\tDeveloper Edition (64-bit) on Linux (Debian GNU/Linux 12 (bookworm)) <X64>";
constexpr std::string_view kEdition = "Developer Edition (64-bit)";

using Failure = std::unexpected<std::string>;

// Gives the readers one wording for a refused value. The Failure it returns converts to the
// std::expected of whichever reader called it.
Failure wrong(std::string_view member, std::string_view expected) {
  return Failure("scenario member \"" + std::string(member) + "\" must be " +
                 std::string(expected));
}

// Matches exactly {"noRow": true}. With false or with a further member the object is no match, and
// the answer readers then refuse it.
bool is_no_row(const Json& value) {
  return value.is_object() && value.size() == 1 && value.contains("noRow") &&
         value["noRow"] == true;
}

// Reverses read_text_answer and read_number_answer, and as a template serves both answer types.
// The value is written for AnswerForm::value alone; the other forms carry a placeholder there.
template <typename Answer>
Json answer_json(const Answer& answer) {
  switch (answer.form) {
    case AnswerForm::value:
      return answer.value;
    case AnswerForm::null:
      return nullptr;
    case AnswerForm::no_row:
      return Json{{"noRow", true}};
  }
  return nullptr;
}

std::expected<TextAnswer, std::string> read_text_answer(const Json& value,
                                                        std::string_view member) {
  if (value.is_null()) return TextAnswer{AnswerForm::null, ""};
  if (is_no_row(value)) return TextAnswer{AnswerForm::no_row, ""};
  if (value.is_string()) return TextAnswer{AnswerForm::value, value.get<std::string>()};
  return wrong(member, "a text, null or {\"noRow\": true}");
}

std::expected<NumberAnswer, std::string> read_number_answer(const Json& value,
                                                            std::string_view member) {
  if (value.is_null()) return NumberAnswer{AnswerForm::null, 0};
  if (is_no_row(value)) return NumberAnswer{AnswerForm::no_row, 0};
  if (value.is_number_integer()) return NumberAnswer{AnswerForm::value, value.get<std::int64_t>()};
  return wrong(member, "a whole number, null or {\"noRow\": true}");
}

std::expected<std::uint64_t, std::string> read_unsigned(const Json& value,
                                                        std::string_view member) {
  // A Json can hold a non-negative whole number as signed, for example when it was built from an
  // int, so the second test accepts that form as well.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return wrong(member, "a whole number of at least 0");
}

std::expected<std::string, std::string> read_text(const Json& value, std::string_view member) {
  if (!value.is_string()) return wrong(member, "a text");
  return value.get<std::string>();
}

// Takes the number itself or its text, so 911 and "911" give the same failure. The enumerators'
// own values are compared, which means that a new one must be added to this list and to the
// message.
std::expected<BackupFailure, std::string> read_failure(const Json& value, std::string_view member) {
  if (value == "none" || value == 0) return BackupFailure::none;
  for (BackupFailure failure : {BackupFailure::cannot_open, BackupFailure::no_database,
                                BackupFailure::simple_recovery, BackupFailure::no_full_backup}) {
    const int number = static_cast<int>(failure);
    if (value == number || value == std::to_string(number)) return failure;
  }
  return wrong(member, "\"none\", 3201, 911, 4208 or 3035");
}

// Writes a form that read_failure accepts: "none" or the plain number.
Json failure_json(BackupFailure failure) {
  if (failure == BackupFailure::none) return "none";
  return static_cast<int>(failure);
}

// Starts from fixed defaults and not from an existing database of that name: {"pause": true} gives
// a 40 MiB backup without failure, whatever was set earlier.
std::expected<DatabaseSetup, std::string> read_database(const Json& value,
                                                        const std::string& name) {
  const std::string member = "databases." + name;
  if (!value.is_object()) return wrong(member, "an object");
  DatabaseSetup setup{NumberAnswer{AnswerForm::value, 0}, 40 * kMiB, BackupFailure::none};
  // Remembers whether an estimate was given, because a backupSize may be read after this point in
  // any order and the fallback has to wait for the final size.
  bool estimated = false;
  for (const auto& [key, item] : value.items()) {
    const std::string path = member + "." + key;
    if (key == "sizeEstimate") {
      auto answer = read_number_answer(item, path);
      if (!answer) return Failure(answer.error());
      setup.size_estimate = *answer;
      estimated = true;
    } else if (key == "backupSize") {
      auto size = read_unsigned(item, path);
      if (!size) return Failure(size.error());
      setup.backup_size = *size;
    } else if (key == "failure") {
      auto failure = read_failure(item, path);
      if (!failure) return Failure(failure.error());
      setup.failure = *failure;
    } else if (key == "pause") {
      if (!item.is_boolean()) return wrong(path, "true or false");
      setup.pause = item.get<bool>();
    } else {
      // A misspelt member is an error that lists the known ones, so it cannot pass unnoticed as a
      // default.
      return Failure("unknown scenario member \"" + path +
                     "\" (known: sizeEstimate, backupSize, failure, pause)");
    }
  }
  // Without an estimate of its own a database estimates its backup's size.
  if (!estimated) setup.size_estimate.value = static_cast<std::int64_t>(setup.backup_size);
  return setup;
}

// Replaces the whole set: a database that the new object does not name is gone afterwards. The new
// map is built aside and moved in at the end, so a bad entry leaves the scenario's map untouched.
std::expected<void, std::string> read_databases(SqlScenario& scenario, const Json& value) {
  if (!value.is_object()) return wrong("databases", "an object of name: database");
  decltype(scenario.databases) databases;
  for (const auto& [name, item] : value.items()) {
    auto setup = read_database(item, name);
    if (!setup) return Failure(setup.error());
    databases[name] = *setup;
  }
  scenario.databases = std::move(databases);
  return {};
}

std::expected<void, std::string> read_instances(SqlScenario& scenario, const Json& value) {
  if (!value.is_object()) return wrong("instances", "an object of name: TCP port");
  // decltype takes over the field's exact map type, so the final move needs no conversion.
  decltype(scenario.instances) instances;
  for (const auto& [name, item] : value.items()) {
    // The range is tested on the 64-bit value before it is narrowed to int. 0 is kept as it is and
    // turned into a real port when browser_answer builds its reply.
    if (!item.is_number_integer() || item.get<std::int64_t>() < 0 ||
        item.get<std::int64_t>() > 65535) {
      return wrong("instances." + name, "a TCP port (0: this stand-in's)");
    }
    instances[name] = item.get<int>();
  }
  scenario.instances = std::move(instances);
  return {};
}

using MemberReader = std::function<std::expected<void, std::string>(SqlScenario&, const Json&)>;
using NamedReader = std::pair<std::string_view, MemberReader>;

// Builds a table entry's reader from a field and a function that parses one value. The field is
// assigned after a successful parse, so a refused value does not alter it. The lambda keeps the
// name as a string_view, so its characters must outlive the reader, as the literals in
// member_readers() do.
template <typename Field, typename Read>
MemberReader into(Field SqlScenario::*field, std::string_view member, Read read) {
  return [field, member, read](SqlScenario& scenario,
                               const Json& value) -> std::expected<void, std::string> {
    auto parsed = read(value, member);
    if (!parsed) return Failure(parsed.error());
    scenario.*field = std::move(*parsed);
    return {};
  };
}

// A value that is not a string and a string that names no mode end in the same error.
std::expected<tds::EncryptionMode, std::string> read_encryption(const Json& value,
                                                                std::string_view member) {
  if (value.is_string()) {
    if (auto mode = tds::encryption_mode_named(value.get<std::string>())) return *mode;
  }
  return wrong(member, "\"tls\", \"login-only\", \"not-supported\" or \"broken-tls\"");
}

std::expected<TlsBreak, std::string> read_tls_break(const Json& value, std::string_view member) {
  // Comparing a Json of another type with a string is simply false, so numbers or objects fall
  // through to the error without a type check.
  if (value == "close") return TlsBreak::close;
  if (value == "garbage") return TlsBreak::garbage;
  return wrong(member, "\"close\" or \"garbage\"");
}

std::string_view content_name(BackupContent content) {
  switch (content) {
    case BackupContent::pages:
      return "pages";
    case BackupContent::empty:
      return "empty";
    case BackupContent::random:
      break;
  }
  // random leaves the switch by its break, so this return serves it.
  return "random";
}

std::expected<BackupContent, std::string> read_content(const Json& value, std::string_view member) {
  if (value == "random") return BackupContent::random;
  if (value == "pages") return BackupContent::pages;
  if (value == "empty") return BackupContent::empty;
  return wrong(member, "\"random\", \"pages\" or \"empty\"");
}

std::expected<unsigned, std::string> read_file_mode(const Json& value, std::string_view member) {
  // The limit is octal, and JSON has no octal numbers: permissions of 0640 are written as 416. A
  // negative number is not held as unsigned and is refused.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 07777) {
    return wrong(member, "permission bits, 0 to 4095 (0o7777)");
  }
  return static_cast<unsigned>(value.get<std::uint64_t>());
}

std::expected<double, std::string> read_seconds(const Json& value, std::string_view member) {
  // Fractions are accepted, so 0.5 holds for half a second; whole numbers are converted to double.
  if (!value.is_number() || value.get<double>() < 0) return wrong(member, "a number of seconds");
  return value.get<double>();
}

// The one list of members that merge_scenario accepts, built on the first call and shared
// afterwards. Each name made with into() stands twice, first for the lookup and then for error
// messages, and the two should agree. databases and instances have readers of their own because
// they check and rebuild a map. A new member needs an entry here and, to be shown, one in
// scenario_json.
const std::vector<NamedReader>& member_readers() {
  static const std::vector<NamedReader> readers{
      {"encryption", into(&SqlScenario::encryption, "encryption", read_encryption)},
      {"tlsBreak", into(&SqlScenario::tls_break, "tlsBreak", read_tls_break)},
      {"user", into(&SqlScenario::user, "user", read_text)},
      {"password", into(&SqlScenario::password, "password", read_text)},
      {"keytab", into(&SqlScenario::keytab, "keytab", read_text)},
      {"version", into(&SqlScenario::version, "version", read_text_answer)},
      {"edition", into(&SqlScenario::edition, "edition", read_text_answer)},
      {"defaultBackupPath",
       into(&SqlScenario::default_backup_path, "defaultBackupPath", read_text_answer)},
      {"databases", read_databases},
      {"seed", into(&SqlScenario::seed, "seed", read_unsigned)},
      {"content", into(&SqlScenario::content, "content", read_content)},
      {"holdSeconds", into(&SqlScenario::hold_seconds, "holdSeconds", read_seconds)},
      {"instances", read_instances},
      {"account", into(&SqlScenario::account, "account", read_text)},
      {"fileMode", into(&SqlScenario::file_mode, "fileMode", read_file_mode)},
  };
  return readers;
}

// Built from the same table that the lookup uses, so the error text cannot fall out of step with
// what is accepted.
std::string known_members() {
  std::string names;
  for (const auto& [name, reader] : member_readers())
    names += (names.empty() ? "" : ", ") + std::string(name);
  return names;
}

}  // namespace

// Orders by lowercased bytes, so "Sales" and "SALES" are each not less than the other and count as
// one key in a map. The lambda takes unsigned char because std::tolower is undefined for negative
// values other than EOF.
bool Caseless::operator()(std::string_view a, std::string_view b) const {
  return std::ranges::lexicographical_compare(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

// Fields not assigned here keep the defaults of SqlScenario itself. The instance's port 0 stands
// for the server's own port, which need not be known yet.
SqlScenario default_scenario(const std::filesystem::path& backup_folder) {
  SqlScenario scenario;
  scenario.user = "sa";
  scenario.password = "Passw0rd!";
  scenario.version = {AnswerForm::value, std::string(kVersionText)};
  scenario.edition = {AnswerForm::value, std::string(kEdition)};
  scenario.default_backup_path = {AnswerForm::value, backup_folder.string()};
  scenario.databases["Sales"] = {NumberAnswer{AnswerForm::value, 48 * kMiB}, 40 * kMiB,
                                 BackupFailure::none};
  scenario.seed = 1;
  scenario.instances["VELTRINSQL"] = 0;
  return scenario;
}

// Uses the member names that merge_scenario reads, except that the password is given by its length
// alone. As passwordLength has no reader, the whole output cannot be passed back as changes.
Json scenario_json(const SqlScenario& scenario) {
  Json databases = Json::object();
  for (const auto& [name, setup] : scenario.databases) {
    databases[name] = {{"sizeEstimate", answer_json(setup.size_estimate)},
                       {"backupSize", setup.backup_size},
                       {"failure", failure_json(setup.failure)},
                       {"pause", setup.pause}};
  }
  Json instances = Json::object();
  for (const auto& [name, port] : scenario.instances)
    instances[name] = port;
  return Json{{"encryption", std::string(tds::encryption_mode_name(scenario.encryption))},
              {"tlsBreak", scenario.tls_break == TlsBreak::close ? "close" : "garbage"},
              {"user", scenario.user},
              {"passwordLength", scenario.password.size()},
              {"keytab", scenario.keytab},
              {"version", answer_json(scenario.version)},
              {"edition", answer_json(scenario.edition)},
              {"defaultBackupPath", answer_json(scenario.default_backup_path)},
              {"databases", databases},
              {"seed", scenario.seed},
              {"content", content_name(scenario.content)},
              {"holdSeconds", scenario.hold_seconds},
              {"instances", instances},
              {"account", scenario.account},
              {"fileMode", scenario.file_mode}};
}

std::expected<SqlScenario, std::string> merge_scenario(SqlScenario current, const Json& changes) {
  if (!changes.is_object()) return Failure("the scenario must be a JSON object");
  const auto& readers = member_readers();
  for (const auto& [name, value] : changes.items()) {
    // The projection compares each entry's name, and the reader beside it is then called.
    const auto reader = std::ranges::find(readers, name, &NamedReader::first);
    if (reader == readers.end()) {
      return Failure("unknown scenario member \"" + name + "\" (known: " + known_members() + ")");
    }
    // Members already applied are dropped along with current, so changes take effect together or
    // not at all.
    if (auto read = reader->second(current, value); !read) return Failure(read.error());
  }
  return current;
}

// Returns a copy of the entry, which stays valid when the scenario is later replaced. Its name is
// the key as stored, which the caller can use in place of the spelling it asked with.
std::optional<std::pair<std::string, DatabaseSetup>> find_database(const SqlScenario& scenario,
                                                                   std::string_view name) {
  const auto found = scenario.databases.find(std::string(name));
  if (found == scenario.databases.end()) return std::nullopt;
  return *found;
}

}  // namespace veltrin::dev
