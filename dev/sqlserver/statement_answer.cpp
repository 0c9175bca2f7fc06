/*
 * Turns the text of a batch into a reply without a SQL engine: the trimmed text is compared with a
 * few fixed queries, then tried as a size query, a BACKUP and a batch of settings, and the first
 * match decides. Query answers come from the scenario passed in, and no state is kept between
 * calls. Text that matches nothing becomes a syntax error, so a client whose wording differs from
 * the constants here gets an error instead of a wrong answer.
 */
#include "sqlserver/statement_answer.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/file_access.h"

namespace veltrin::dev {
namespace {

constexpr std::string_view kVersionQuery = "SELECT @@VERSION";
constexpr std::string_view kEditionQuery =
    "SELECT CAST(SERVERPROPERTY('Edition') AS NVARCHAR(128))";
constexpr std::string_view kBackupPathQuery =
    "SELECT CAST(SERVERPROPERTY('InstanceDefaultBackupPath') AS NVARCHAR(260))";
constexpr std::string_view kServiceAccountQuery =
    "SELECT CAST(service_account AS NVARCHAR(256)) FROM sys.dm_server_services WHERE servicename "
    "LIKE N'SQL Server (%'";
// The database name stands between this and kSizeQueryEnd. The size column counts 8 KiB pages, so
// 128 pages make 1048576 bytes; size_estimate is already in bytes and is not multiplied here.
constexpr std::string_view kSizeQueryStart =
    "SELECT CAST(COALESCE(SUM(CAST(size AS BIGINT)), 0) * 8192 AS BIGINT) FROM sys.master_files "
    "WHERE database_id = DB_ID(N'";
constexpr std::string_view kSizeQueryEnd = "')";
constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Keeps three cases apart: a row with the text, a row holding an empty Value for NULL, and no row
// at all. `chars` is the column's declared width and follows the length in the query's CAST where
// there is one.
ResultSet text_result(const TextAnswer& answer, std::uint16_t chars) {
  ResultSet result{tds::Column{tds::SqlType::nvarchar, chars, ""}, std::nullopt};
  if (answer.form == AnswerForm::value) result.row = tds::Value{answer.value};
  if (answer.form == AnswerForm::null) result.row = tds::Value{};
  return result;
}

ResultSet number_result(const NumberAnswer& answer) {
  ResultSet result{tds::Column{tds::SqlType::bigint, 0, ""}, std::nullopt};
  if (answer.form == AnswerForm::value) result.row = tds::Value{answer.value};
  if (answer.form == AnswerForm::null) result.row = tds::Value{};
  return result;
}

// The name inside N'...', with every ' doubled; nullopt when a lone ' ends it early.
std::optional<std::string> unquote(std::string_view literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] != '\'') {
      out += literal[i];
      continue;
    }
    // In O''Brien the pair yields one quote, giving O'Brien, and ++i steps over the second. In a'b
    // the quote would close the literal, so the text is not accepted as a name.
    if (i + 1 >= literal.size() || literal[i + 1] != '\'') return std::nullopt;
    out += '\'';
    ++i;
  }
  return out;
}

std::optional<ResultSet> size_result(const SqlScenario& scenario, std::string_view text) {
  if (!text.starts_with(kSizeQueryStart) || !text.ends_with(kSizeQueryEnd)) return std::nullopt;
  text.remove_prefix(kSizeQueryStart.size());
  text.remove_suffix(kSizeQueryEnd.size());
  const auto name = unquote(text);
  if (!name) return std::nullopt;
  const auto database = find_database(scenario, *name);
  // SUM over no files is NULL, which COALESCE turns into 0.
  if (!database) return number_result(NumberAnswer{AnswerForm::value, 0});
  return number_result(database->second.size_estimate);
}

// `word` must be in lower case, since only the line's letters are lowered. The length test keeps
// line[word.size()] in range, and the blank required there keeps "settle" from passing as "set".
bool starts_with_word(std::string_view line, std::string_view word) {
  if (line.size() <= word.size()) return false;
  const bool same = std::ranges::equal(line.substr(0, word.size()), word, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return same && kBlanks.find(line[word.size()]) != std::string_view::npos;
}

// Every line a SET or a USE, as the client libraries' own set-up batches are.
bool only_settings(std::string_view text) {
  bool any = false;
  while (!text.empty()) {
    // "SET A ON;\r\nUSE b" is cut into "SET A ON", a lone "\r" that trims to nothing and is
    // skipped, and "USE b".
    const auto end = text.find_first_of("\n;");
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty()) continue;
    if (!starts_with_word(line, "set") && !starts_with_word(line, "use")) return false;
    any = true;
  }
  return any;
}

Refused syntax_error(std::string_view text) {
  constexpr std::size_t kShown = 200;
  std::string near(text.substr(0, kShown));
  return Refused{tds::ServerMessage{true, 102, 1, 15, "Incorrect syntax near '" + near + "'."}};
}

}  // namespace

StatementAnswer answer_statement(const SqlScenario& scenario, std::string_view text) {
  text = trim(text);
  if (text == kVersionQuery) return text_result(scenario.version, 4000);
  if (text == kEditionQuery) return text_result(scenario.edition, 128);
  if (text == kBackupPathQuery) return text_result(scenario.default_backup_path, 260);
  if (text == kServiceAccountQuery) {
    // With no account set, BACKUP writes as the process's own user, so that name is reported.
    const std::string account =
        scenario.account.empty() ? platform::own_account_name() : scenario.account;
    return text_result({AnswerForm::value, account}, 256);
  }
  if (auto size = size_result(scenario, text)) return *size;
  if (auto backup = parse_backup(text)) return *backup;
  if (only_settings(text)) return Accepted{};
  return syntax_error(text);
}

}  // namespace veltrin::dev
