/*
 * Checks that a download item can be read from a JSON object or from a four-element array, and
 * which exact error text a value of the wrong shape gets.
 */
#include "commands/download_cmd.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(DownloadFileItemReader, ObjectAndArrayForms) {
  // The unknown key "extra" is ignored. The array carries the same fields by position, in the
  // order backup_id, file_name, oss_key, file_size.
  const Json object = {
      {"backup_id", "b"}, {"file_name", "n"}, {"oss_key", "k"}, {"file_size", 5}, {"extra", true}};
  const Json array = {"b", "n", "k", 5};
  for (const Json& value : {object, array}) {
    auto item = read_download_file_item(value);
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->backup_id, "b");
    EXPECT_EQ(item->file_name, "n");
    EXPECT_EQ(item->oss_key, "k");
    EXPECT_EQ(item->file_size, 5u);
  }
}

TEST(DownloadFileItemReader, Refusals) {
  // An array must have exactly four elements, and too few and too many are worded differently. For
  // file_size, -1 is an invalid value but 1.5 an invalid type.
  const std::pair<Json, std::string> cases[] = {
      {{{"backup_id", "b"}, {"file_name", "n"}, {"file_size", 1}}, "missing field `oss_key`"},
      {{"b", "n", "k", -1}, "invalid value: integer `-1`, expected u64"},
      {{"b", "n", "k", 1.5}, "invalid type: floating point `1.5`, expected u64"},
      {{"b", "n", "k"}, "invalid length 3, expected struct DownloadFileItem with 4 elements"},
      {{"b", "n", "k", 1, 2}, "invalid length 5, expected fewer elements in array"},
      {{"b", 7, "k", 1}, "invalid type: integer `7`, expected a string"},
      {"text", "invalid type: string, expected struct DownloadFileItem"},
  };
  for (const auto& [value, text] : cases) {
    auto item = read_download_file_item(value);
    ASSERT_FALSE(item) << value.dump();
    EXPECT_EQ(item.error(), text) << value.dump();
  }
}

}  // namespace
}  // namespace veltrin
