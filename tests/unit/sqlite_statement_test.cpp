/*
 * Exercises StatementCache on an in-memory SQLite database: one SQL text is prepared again while
 * an earlier statement from it is still being stepped, after one was dropped halfway, and once
 * with SQL that cannot compile.
 */
#include "backend/sqlite_statement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <utility>
#include <vector>

namespace veltrin::dev {
namespace {

struct CloseDb {
  // sqlite3_close refuses while prepared statements are open, so the cache and its statements have
  // to be gone before the unique_ptr runs this.
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

std::vector<std::int64_t> rows(Statement& query) {
  std::vector<std::int64_t> found;
  // step() yields true for as long as there is a row and false at the end.
  while (query.step().value())
    found.push_back(query.integer(0));
  return found;
}

TEST(StatementCacheTest, ReusedStatementsStartOverAndOneInUseGetsAnotherBesideIt) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  {
    StatementCache statements(db.get());
    ASSERT_TRUE(statements.run("CREATE TABLE t (n INTEGER)", {}).has_value());
    for (std::int64_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(statements.run("INSERT INTO t (n) VALUES (?)", {n}).has_value());
    }
    const std::string from = "SELECT n FROM t WHERE n >= ? ORDER BY n";
    auto outer = statements.prepare(from, {std::int64_t{1}}).value();
    std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> seen;
    while (outer.step().value()) {
      // Same text as outer, which is mid-way through its rows. Sharing one statement would rebind
      // and rewind outer, so its loop would no longer visit 1, 2 and 3.
      auto inner = statements.prepare(from, {outer.integer(0)}).value();
      seen.emplace_back(outer.integer(0), rows(inner));
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>{
                        {1, {1, 2, 3}}, {2, {2, 3}}, {3, {3}}}));

    // Dropped halfway, a statement comes back from the start with the new values.
    {
      auto partly = statements.prepare(from, {std::int64_t{1}}).value();
      ASSERT_TRUE(partly.step().value());
    }
    auto again = statements.prepare(from, {std::int64_t{2}}).value();
    EXPECT_EQ(rows(again), (std::vector<std::int64_t>{2, 3}));
    // A compile error comes back as a value.
    EXPECT_FALSE(statements.prepare("SELECT nothing FROM nowhere", {}).has_value());
  }
}

}  // namespace
}  // namespace veltrin::dev
