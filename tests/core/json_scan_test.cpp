// The quick scan of stored JSON texts: wherever it vouches for a text, the
// full reader accepts it and finds the same members; plain texts are
// vouched for, and everything outside the plain subset is left to the reader.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json_scan.hpp"
#include "core/json_text.hpp"

namespace vexa {
namespace {

constexpr std::array<std::string_view, 3> kKeys = {"Date", "All Day", "Note"};
using Members = std::array<ScannedValue, kKeys.size()>;

std::string describe(const ScannedValue& v) {
  return std::to_string(static_cast<int>(v.kind)) + ":" + v.text;
}

// Scans `text`; when the scan vouches, the reader must accept the text with
// the same members. Answers whether the scan vouched.
bool agrees(const std::string& text) {
  Members members;
  bool vouched = scan_json(text, kKeys, members);
  if (!vouched) return false;
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << "vouched for a text the reader refuses: " << text;
  if (!parsed) return true;
  for (std::size_t k = 0; k < kKeys.size(); ++k)
    EXPECT_EQ(describe(members[k]), describe(scanned(member(*parsed, kKeys[k])))) << kKeys[k] << " of " << text;
  return true;
}

TEST(JsonScan, VouchesForPlainTextsWithTheReadersMembers) {
  const std::vector<std::string> plain = {
      R"({"Date":"2024-05-07","All Day":true,"Note":"x"})",
      R"( { "Date" : "2024-05-07/2024-05-09" , "Other" : [1, -2.5, 0, {"a": null}] } )",
      "{\"Date\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB8\",\"All Day\":false}",
      R"({"Date":"line\nbreak \"quoted\" \\ \/ \b\f\r\t","All Day":null})",
      R"({"Date":12,"All Day":"yes","Note":{"Date":"nested is not top level"}})",
      R"({"Date":[],"All Day":{},"Note":-0.125})",
      R"({})",
      R"([{"Date":"in an array"}])",
      R"("just text")",
      "123456789012345",
      "true",
      "null",
      "{\"\xC3\xA9\":1,\"Date\":\"\"}",
  };
  for (const auto& text : plain) EXPECT_TRUE(agrees(text)) << text;
}

TEST(JsonScan, LeavesEverythingOutsideThePlainSubsetToTheReader) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "not json"},
      {"empty", ""},
      {"trailing text", R"({"Date":"x"} x)"},
      {"two values", R"({} {})"},
      {"unclosed object", R"({"Date":"x")"},
      {"unclosed string", R"({"Date":"x)"},
      {"trailing comma", R"({"Date":"x",})"},
      {"leading zero", R"({"n":01})"},
      {"bare minus", R"({"n":-})"},
      {"fraction without digits", R"({"n":1.})"},
      {"exponent", R"({"n":1e3})"},
      {"overflowing exponent", R"({"n":1e999})"},
      {"sixteen digits", R"({"n":1234567890123456})"},
      {"long integer", "[" + std::string(400, '9') + "]"},
      {"unicode escape", R"({"Date":"\u0032024-05-07"})"},
      {"unicode escape deeper down", R"({"Other":{"x":"\u00e9"}})"},
      {"lone surrogate", R"({"Note":"\ud800"})"},
      {"unknown escape", R"({"Date":"\x"})"},
      {"escaped wanted key", R"({"D\u0061te":"2024-05-07"})"},
      {"escaped top-level key", R"({"a\nb":1})"},
      {"repeated wanted key", R"({"Date":"2024-05-07","Date":"2024-05-09"})"},
      {"control character", "{\"Date\":\"a\tb\"}"},
      {"NUL byte", std::string("{\"Date\":\"a\0b\"}", 14)},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"overlong encoding", "{\"Date\":\"\xC0\xAF\"}"},
      {"encoded surrogate", "{\"Date\":\"\xED\xA0\x80\"}"},
      {"beyond U+10FFFF", "{\"Date\":\"\xF4\x90\x80\x80\"}"},
      {"cut sequence", "{\"Date\":\"\xE2\x82\"}"},
      {"stray continuation", "{\"Date\":\"\x80\"}"},
      {"deep nesting", std::string(65, '[') + std::string(65, ']')},
      {"comment", R"({"Date":"x"/* c */})"},
      {"single quotes", R"({'Date':'x'})"},
      {"capitalised literal", R"({"All Day":True})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(agrees(c.text)) << c.name;
  // Nesting well within the limit is still read.
  EXPECT_TRUE(agrees(std::string(64, '[') + std::string(64, ']')));
}

// Every byte and every pair of bytes inside a string: the scan vouches
// exactly for what the reader accepts, apart from the escapes it leaves.
TEST(JsonScan, StringBytesAgreeWithTheReader) {
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string body(1, static_cast<char>(a));
      if (b >= 0) body += static_cast<char>(b);
      if (body.find('\\') != std::string::npos) continue;
      std::string text = "{\"Note\":\"" + body + "\"}";
      bool reader = parse_json(text).has_value();
      ASSERT_EQ(agrees(text), reader) << std::hex << a << " " << b;
    }
  }
  // Three- and four-byte sequences at the edges of each lead byte's range.
  const unsigned char leads[] = {0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5};
  const unsigned char seconds[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  for (unsigned char lead : leads)
    for (unsigned char second : seconds)
      for (std::string tail : {"\x80", "\xBF", "\x80\x80", "\xBF\xBF", "\x7F", "\x80\xC0"}) {
        std::string text = "{\"Note\":\"" + std::string(1, static_cast<char>(lead)) +
                           std::string(1, static_cast<char>(second)) + tail + "\"}";
        ASSERT_EQ(agrees(text), parse_json(text).has_value()) << std::hex << +lead << " " << +second;
      }
}

// Small random edits of stored texts: wherever the scan vouches, the reader
// agrees on validity and members.
TEST(JsonScan, RandomEditsNeverMisleadIt) {
  const std::vector<std::string> seeds = {
      R"({"Date":"2024-05-07T20:00:00Z","All Day":false,"Note":"Gig at the club","Type":"Club","n":[1,2.5,{"x":null}]})",
      R"({"kind":"import","provider":"googlecalendar","externalId":"ev1","Date":"2024-05-07/2024-05-09"})",
      "{\"Note\":\"M\xC3\xBCller \xE2\x80\x93 caf\xC3\xA9\",\"All Day\":true}",
  };
  const std::string alphabet = "{}[]\":,.-+0123456789eEtrufalsn \\/u\x80\xC3\xA9\xE2";
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  int vouched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[next() % seeds.size()];
    for (int edits = 1 + static_cast<int>(next() % 3); edits > 0; --edits) {
      std::size_t at = next() % (text.size() + 1);
      switch (next() % 3) {
        case 0: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = alphabet[next() % alphabet.size()]; break;
      }
    }
    if (agrees(text)) ++vouched;
    if (::testing::Test::HasFailure()) FAIL() << "round " << round << ": " << text;
  }
  EXPECT_GT(vouched, 1000);  // the edits leave many texts valid, and those are read
}

}  // namespace
}  // namespace vexa
