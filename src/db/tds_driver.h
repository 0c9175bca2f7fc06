#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <expected>
#include <string>

namespace veltrin {

// FreeTDS's ODBC driver, loaded from its own file and called without a driver manager. A driver
// manager reads the connection text first, by rules of its own (a braced value ends at the first
// "}", a keyword given again wins), to choose the driver library: a value the user typed could
// name another library or slip in an attribute. Here only the driver's own parser reads it.
struct TdsDriver {
  SQLRETURN (*alloc_handle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
  SQLRETURN (*free_handle)(SQLSMALLINT, SQLHANDLE);
  SQLRETURN (*set_env_attr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*set_connect_attr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN(*driver_connect)
  (SQLHDBC, SQLHWND, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLUSMALLINT);
  SQLRETURN (*disconnect)(SQLHDBC);
  SQLRETURN(*get_diag_rec)
  (SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLWCHAR*, SQLINTEGER*, SQLWCHAR*, SQLSMALLINT,
   SQLSMALLINT*);
  SQLRETURN (*exec_direct)(SQLHSTMT, SQLWCHAR*, SQLINTEGER);
  SQLRETURN (*more_results)(SQLHSTMT);
  SQLRETURN (*num_result_cols)(SQLHSTMT, SQLSMALLINT*);
  SQLRETURN (*fetch)(SQLHSTMT);
  SQLRETURN (*get_data)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
};

// The driver, loaded on first use and kept for the life of the process; or why it cannot be.
std::expected<const TdsDriver*, std::string> tds_driver();

}  // namespace veltrin
