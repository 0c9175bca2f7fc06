/*
 * Checks how parse_list_objects turns a bucket listing in XML into a page of keys, sizes, a next
 * marker and a truncation flag. The builders listing and contents wrap fragments in a well-formed
 * document, so a case spells out just the part it is about. Two tests compare the fields of pages
 * that parse; the last feeds documents that must be refused with a message error.
 */
#include "oss/object_reads.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrin {
namespace {

std::string listing(std::string_view inner) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         "\n<ListBucketResult>\n  <Name>bkt</Name>\n  <Prefix>users/42/</Prefix>\n" +
         std::string(inner) + "\n</ListBucketResult>\n";
}

// The key goes in unescaped, so a case can pass entities or raw bytes through it. The fixed Size
// of 3 is what the sizes test expects for a/x.
std::string contents(std::string_view key) {
  return "<Contents><Key>" + std::string(key) + "</Key><Size>3</Size><ETag>\"E\"</ETag></Contents>";
}

TEST(ObjectReads, ParsesKeysMarkerAndTruncation) {
  struct Case {
    std::string name;
    std::string xml;
    std::vector<std::string> keys;
    std::optional<std::string> next_marker;
    bool truncated;
  };
  // Keys that end in "/" are placeholders and stay out of the page: of users/42/, users/42/a and
  // users/42/b the last two remain. Just the exact text "true" sets the flag, so "True" and " true
  // " read as false.
  const Case cases[] = {
      {"page with placeholder",
       listing("<IsTruncated>true</IsTruncated><NextMarker>users/42/b</NextMarker>" +
               contents("users/42/") + contents("users/42/a") + contents("users/42/b")),
       {"users/42/a", "users/42/b"},
       "users/42/b",
       true},
      {"entities decoded",
       listing(contents("a &amp; b &lt;c&gt; &#x4E2D;&#25991;")),
       {"a & b <c> 中文"},
       std::nullopt,
       false},
      {"IsTruncated True",
       listing("<IsTruncated>True</IsTruncated>" + contents("k")),
       {"k"},
       std::nullopt,
       false},
      {"IsTruncated with blanks",
       listing("<IsTruncated> true </IsTruncated>"),
       {},
       std::nullopt,
       false},
      {"only placeholders", listing(contents("a/") + contents("a/b/")), {}, std::nullopt, false},
      {"keys outside Contents ignored",
       listing("<Key>stray</Key>" + contents("k")),
       {"k"},
       std::nullopt,
       false},
      {"later marker wins",
       listing("<NextMarker>m1</NextMarker><NextMarker>m2</NextMarker>"),
       {},
       "m2",
       false},
      {"empty elements",
       listing("<Contents><Key/></Contents><NextMarker/>"),
       {},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = parse_list_objects(c.xml);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->keys, c.keys);
    EXPECT_EQ(page->next_marker, c.next_marker);
    EXPECT_EQ(page->is_truncated, c.truncated);
  }
}

TEST(ObjectReads, EachKeyCarriesTheSizeItsEntryGives) {
  // a/ is dropped together with its size, so keys and sizes stay parallel, five of each. Size may
  // stand before Key, and a missing or negative one gives nullopt, not 0. The last size is 200 *
  // 2^30, too large for 32 bits.
  const std::string xml = listing(
      contents("a/") + contents("a/x") + "<Contents><Size>12</Size><Key>a/y</Key></Contents>" +
      "<Contents><Key>a/z</Key></Contents>" + "<Contents><Key>a/w</Key><Size>-1</Size></Contents>" +
      "<Contents><Key>a/big</Key><Size>214748364800</Size></Contents>");
  auto page = parse_list_objects(xml);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->keys, (std::vector<std::string>{"a/x", "a/y", "a/z", "a/w", "a/big"}));
  EXPECT_EQ(page->sizes, (std::vector<std::optional<std::uint64_t>>{
                             3, 12, std::nullopt, std::nullopt, 214748364800ULL}));
}

TEST(ObjectReads, MalformedListingsFail) {
  // The cut at 80 bytes falls right after the Name element, with the root still open.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"mismatched tag", "<ListBucketResult><Contents></Key></ListBucketResult>"},
      {"cut short", listing(contents("k")).substr(0, 80)},
      {"undefined entity", listing(contents("a&nbsp;b"))},
      {"undefined entity under an external DTD",
       R"(<!DOCTYPE ListBucketResult SYSTEM "list.dtd"><ListBucketResult>)" + contents("a&x;b") +
           "</ListBucketResult>"},
      {"entity declaration", R"(<!DOCTYPE ListBucketResult [<!ENTITY e "x">]><ListBucketResult>)" +
                                 contents("&e;") + "</ListBucketResult>"},
      {"invalid character reference", listing(contents("a&#0;"))},
      {"not UTF-8", listing(contents("\xff\xfe"))},
  };
  for (const auto& [name, xml] : cases) {
    auto page = parse_list_objects(xml);
    // Stops the test here, since error() may be read only when there is no page.
    ASSERT_FALSE(page) << name;
    EXPECT_EQ(page.error().kind(), OssError::Kind::message) << name;
    EXPECT_FALSE(page.error().detail().empty()) << name;
  }
}

}  // namespace
}  // namespace veltrin
