/*
 * Checks how a command's arguments are read from its payload and how a failed read is worded. Most
 * tests run a table of JSON payloads through check, which builds a CommandArgs for the command
 * `probe`, calls one reader and turns the result into Json, so that one table form serves readers
 * of different types. The path readers are tested apart, since their errors are Json values and
 * not strings. A failure found while reading is compared with kFrame in front; the refusal of a
 * NUL is compared exactly as it was passed in.
 */
#include "app/command_args.h"

#include <gtest/gtest.h>

#include <optional>

#include "commands/sts_input.h"

namespace veltrin {
namespace {

// Both names are part of the frame, so the tests that compare with it build their CommandArgs for
// "probe" and read the key "value"; another name needs another frame.
const std::string kFrame = "invalid args `value` for command `probe`: ";

struct Case {
  const char* payload;   // JSON text of the arguments object
  const char* expected;  // the value read as JSON text, or the reason after the frame
  // Decides which of its two meanings `expected` has.
  bool ok;
};

// Reads "value" with `read` from each case's payload and compares with the case.
template <typename T>
CommandArgs::Read<Json> as_json(const CommandArgs::Read<T>& read) {
  // The error is passed on untouched, so the table sees the reader's own wording.
  if (!read) return std::unexpected(read.error());
  return Json(*read);
}

// Read is left open because each lambda returns a result of its own type; as_json brings them all
// to Read<Json> before anything is compared.
template <typename Read>
void check(const std::vector<Case>& cases, Read read) {
  for (const auto& c : cases) {
    // The payload text has to be valid JSON, because the parse result is used unchecked.
    const Payload payload = *parse_json(c.payload);
    const CommandArgs args("probe", payload);
    auto result = as_json(read(args));
    if (c.ok) {
      // ASSERT leaves only check: the rest of this table is skipped, but the calling test goes on
      // with its next table.
      ASSERT_TRUE(result) << c.payload << " -> " << result.error();
      // Comparing serialised text keeps types apart: the text abc is expected with its quotes, the
      // number 7 would be expected without.
      EXPECT_EQ(dump_json(*result), c.expected) << c.payload;
    } else {
      ASSERT_FALSE(result) << c.payload;
      EXPECT_EQ(result.error(), kFrame + c.expected) << c.payload;
    }
  }
}

// Optional readers are converted by this overload inside their lambdas. What check then receives
// is already a Read<Json>, which it sends through the plain overload.
template <typename T>
CommandArgs::Read<Json> as_json(const CommandArgs::Read<std::optional<T>>& read) {
  if (!read) return std::unexpected(read.error());
  return read->has_value() ? Json(**read) : Json();
}

// With the frame in front, {} gives "invalid args `value` for command `probe`: command probe
// missing required key value".
const char* const kMissing = "command probe missing required key value";

TEST(CommandArgs, RequiredReaders) {
  // A required reader tells an absent key from a null one: the first gives the missing-key text,
  // the second a type error.
  check({{R"({"value": "abc"})", R"("abc")", true},
         {R"({})", kMissing, false},
         {R"({"Value": "abc"})", kMissing, false},  // keys match exactly
         {R"({"value": null})", "invalid type: null, expected a string", false},
         {R"({"value": 5})", "invalid type: integer `5`, expected a string", false}},
        [](const CommandArgs& a) { return a.text("value"); });

  check({{R"({"value": true})", "true", true},
         {R"({"value": "yes"})", "invalid type: string, expected a boolean", false},
         {R"({"value": 1})", "invalid type: integer `1`, expected a boolean", false}},
        [](const CommandArgs& a) { return a.boolean("value"); });

  // 4294967295 is the largest u32. One more, or -1, is still an integer and fails as "invalid
  // value"; 1.5 and "7" have the wrong type and fail as "invalid type".
  check({{R"({"value": 4294967295})", "4294967295", true},
         {R"({"value": 4294967296})", "invalid value: integer `4294967296`, expected u32", false},
         {R"({"value": -1})", "invalid value: integer `-1`, expected u32", false},
         {R"({"value": 1.5})", "invalid type: floating point `1.5`, expected u32", false},
         {R"({"value": "7"})", "invalid type: string, expected u32", false}},
        [](const CommandArgs& a) { return a.u32("value"); });

  // One bad element fails the whole list, and the error describes that element, not the list.
  check({{R"({"value": ["a", "b"]})", R"(["a","b"])", true},
         {R"({"value": []})", "[]", true},
         {R"({"value": ["a", 1]})", "invalid type: integer `1`, expected a string", false},
         {R"({"value": "a"})", "invalid type: string, expected a sequence", false},
         {R"({"value": {"a": 1}})", "invalid type: map, expected a sequence", false}},
        [](const CommandArgs& a) { return a.text_list("value"); });
}

TEST(CommandArgs, OptionalReadersTakeNullAndAbsenceAsNotGiven) {
  // as_json shows an empty optional as null, so the first row also proves that a given false stays
  // apart from no value.
  check({{R"({"value": false})", "false", true},
         {R"({"value": null})", "null", true},
         {R"({})", "null", true},
         {R"({"value": "true"})", "invalid type: string, expected a boolean", false}},
        [](const CommandArgs& a) { return as_json(a.optional_boolean("value")); });
  check({{R"({"value": "x"})", R"("x")", true}, {R"({"value": null})", "null", true}},
        [](const CommandArgs& a) { return as_json(a.optional_text("value")); });
}

TEST(CommandArgs, RecordReaderFailuresAreFramed) {
  // An array fills the struct by position: the fourth of the six values, "b", comes out as the
  // bucket. An object is an accepted form and fails only on the field it lacks, while a plain
  // string fails on its type.
  check({{R"({"value": ["k", "s", "t", "b", "r", "p"]})", R"("b")", true},
         {R"({"value": "creds"})", "invalid type: string, expected struct StsInput", false},
         {R"({"value": {}})", "missing field `access_key_id`", false}},
        [](const CommandArgs& a) {
          auto sts = a.record<StsInput>("value", read_sts_input);
          return sts ? CommandArgs::Read<Json>(sts->bucket) : std::unexpected(sts.error());
        });
}

// The system ends a path at NUL, so a path or name holding one would act on another file: it is
// refused with the command's own failure, given by the command. Other failures are framed.
TEST(CommandArgs, PathReadersRefuseNul) {
  const Json refusal{{"code", "INVALID_PATH"}, {"message", "路径包含无效字符"}};
  // Hides the Case above and holds Json values, because a C string would end at the NUL. The
  // std::string below is given its length instead: 13 bytes of path, the NUL and 4 bytes of ".pdf"
  // make 18.
  struct Case {
    Json payload;
    std::optional<Json> value;  // nullopt: refused
  };
  const Case cases[] = {
      {Json{{"value", "/home/u/a.txt"}}, Json("/home/u/a.txt")},
      {Json{{"value", "名字 \\ with\ttab"}}, Json("名字 \\ with\ttab")},
      {Json{{"value", std::string("/home/u/a.txt\0.pdf", 18)}}, std::nullopt},
      {Json{{"value", std::string("\0", 1)}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Payload payload = c.payload;
    const CommandArgs args("probe", payload);
    const auto read = args.path("value", refusal);
    if (c.value) {
      ASSERT_TRUE(read) << c.payload;
      EXPECT_EQ(Json(*read), *c.value);
    } else {
      ASSERT_FALSE(read) << c.payload;
      EXPECT_EQ(read.error(), refusal);
      // When the command gives no refusal of its own, the error is the bare message as a JSON
      // string, still without the frame.
      EXPECT_EQ(args.path("value").error(), Json("路径包含无效字符"));
    }
    // The same value placed after a good path: one refused element refuses the list.
    const Payload listed = Json{{"value", Json::array({"/ok", c.payload["value"]})}};
    const auto list = CommandArgs("probe", listed).path_list("value", refusal);
    EXPECT_EQ(list.has_value(), c.value.has_value()) << c.payload;
  }
  // The given refusal stands for a NUL only; an absent key or a wrong type is framed as in the
  // other readers.
  const Payload missing = Json::object();
  EXPECT_EQ(CommandArgs("probe", missing).path("value", refusal).error(), Json(kFrame + kMissing));
  const Payload wrong = Json{{"value", 5}};
  EXPECT_EQ(CommandArgs("probe", wrong).path_list("value").error(),
            Json(kFrame + "invalid type: integer `5`, expected a sequence"));
}

TEST(CommandArgs, BytesPayloadFailsEveryDataArgument) {
  const Payload payload = RawBytes{{1, 2, 3}};
  const CommandArgs args("probe", payload);
  const std::string expected =
      kFrame + "command probe expected a value for key value but the IPC call used a bytes payload";
  EXPECT_EQ(args.text("value").error(), expected);
  // Even an optional reader fails here: a bytes payload is an error and does not count as "not
  // given".
  EXPECT_EQ(args.optional_boolean("value").error(), expected);
  EXPECT_EQ(args.text_list("value").error(), expected);
}

TEST(CommandArgs, PayloadThatIsNotAnObjectHasNoKeys) {
  // The array holds the text "value", which must not be taken for a key. Unlike a bytes payload,
  // this one reads as having no arguments, so the optional reader succeeds with nothing.
  const Payload payload = Json::array({"value"});
  const CommandArgs args("probe", payload);
  EXPECT_EQ(args.text("value").error(), kFrame + kMissing);
  EXPECT_FALSE(args.optional_text("value")->has_value());
}

}  // namespace
}  // namespace veltrin
