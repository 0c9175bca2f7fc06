/*
 * Picks a fixed template by the error's kind and puts the carried text into it; `other`, and a
 * value outside the enum, give the text back unchanged.
 */
#include "db/mssql_error.h"

#include <fmt/format.h>

namespace veltrin {

std::string MssqlError::display() const {
  switch (kind) {
    case Kind::connect:
      return fmt::format("连接 SQL Server 失败: {}", text);
    case Kind::query:
      return fmt::format("执行 SQL 失败: {}", text);
    case Kind::invalid_database_name:
      return fmt::format("无效的数据库名: {}", text);
    case Kind::invalid_backup_path:
      return fmt::format("无效的备份路径: {}", text);
    case Kind::other:
      return text;
    case Kind::io:
      return fmt::format("IO 错误: {}", text);
  }
  return text;
}

}  // namespace veltrin
