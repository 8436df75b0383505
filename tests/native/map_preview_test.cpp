/*
 * Checks the map preview two ways. One runs the fixture program as a child, with the outcome and
 * time-out passed in environment variables. The other calls run_preview in-process over a
 * FixtureMapService and inspects its log. The tests cover each exit status, empty output on every
 * failure, the reply's JSON and PNG, cancellation and late completions after a time-out, the
 * snapshot region, and the base64 and grapheme_count helpers.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "map-preview/map_preview.hpp"
#include "map_fixture.hpp"

namespace vexa::map_preview {
namespace {

using native_testing::run_program;
using native_testing::RunResult;
using testing::FixtureMapService;
using namespace std::chrono_literals;

RunResult preview(const std::string& input, const std::string& mode = "named", bool close_input = true,
                  const std::string& timeout_ms = "20000") {
  // run_program's own 20000 ms deadline still applies. A program that hangs past it shows up as
  // timed_out with status -9.
  return run_program({VEXA_MAP_PREVIEW_FIXTURE}, input,
                     {{"VEXA_MAP_FIXTURE", mode}, {"VEXA_MAP_PREVIEW_TIMEOUT_MS", timeout_ms}}, close_input);
}

// A request of exactly `size` bytes: the query plus a padding member.
std::string request_of_size(std::size_t size) {
  std::string head = R"({"query":"Blue Note","pad":")";
  std::string tail = "\"}";
  // The head is 28 bytes and the tail 2, so request_of_size(4096) has 4066 'x' bytes. `size` must
  // be at least 30, or the subtraction wraps.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Decodes standard base64 until the first '='. Each 6-bit symbol is shifted into `group`, and a
// byte is emitted whenever 8 bits are pending. For "Zg==", Z=25 and g=32 give (25<<6|32)>>4 = 102
// ('f'), and the remaining 4 bits are dropped. Any character outside the alphabet yields an empty
// vector, which the PNG read then rejects.
std::vector<uint8_t> unbase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    auto at = alphabet.find(c);
    if (at == std::string::npos) return {};
    group = (group << 6) | static_cast<uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(group >> bits));
    }
  }
  return out;
}

TEST(MapPreviewTest, InvalidInputExitsTwoAndWritesNothing) {
  struct Case {
    const char* name;
    std::string input;
    bool close_input = true;
  };
  // 4096 bytes is rejected here while 4095 is accepted in the next test. The 5000-byte case never
  // closes input, so the program must reject it on length alone rather than waiting for end of
  // file.
  const Case cases[] = {
      {"4096 bytes of valid JSON", request_of_size(4096)},
      {"over the bound, writer never closes", request_of_size(5000), false},
      {"empty input", ""},
      {"not JSON", "query=Blue Note"},
      {"top-level string", R"("Blue Note")"},
      {"array", R"([{"query":"Blue Note"}])"},
      {"numeric query", R"({"query":12})"},
      {"numeric extra member", R"({"query":"Blue Note","zoom":3})"},
      {"null extra member", R"({"query":"Blue Note","x":null})"},
      {"no query", R"({"place":"Blue Note"})"},
      {"empty query", R"({"query":""})"},
      {"501 characters", R"({"query":")" + std::string(501, 'a') + "\"}"},
      {"ill-formed UTF-8", "{\"query\":\"Caf\xC3\"}"},
      {"two values", R"({"query":"a"}{"query":"b"})"},
      // Not one JSON value either, though a parser that stops at NUL sees one.
      {"NUL after the value", std::string(R"({"query":"Paris"})") + '\0'},
      {"NUL and more after the value", std::string(R"({"query":"Paris"})") + '\0' + "trailing"},
      {"NUL and a second value", std::string(R"({"query":"Paris"})") + '\0' + R"({"query":"Rome"})"},
  };
  for (const auto& c : cases) {
    // Mode "named" would reply to any accepted request, so a non-zero status here can only come
    // from input checking.
    RunResult r = preview(c.input, "named", c.close_input);
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.status, kExitInvalidInput) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(MapPreviewTest, AcceptedInputsReachTheSearch) {
  std::string thumbs;
  // Each pair is two code points and eight bytes but one grapheme. So 500 of them are within the
  // 500-character limit, while 501 ASCII letters are not.
  for (int i = 0; i < 500; ++i) thumbs += "\U0001F44D\U0001F3FD";  // one character each
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"4095 bytes", request_of_size(4095)},
      {"extra string member", R"({"query":"Blue Note","locale":"fr"})"},
      {"query of spaces", R"({"query":"   "})"},
      {"500 characters", R"({"query":")" + std::string(500, 'a') + "\"}"},
      {"500 emoji with modifiers", R"({"query":")" + thumbs + "\"}"},
      {"byte-order mark and white space", "\xEF\xBB\xBF " R"({"query":"Blue Note"})" "\n"},
  };
  for (const auto& c : cases) {
    RunResult r = preview(c.input);
    EXPECT_EQ(r.status, kExitReplied) << c.name << " " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(MapPreviewTest, ReplyCarriesAPngSnapshotOfTheFirstResult) {
  struct Case {
    const char* mode;
    const char* matched;
  };
  // "named" reports the first result's name rather than the query. "unnamed" falls back to the
  // query text.
  for (const auto& c : {Case{"named", "Blue Note"}, Case{"unnamed", "Café Oto"}}) {
    RunResult r = preview(R"({"query":"Café Oto"})", c.mode);
    ASSERT_EQ(r.status, kExitReplied) << c.mode;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.back(), '\n') << "no trailing newline";
    auto reply = nlohmann::json::parse(r.out);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.size(), 3u) << r.out.substr(0, 200);
    EXPECT_EQ(reply["matchedName"], c.matched) << c.mode;
    EXPECT_EQ(reply["verified"], false);
    std::string url = reply["dataUrl"];
    const std::string prefix = "data:image/png;base64,";
    // rfind with position 0 is a starts-with check.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    std::string encoded = url.substr(prefix.size());
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    std::vector<uint8_t> png = unbase64(encoded);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Only the PNG header is read, which is enough to check the dimensions.
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << c.mode;
    EXPECT_EQ(image.width, 640u);
    EXPECT_EQ(image.height, 320u);
    png_image_free(&image);
  }
}

TEST(MapPreviewTest, FailuresExitWithTheirStatusAndWriteNothing) {
  struct Case {
    const char* mode;
    int status;
  };
  const Case cases[] = {
      {"none", kExitSearchFailed},       {"error", kExitSearchFailed}, {"no-snapshot", kExitNoSnapshot},
      {"oversize", kExitNoSnapshot},     {"bad-name", kExitNoSnapshot},
  };
  for (const auto& c : cases) {
    RunResult r = preview(R"({"query":"Blue Note"})", c.mode);
    EXPECT_EQ(r.status, c.status) << c.mode;
    EXPECT_EQ(r.out, "") << c.mode;
    EXPECT_EQ(r.err, "") << c.mode;
  }
}

TEST(MapPreviewTest, TimeOutExitsThreeWithoutALateReply) {
  for (const char* mode : {"hang-search", "hang-snapshot", "late"}) {
    // With a 300 ms limit, the fixture main makes "late" answer after 600 ms, past the deadline.
    RunResult r = preview(R"({"query":"Blue Note"})", mode, true, "300");
    EXPECT_EQ(r.status, kExitTimedOut) << mode;
    EXPECT_EQ(r.out, "") << mode;
    EXPECT_EQ(r.err, "") << mode;
  }
}

TEST(MapPreviewTest, TimeOutCancelsTheRunningRequest) {
  struct Case {
    const char* mode;
    int search_cancels, snapshot_cancels;
  };
  // Whatever exists is cancelled; a finished search ignores it.
  for (const auto& c : {Case{"hang-search", 1, 0}, Case{"hang-snapshot", 1, 1}}) {
    FixtureMapService service(c.mode);
    Outcome outcome = run_preview("Blue Note", service, 100ms);
    EXPECT_EQ(outcome.status, kExitTimedOut) << c.mode;
    EXPECT_EQ(service.log()->search_cancels, c.search_cancels) << c.mode;
    EXPECT_EQ(service.log()->snapshot_cancels, c.snapshot_cancels) << c.mode;
  }
}

TEST(MapPreviewTest, ACompletionAfterTheTimeOutChangesNothing) {
  FixtureMapService service("late", 150ms);
  Outcome outcome = run_preview("Blue Note", service, 50ms);
  EXPECT_EQ(outcome.status, kExitTimedOut);
  EXPECT_EQ(outcome.reply, "");
  // Waiting 250 ms lets the 150 ms completion fire, showing it arrived yet left the returned reply
  // empty.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(service.log()->late_completions, 1);
  EXPECT_EQ(outcome.reply, "");
}

TEST(MapPreviewTest, SnapshotIsTheFixedRegionAroundTheFirstResult) {
  FixtureMapService service("named");
  Outcome outcome = run_preview("Blue Note", service);
  ASSERT_EQ(outcome.status, kExitReplied);
  // The fixture records the options it was given. The center must equal the first result's
  // coordinate.
  const SnapshotOptions& o = service.log()->options;
  EXPECT_DOUBLE_EQ(o.center.latitude, 48.8584);
  EXPECT_DOUBLE_EQ(o.center.longitude, 2.2945);
  EXPECT_EQ(o.north_south_meters, 1400);
  EXPECT_EQ(o.east_west_meters, 1400);
  EXPECT_EQ(o.width_points, 640);
  EXPECT_EQ(o.height_points, 320);
  EXPECT_EQ(o.map_type, 0);
}

TEST(MapPreviewTest, ShippedProgramHasNoMapService) {
  RunResult r = run_program({VEXA_MAP_PREVIEW}, R"({"query":"Blue Note"})");
  EXPECT_EQ(r.status, kExitSearchFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The empty query is still rejected, so input checking runs before any map service is used.
  r = run_program({VEXA_MAP_PREVIEW}, R"({"query":""})");
  EXPECT_EQ(r.status, kExitInvalidInput);
}

TEST(MapPreviewTest, Base64) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  // Inputs of 1 and 2 bytes get two and one '=' of padding, and high bytes encode to '/' symbols.
  for (const auto& c : cases) EXPECT_EQ(base64({c.in.begin(), c.in.end()}), c.out) << c.in;
}

TEST(MapPreviewTest, GraphemeCount) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"abc", 3},
      {"e\xCC\x81", 1},                                             // e + combining acute
      {"\U0001F44D\U0001F3FD", 1},                                  // thumbs up, skin tone
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},            // family joined by ZWJ
      {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2},              // two flags
      {"\r\n", 1},
  };
  // The limit of 1000 is far above every case. Four regional indicators pair into two flags, and
  // CR LF counts as one.
  for (const auto& c : cases) EXPECT_EQ(grapheme_count(c.text, 1000), c.count) << c.text;
}

}  // namespace
}  // namespace vexa::map_preview
