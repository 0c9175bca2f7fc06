/*
 * Builds asset tables from Brotli-packed files and checks what they serve and what they refuse.
 * The fixture packs a small page and a script at run time and adds one entry whose bytes don't
 * unpack. Most tests pass these entries with a policy to AssetTable::build and then ask for paths;
 * the last one calls with_policy directly. Faults in the page stop the build, while a damaged file
 * shows only when it is served.
 */
#include "shell/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltrin::shell {
namespace {

// `size` is the room in the buffer going in and the packed length coming out, so the buffer is cut
// to it afterwards.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

constexpr char kPolicy[] = "default-src 'self'; img-src 'self' data:";
const std::string kIndex = "<!doctype html><html><head><title>Veltrin</title></head></html>";
const std::string kScript = "console.log(1);";

class AssetTableTest : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> index_ = brotli(kIndex);
  std::vector<std::uint8_t> script_ = brotli(kScript);
  std::vector<std::uint8_t> damaged_ = {1, 2, 3, 4};
  // Must stay below the vectors it is built from, since members are initialized in order of
  // declaration. The last value of an entry is the length of the unpacked text.
  std::vector<EmbeddedAsset> assets_{{"/index.html", index_, kIndex.size()},
                                     {"/assets/index-x.js", script_, kScript.size()},
                                     {"/assets/broken.css", damaged_, 10}};
};

TEST_F(AssetTableTest, ServesFilesByPathWithThePolicyFirstInTheHead) {
  auto table = AssetTable::build(assets_, kPolicy);
  ASSERT_TRUE(table) << table.error();
  // Both paths give the same page. The policy stands directly after <head>, because a browser
  // applies such a meta element only to what follows it.
  for (const char* path : {"/", "/index.html"}) {
    auto index = table->serve(path);
    ASSERT_TRUE(index) << path;
    EXPECT_EQ(index->mime_type, "text/html");
    EXPECT_EQ(index->body,
              "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" "
              "content=\"default-src 'self'; img-src 'self' data:\"><title>Veltrin</title>"
              "</head></html>");
  }
  auto script = table->serve("/assets/index-x.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_EQ(script->body, kScript);
}

TEST_F(AssetTableTest, UnknownAndDamagedFilesAreRefused) {
  auto table = AssetTable::build(assets_, kPolicy);
  ASSERT_TRUE(table);
  // Paths must match exactly: a folder, a missing leading slash, an added trailing slash and the
  // empty path all find nothing.
  for (const char* path : {"/missing.js", "/assets", "index.html", "/index.html/", ""}) {
    EXPECT_EQ(table->serve(path).error(), AssetFailure::not_found) << path;
  }
  EXPECT_EQ(table->serve("/assets/broken.css").error(), AssetFailure::damaged);
}

TEST_F(AssetTableTest, APageThatCannotCarryThePolicyIsNotAccepted) {
  const std::string headless = "<!doctype html><html><body></body></html>";
  const auto packed = brotli(headless);
  const std::vector<EmbeddedAsset> without_head{{"/index.html", packed, headless.size()}};
  // The build itself fails, so no table exists that could serve the page without its policy.
  EXPECT_EQ(AssetTable::build(without_head, kPolicy).error(), "index.html has no <head>");
  const std::vector<EmbeddedAsset> without_index{{"/assets/index-x.js", script_, kScript.size()}};
  EXPECT_EQ(AssetTable::build(without_index, kPolicy).error(), "the page has no index.html");
}

TEST(PolicyMetaTest, QuotesInThePolicyCannotEndTheAttribute) {
  // The attribute is in double quotes, so a raw one would end it: a"b becomes a&quot;b. Single
  // quotes, as in 'self', can stay as they are.
  auto html = with_policy("<head></head>", "a\"b<c>&");
  ASSERT_TRUE(html);
  EXPECT_EQ(*html,
            "<head><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"a&quot;b&lt;c&gt;&amp;\"></head>");
}

}  // namespace
}  // namespace veltrin::shell
