/*
 * Checks that read_sts_input accepts both a JSON object and a positional array, and that a refusal
 * gives an exact error text. Two builders supply a valid input of each shape; the tests alter
 * copies of these and compare either the fields read or the error returned.
 */
#include "commands/sts_input.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

// Every credential value carries this marker, so a test can tell that no failure echoes one.
const std::string kMark = "SECRET-7f3a";

Json full_object() {
  return Json{{"access_key_id", "id-" + kMark},
              {"access_key_secret", "secret-" + kMark},
              {"security_token", "token-" + kMark},
              {"bucket", "bucket-1"},
              {"region", "cn-hangzhou"},
              {"prefix", "users/42/"},
              {"api_base", "https://api.example"},
              {"auth_token", "auth-" + kMark}};
}

// Position takes the place of the key here: index 3 is read as bucket, and the optional api_base
// and auth_token would follow at 6 and 7.
Json six_values() {
  return Json::array(
      {"id-" + kMark, "secret-" + kMark, "token-" + kMark, "bucket-1", "cn-hangzhou", "users/42/"});
}

TEST(StsInput, ObjectFormReadsEveryFieldAndIgnoresUnknownKeys) {
  Json sts = full_object();
  sts["canWrite"] = true;
  sts["nested"] = {{"x", 1}};
  auto read = read_sts_input(sts);
  // ASSERT rather than EXPECT, so a failed read ends the test before read-> touches a value that
  // is not there.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->access_key_secret, "secret-" + kMark);
  EXPECT_EQ(read->prefix, "users/42/");
  EXPECT_EQ(read->api_base, "https://api.example");
  EXPECT_EQ(read->auth_token, "auth-" + kMark);
}

TEST(StsInput, OptionalFieldsMayBeNullOrAbsent) {
  Json sts = full_object();
  sts["api_base"] = nullptr;
  sts.erase("auth_token");
  auto read = read_sts_input(sts);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->api_base);
  EXPECT_FALSE(read->auth_token);
}

TEST(StsInput, ArraysOfSixToEightValuesAreAccepted) {
  Json six = six_values();
  Json seven = six;
  seven.push_back("https://api.example");
  Json eight = seven;
  // The null counts towards the length of eight but reads as no auth_token, like a null member in
  // the object form.
  eight.push_back(nullptr);

  auto a = read_sts_input(six);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->bucket, "bucket-1");
  EXPECT_FALSE(a->api_base);
  auto b = read_sts_input(seven);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->api_base, "https://api.example");
  EXPECT_FALSE(b->auth_token);
  auto c = read_sts_input(eight);
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->auth_token);
}

TEST(StsInput, RefusalsNameTheFaultButNoValue) {
  Json five = six_values();
  // Drops index 5, the prefix, leaving one value under the minimum of six.
  five.erase(5);
  Json nine = six_values();
  for (const char* extra : {"a", "b", "c"})
    nine.push_back(extra);
  Json missing_secret = full_object();
  // Two required fields are removed, yet the expected error names only this one, so the case also
  // pins which is reported.
  missing_secret.erase("access_key_secret");
  missing_secret.erase("region");
  Json numeric_bucket = full_object();
  numeric_bucket["bucket"] = 7;
  Json null_token = full_object();
  null_token["security_token"] = nullptr;
  Json bad_element = six_values();
  bad_element[1] = Json::object();

  // Integers and booleans appear in the error text, as in `7`, but a string is reported by type
  // alone, which keeps the marked one out.
  const std::pair<Json, std::string> cases[] = {
      {five, "invalid length 5, expected struct StsInput with 8 elements"},
      {nine, "invalid length 9, expected fewer elements in array"},
      {missing_secret, "missing field `access_key_secret`"},
      {numeric_bucket, "invalid type: integer `7`, expected a string"},
      {null_token, "invalid type: null, expected a string"},
      {bad_element, "invalid type: map, expected a string"},
      {Json("id-" + kMark), "invalid type: string, expected struct StsInput"},
      {Json(12), "invalid type: integer `12`, expected struct StsInput"},
      {Json(true), "invalid type: boolean `true`, expected struct StsInput"},
      {Json(), "invalid type: null, expected struct StsInput"},
  };
  for (const auto& [input, expected] : cases) {
    auto read = read_sts_input(input);
    ASSERT_FALSE(read) << dump_json(input);
    EXPECT_EQ(read.error(), expected);
    EXPECT_EQ(read.error().find(kMark), std::string::npos);
  }
}

}  // namespace
}  // namespace veltrin
