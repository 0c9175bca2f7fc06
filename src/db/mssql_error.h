#pragma once

#include <string>
#include <utility>

namespace veltrin {

// The failure of any SQL Server work. The carried text is the library's or the system's own; the
// display text puts it into the kind's template.
struct MssqlError {
  enum class Kind {
    connect,                // "连接 SQL Server 失败: {}"
    query,                  // "执行 SQL 失败: {}"
    invalid_database_name,  // "无效的数据库名: {}"
    invalid_backup_path,    // "无效的备份路径: {}"
    other,                  // "{}": the text is already complete
    io,                     // "IO 错误: {}"
  };
  Kind kind;
  std::string text;

  static MssqlError connect(std::string t) { return {Kind::connect, std::move(t)}; }
  static MssqlError query(std::string t) { return {Kind::query, std::move(t)}; }
  static MssqlError other(std::string t) { return {Kind::other, std::move(t)}; }
  static MssqlError io(std::string t) { return {Kind::io, std::move(t)}; }

  std::string display() const;
};

}  // namespace veltrin
