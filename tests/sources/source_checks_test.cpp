// The request and page checks of source import, one table per check.
#include <gtest/gtest.h>

#include <string>

#include "source_fake.hpp"
#include "sources/source_checks.hpp"

namespace vexa::source_jobs {
namespace {

using testing::gmail_record;

// The outcome as one text: the value's compact JSON or "error: " + message.
template <typename T>
std::string outcome(const std::expected<T, std::string>& result) {
  // Turning both outcomes into one string lets each case table compare a success and a failure
  // with a single EXPECT_EQ.
  if (!result) return "error: " + result.error();
  // Checks that return std::expected<void, ...> have no value to print, so they report "ok".
  if constexpr (std::is_void_v<T>) return "ok";
  else return json_text(json(*result));
}

// need returns the text exactly as given, with no trimming, and measures its bound in bytes rather
// than characters.
TEST(SourceChecks, NeedKeepsTextAndBoundsItInBytes) {
  // Every refusal by need shares this one message, whatever the cause.
  const std::string bounded = "previewId is required and bounded";
  struct Case {
    json value;
    std::string expected;
  } cases[] = {
      {"  padded  ", "\"  padded  \""},
      {std::string(512, 'a'), json_text(std::string(512, 'a'))},
      {[] {
         // 171 ASCII bytes plus 171 two-byte "é" make 171 + 342 = 513 bytes, one byte over the 512
         // that the plain-ASCII case accepts.
         std::string s(171, 'a');
         for (int i = 0; i < 171; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "error: " + bounded},  // 513 bytes, only 342 characters
      {std::string(513, 'a'), "error: " + bounded},
      {"   ", "error: " + bounded},
      {"", "error: " + bounded},
      {"a\nb", "error: " + bounded},
      {"a\rb", "error: " + bounded},
      {std::string("a\0b", 3), "error: " + bounded},
      {nullptr, "error: " + bounded},
      {42, "error: " + bounded},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(need(json{{"previewId", c.value}}, "previewId")), c.expected) << json_text(c.value);
  // A missing member and a non-object argument fall under the same message as a bad value.
  EXPECT_EQ(outcome(need(json::object(), "previewId")), "error: " + bounded);
  EXPECT_EQ(outcome(need(json::array(), "previewId")), "error: " + bounded);
}

TEST(SourceChecks, LimitTakesIntegersOnly) {
  // Every kind of bad value gets this one message, so the table can't tell which rule refused it.
  const std::string bad = "error: Invalid maxPages bound";
  struct Case {
    std::string text;  // the member's JSON text, empty when absent
    std::string expected;
  } cases[] = {
      {"", "1"},    {"5", "5"},   {"1", "1"},      {"0", bad},     {"6", bad},   {"-1", bad},
      {"null", bad}, {"2.5", bad}, {"2.0", bad},   {"2e0", bad},   {"\"3\"", bad}, {"true", bad},
  };
  for (const auto& c : cases) {
    // Building the arguments from JSON text keeps each literal's form, so 2.0 and 2e0 arrive as
    // floating-point numbers and are refused even though they equal an integer; an absent member
    // yields 1 here.
    json args = c.text.empty() ? json::object() : *parse_json("{\"maxPages\":" + c.text + "}");
    EXPECT_EQ(outcome(limit(args, "maxPages", 1, 5)), c.expected) << c.text;
  }
  // With both bounds at 25, only 25 passes; 26 is refused and an absent member gives 25.
  EXPECT_EQ(outcome(limit(json{{"maxRecords", 26}}, "maxRecords", 25, 25)), "error: Invalid maxRecords bound");
  EXPECT_EQ(outcome(limit(json::object(), "maxRecords", 25, 25)), "25");
}

TEST(SourceChecks, ProviderAndKeys) {
  EXPECT_EQ(outcome(provider(json{{"provider", "gmail"}})), "\"gmail\"");
  EXPECT_EQ(outcome(provider(json{{"provider", "googlecalendar"}})), "\"googlecalendar\"");
  // Provider names are matched exactly, so a capitalised name is unsupported rather than required.
  EXPECT_EQ(outcome(provider(json{{"provider", "Gmail"}})), "error: Unsupported source provider");
  EXPECT_EQ(outcome(provider(json::object())), "error: provider is required and bounded");
  // keys passes when every member is in the allowed list, even if some allowed names are absent.
  EXPECT_EQ(outcome(keys(json{{"a", 1}}, {"a", "b"})), "ok");
  EXPECT_EQ(outcome(keys(json{{"c", 1}}, {"a", "b"})), "error: Unknown source request field");
  EXPECT_EQ(outcome(keys(json::array(), {"a"})), "error: Expected an object");
}

TEST(SourceChecks, SelectionRules) {
  // Accepted instants end in "Z" with at most six fractional digits; offsets, spaces, date-only
  // forms, non-string values and a twelve-digit fraction are all refused with this message.
  const std::string utc = "error: Date bounds must be UTC instants";
  struct Case {
    std::string provider;
    json selection;  // null: absent
    std::string expected;
  } cases[] = {
      {"gmail", nullptr, "{}"},
      {"gmail", {{"from", "2025-03-01T00:00:00Z"}}, R"({"from":"2025-03-01T00:00:00Z"})"},
      {"gmail", {{"from", "2025-03-01T00:00:00.123456Z"}, {"to", "2025-03-02T00:00:00Z"}},
       R"({"from":"2025-03-01T00:00:00.123456Z","to":"2025-03-02T00:00:00Z"})"},
      {"gmail", {{"from", "2025-03-01"}}, utc},
      {"gmail", {{"from", "2025-03-01T00:00:00+01:00"}}, utc},
      {"gmail", {{"to", "2025-03-01 00:00:00.000Z"}}, utc},
      {"gmail", {{"from", "2025-03-01T00:00:00.000000000000Z"}}, utc},  // 31 bytes
      {"gmail", {{"from", "2025-03-01T00:00:00\u00b5Z"}}, utc},
      {"gmail", {{"from", nullptr}}, utc},
      {"gmail", {{"from", 20250301}}, utc},
      {"gmail", {{"from", "2025-13-45T99:00:00Z"}}, "error: Invalid date bound"},
      {"gmail", {{"from", "2025-03-01T00:00:00Z"}, {"to", "2025-03-01T00:00:00Z"}},
       "error: Date window must end after it starts"},
      {"gmail", {{"from", "2025-03-02T00:00:00Z"}, {"to", "2025-03-01T00:00:00Z"}},
       "error: Date window must end after it starts"},
      {"gmail", {{"calendarId", "primary"}}, "error: Gmail does not accept calendar selection"},
      {"gmail", {{"calendarId", nullptr}, {"bogus", 1}}, "error: Gmail does not accept calendar selection"},
      {"gmail", {{"bogus", 1}}, "error: Unknown source request field"},
      {"gmail", "2025", "error: Expected an object"},
      {"googlecalendar", {{"calendarId", "primary"}}, R"({"calendarId":"primary"})"},
      {"googlecalendar", {{"calendarId", "work"}}, "error: Only the primary calendar is supported"},
      {"googlecalendar", {{"calendarId", nullptr}}, "error: Only the primary calendar is supported"},
  };
  for (const auto& c : cases) {
    json args{{"provider", c.provider}};
    // Leaving `selection` out entirely yields "{}", while an explicit non-object selection is
    // refused.
    if (!c.selection.is_null()) args["selection"] = c.selection;
    EXPECT_EQ(outcome(selection(args)), c.expected) << json_text(args);
  }
}

TEST(SourceChecks, PageRules) {
  // The page must match this workspace, provider and account, and each record must match the
  // account.
  const json scope{{"workspaceId", "ws-1"}, {"provider", "gmail"}, {"connectedAccountId", "acct-1"}};
  // The base page holds one valid gmail record from the test helper; each case changes one thing
  // in a fresh copy.
  auto base = [] { return testing::page(json::array({gmail_record("m1")})); };
  auto with = [&](auto change) {
    json p = base();
    change(p);
    return p;
  };
  auto record = [&](auto change) {
    // Changes only the first record, for cases that test the record rules rather than the page
    // rules.
    return with([&](json& p) { change(p["records"][0]); });
  };
  const std::string bad_record = "error: Invalid source record or provenance";
  json many = json::array();
  // 26 records go one over the page's limit; dropping the last leaves exactly 25, which is
  // accepted.
  for (int i = 0; i < 26; ++i) many.push_back(gmail_record("m" + std::to_string(i)));
  json twenty_five = many;
  twenty_five.erase(twenty_five.size() - 1);
  struct Case {
    std::string name;
    json page;
    std::string expected;
  } cases[] = {
      {"plain", base(), "ok"},
      {"no next cursor member", with([](json& p) { p.erase("nextCursor"); }), "ok"},
      {"25 records", with([&](json& p) { p["records"] = twenty_five; }), "ok"},
      {"26 records", with([&](json& p) { p["records"] = many; }), "error: Invalid source page"},
      {"records not array", with([](json& p) { p["records"] = json::object(); }), "error: Invalid source page"},
      {"too large", with([](json& p) { p["padding"] = std::string(524288, 'x'); }),
       "error: Source page exceeds the 512 KiB preview limit"},
      {"other provider", with([](json& p) { p["provider"] = "googlecalendar"; }),
       "error: Source account readback mismatch"},
      {"no account", with([](json& p) { p.erase("connectedAccountId"); }), "error: Source account readback mismatch"},
      {"empty cursor", with([](json& p) { p["nextCursor"] = ""; }), "error: Invalid source cursor"},
      {"long cursor", with([](json& p) { p["nextCursor"] = std::string(2049, 'c'); }), "error: Invalid source cursor"},
      {"max cursor", with([](json& p) { p["nextCursor"] = std::string(2048, 'c'); }), "ok"},
      {"numeric cursor", with([](json& p) { p["nextCursor"] = 7; }), "error: Invalid source cursor"},
      {"schedule in gmail", record([](json& r) { r["entity"] = "schedule"; }), bad_record},
      {"same workspace", record([](json& r) { r["workspaceId"] = "ws-1"; }), "ok"},
      {"other workspace", record([](json& r) { r["workspaceId"] = "ws-2"; }), bad_record},
      {"blank title", record([](json& r) { r["title"] = " \t"; }), bad_record},
      {"long title", record([](json& r) { r["title"] = std::string(2001, 't'); }), bad_record},
      {"fields array", record([](json& r) { r["fields"] = json::array(); }), bad_record},
      {"fields too large", record([](json& r) { r["fields"]["Thread ID"] = std::string(32000, 'f'); }), bad_record},
      {"kind manual", record([](json& r) { r["source"]["kind"] = "manual"; }), bad_record},
      {"other account", record([](json& r) { r["source"]["connectedAccountId"] = "acct-2"; }), bad_record},
      {"empty external id", record([](json& r) { r["source"]["externalId"] = ""; }), bad_record},
      {"long external id", record([](json& r) { r["source"]["externalId"] = std::string(321, 'e'); }), bad_record},
      {"numeric collection", record([](json& r) { r["source"]["collectionId"] = 12; }), "ok"},
      {"source too large", record([](json& r) { r["source"]["note"] = std::string(2000, 'n'); }), bad_record},
      {"record not object", with([](json& p) { p["records"][0] = "m1"; }), bad_record},
  };
  // Each case's name is printed on failure, since several share the same expected message.
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_page(scope, c.page)), c.expected) << c.name;
}

}  // namespace
}  // namespace vexa::source_jobs
