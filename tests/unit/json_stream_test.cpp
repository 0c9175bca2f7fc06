/*
 * Checks that write_pretty_with_list, which writes a JSON document in pieces and asks for the
 * elements of one list by index, gives the same text as dumping the whole document. Both the
 * function that makes an element and the one that takes a piece report failure through
 * std::expected.
 */
#include "util/json_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrin {
namespace {

// Joins the pieces into one string and, if pieces is given, notes the size of each, so a test can
// check how the text was cut as well as what it says.
std::expected<std::string, std::string> streamed(const Json& frame, const std::vector<Json>& list,
                                                 std::vector<std::size_t>* pieces = nullptr) {
  std::string text;
  auto written = write_pretty_with_list(
      frame, "files", list.size(),
      [&](std::size_t i) { return std::expected<Json, std::string>(list[i]); },
      [&](std::string_view piece) {
        text.append(piece);
        if (pieces) pieces->push_back(piece.size());
        return std::expected<void, std::string>();
      });
  if (!written) return std::unexpected(written.error());
  return text;
}

// Whatever the list holds, the pieces make up exactly the text of the whole document.
TEST(JsonStream, ThePiecesAreTheWholeDocumentsText) {
  const std::vector<std::vector<Json>> lists = {
      {},
      {Json{{"name", "一"}, {"parts", Json::object()}}},
      {Json{{"name", "a"}, {"parts", Json{{"1", "etag"}}}, {"nonce", Json::array({1, 2})}},
       Json("plain"), Json::array(), Json{{"deep", Json{{"er", Json::array({Json::object()})}}}}},
  };
  for (const auto& list : lists) {
    Json frame = Json::object();
    frame["task_id"] = "t";
    // The key must be in the frame to mark where the list goes; its elements come from the
    // callback alone.
    frame["files"] = Json::array();
    frame["after"] = Json{{"n", 1}};
    Json whole = frame;
    whole["files"] = Json(list);
    std::vector<std::size_t> pieces;
    auto text = streamed(frame, list, &pieces);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, dump_json_pretty(whole));
    // An empty list still takes 3 pieces, and the last list, with four elements, takes 7.
    EXPECT_EQ(pieces.size(), list.size() + 3)
        << "the head, an element each, the list's end, the tail";
  }
}

TEST(JsonStream, AnElementThatCannotBeMadeEndsTheText) {
  Json frame = Json{{"files", Json::array()}};
  std::string text;
  auto written = write_pretty_with_list(
      frame, "files", 2,
      [](std::size_t i) -> std::expected<Json, std::string> {
        // Element 0 succeeds first, so the failure comes in the middle of the list and its text
        // must reach the caller unchanged.
        if (i == 1) return std::unexpected(std::string("bad element"));
        return Json(1);
      },
      [&](std::string_view piece) {
        text.append(piece);
        return std::expected<void, std::string>();
      });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "bad element");
  // A frame without the key is refused even when the list is empty.
  EXPECT_FALSE(write_pretty_with_list(Json::object(), "files", 0, {}, [](std::string_view) {
    return std::expected<void, std::string>();
  }));
}

}  // namespace
}  // namespace veltrin
