/*
 * Tests Notifications against a fake notification center and a fake application. Each test builds
 * a fresh fake and chooses how its completions answer: at once, held back until fire_late, or
 * never. It then calls send, status, request, remove, initialize, did_receive or will_present and
 * checks both the returned code and what the fake recorded. Removal listings stay queued until
 * flush, which shows that remove answers before anything is withdrawn. Held-back completions run
 * on a separate thread after the call has already returned, which checks that late answers are
 * absorbed without harm.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "notifications/notifications.hpp"

namespace vexa::notifications {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// How a fake completion answers: at once, once the test fires it after the
// caller gave up, or never.
enum class Answer { now, late, never };

// The public fields above the counters are settings a test may change before the call under test.
// The fields from settings_calls on record what Notifications did to the center.
class FakeCenter final : public NotificationCenter {
 public:

  NotificationSettings settings{AuthorizationStatus::authorized, true};
  Answer settings_answer = Answer::now;
  // The error case answers false together with a message, so request can tell a failure apart from
  // a refusal.
  enum class Grant { granted, refused, error } grant = Grant::granted;
  Answer grant_answer = Answer::now;
  bool add_fails = false;
  Answer add_answer = Answer::now;
  // Removal lists answer only when the test calls flush().
  std::vector<NotificationRequest> delivered, pending;

  // Counts every settings query, including ones whose answer is held back or dropped.
  int settings_calls = 0;
  std::vector<NotificationRequest> added;
  std::vector<std::vector<std::string>> removed_delivered, removed_pending;
  NotificationDelegate* delegate = nullptr;
  // Atomic because fire_late increments it on its own thread while the test thread reads it
  // afterwards.
  std::atomic<int> late_writes{0};
  // What each add completion heard back: whether its poster still waited.
  std::vector<bool> taken;

  // The settings are copied when the call is made, so changing settings later does not alter an
  // answer that was held back.
  void get_settings(std::function<void(NotificationSettings)> done) override {
    ++settings_calls;
    answer(settings_answer, [done, s = settings] { done(s); });
  }
  // The test fails if Notifications asks for any option set other than kAlertOption.
  void request_authorization(int options, std::function<void(bool, PlatformError)> done) override {
    EXPECT_EQ(options, kAlertOption);
    Grant g = grant;
    answer(grant_answer, [done, g] {
      if (g == Grant::error) done(false, "failed");
      else done(g == Grant::granted, std::nullopt);
    });
  }
  // The request is recorded before any answer, so added also counts posts whose completion never
  // arrives. The time point is ignored.
  void add(NotificationRequest request, std::chrono::steady_clock::time_point,
           std::function<bool(PlatformError)> done) override {
    added.push_back(request);
    bool fails = add_fails;
    // fails is captured at call time. The bool returned by the completion goes into taken, and it
    // is false when send had already given up waiting.
    answer(add_answer, [this, done, fails] { taken.push_back(done(fails ? PlatformError("refused") : std::nullopt)); });
  }
  void get_delivered_and_pending(
      std::function<void(std::vector<NotificationRequest>, std::vector<NotificationRequest>)> done) override {
    // The lists are read when flush runs, not now, so a test may fill delivered and pending before
    // flushing.
    waiting_.push_back([this, done] { done(delivered, pending); });
  }
  void remove_delivered(std::vector<std::string> ids) override { removed_delivered.push_back(std::move(ids)); }
  void remove_pending(std::vector<std::string> ids) override { removed_pending.push_back(std::move(ids)); }
  void set_delegate(NotificationDelegate* d) override { delegate = d; }

  void flush() {
    // Moving the queue out first lets a completion queue new work without changing the vector
    // being iterated. That new work waits for the next flush.
    auto waiting = std::move(waiting_);
    for (auto& w : waiting) w();
  }
  // Runs the held-back completions on another thread, as a center's own
  // queue would, and waits for them.
  void fire_late() {
    // Capturing late by reference is sound only because join waits for the thread to finish before
    // late goes out of scope.
    auto late = std::move(late_);
    std::jthread([&late] {
      for (auto& f : late) f();
    }).join();
  }

 private:
  // Dispatches on when: now runs f at once, never drops it, and late queues it for fire_late.
  void answer(Answer when, std::function<void()> f) {
    if (when == Answer::now) return f();
    if (when == Answer::never) return;  // dropped with its captures
    // The count goes up only after f returns, so late_writes tells how many held-back completions
    // actually finished.
    late_.push_back([this, f] {
      f();
      ++late_writes;
    });
  }
  std::vector<std::function<void()>> waiting_;
  std::vector<std::function<void()>> late_;
};

// Lets a test switch the answer of is_active between calls.
class FakeApplication final : public Application {
 public:
  bool active = false;
  bool is_active() override { return active; }
};

// Three 50 ms timeouts keep the never-answered cases short.
const Timeouts kShort{50ms, 50ms, 50ms};
const std::string kWorkspace = "6594cdf6-af7e-4357-a232-5a9778a591e3";
const std::string kOtherWorkspace = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
// This is the reference valid route: a hyphenated workspace UUID, an id with letters, digits and
// the characters _:.-, and a string revision.
const std::string kRoute = R"({"workspaceId":")" + kWorkspace + R"(","id":"gig_12:a.b-C","revision":"r-7"})";

std::string route_with(const std::string& members) { return "{" + members + "}"; }

// A valid route padded with white space to exactly `size` bytes.
std::string route_of_size(std::size_t size) {
  // size must be at least kRoute.size(). Otherwise the unsigned subtraction below wraps around.
  std::string route = kRoute;
  // The spaces go in just before the closing brace, so the text stays valid JSON. For example,
  // route_of_size(1024) is kRoute plus 1024 - kRoute.size() spaces.
  route.insert(route.size() - 1, std::string(size - route.size(), ' '));
  return route;
}

// A global, because initialize takes a plain function pointer that cannot capture. The mutex lets
// appends from any thread go in one at a time.
struct Routes {
  std::mutex mutex;
  std::vector<std::string> seen;
} routes;

void record_route(const char* route) {
  std::lock_guard lock(routes.mutex);
  routes.seen.push_back(route);
}

TEST(NotificationsTest, SendValidatesBeforeAskingForPermission) {
  const std::string ws = R"("workspaceId":")" + kWorkspace + R"(")";
  struct Case {
    const char* name;
    std::string identifier, title, body, route;
    int32_t code;
  };
  // Worked bounds: "vexa.attention." is 15 bytes, so 15+305=320 passes and 306 fails. Limits are
  // counted after decoding: 254 't' plus one 3-byte U+FFFD is 257, which is over the 256-byte
  // title limit, while 253 't' gives 256. In the same way, 15+302+3=320 for the identifier.
  const Case cases[] = {
      {"valid", "vexa.attention.x", "Gig", "Tonight", kRoute, 1},
      {"bare prefix", "vexa.attention.", "", "", kRoute, 1},
      {"wrong prefix", "vexa.other.x", "", "", kRoute, -1},
      {"prefix case", "Vexa.attention.x", "", "", kRoute, -1},
      {"identifier 320 bytes", "vexa.attention." + std::string(305, 'x'), "", "", kRoute, 1},
      {"identifier 321 bytes", "vexa.attention." + std::string(306, 'x'), "", "", kRoute, -1},
      {"title 256 bytes", "vexa.attention.x", std::string(256, 't'), "", kRoute, 1},
      {"title 257 bytes", "vexa.attention.x", std::string(257, 't'), "", kRoute, -1},
      {"body 1024 bytes", "vexa.attention.x", "", std::string(1024, 'b'), kRoute, 1},
      {"body 1025 bytes", "vexa.attention.x", "", std::string(1025, 'b'), kRoute, -1},
      // One ill-formed byte reads as U+FFFD, three bytes long.
      {"title over after decoding", "vexa.attention.x", std::string(254, 't') + "\xFF", "", kRoute, -1},
      {"title at bound after decoding", "vexa.attention.x", std::string(253, 't') + "\xFF", "", kRoute, 1},
      // A cut-off sequence is one U+FFFD, not one per byte.
      {"cut-off sequence at bound", "vexa.attention.x", std::string(253, 't') + "\xE2\x82", "", kRoute, 1},
      {"cut-off sequence over", "vexa.attention.x", std::string(254, 't') + "\xE2\x82", "", kRoute, -1},
      {"identifier at bound after decoding", "vexa.attention." + std::string(302, 'x') + "\xF0\x9F\x98", "", "",
       kRoute, 1},
      {"route extra member", "vexa.attention.x", "", "", route_with(ws + R"(,"id":"a","revision":"b","x":"c")"), -1},
      {"route missing member", "vexa.attention.x", "", "", route_with(ws + R"(,"id":"a")"), -1},
      {"numeric revision", "vexa.attention.x", "", "", route_with(ws + R"(,"id":"a","revision":7)"), -1},
      {"empty id", "vexa.attention.x", "", "", route_with(ws + R"(,"id":"","revision":"b")"), -1},
      {"id 128 characters", "vexa.attention.x", "", "",
       route_with(ws + R"(,"id":")" + std::string(128, 'a') + R"(","revision":"b")"), 1},
      {"id 129 characters", "vexa.attention.x", "", "",
       route_with(ws + R"(,"id":")" + std::string(129, 'a') + R"(","revision":"b")"), -1},
      {"id with slash", "vexa.attention.x", "", "", route_with(ws + R"(,"id":"a/b","revision":"b")"), -1},
      {"id with space", "vexa.attention.x", "", "", route_with(ws + R"(,"id":"a b","revision":"b")"), -1},
      {"id with non-ASCII letter", "vexa.attention.x", "", "", route_with(ws + R"(,"id":"café","revision":"b")"), -1},
      {"workspace of 32 hex digits", "vexa.attention.x", "", "",
       route_with(R"("workspaceId":"6594cdf6af7e4357a2325a9778a591e3","id":"a","revision":"b")"), -1},
      {"upper-case workspace", "vexa.attention.x", "", "",
       route_with(R"("workspaceId":"6594CDF6-AF7E-4357-A232-5A9778A591E3","id":"a","revision":"b")"), 1},
      {"route is an array", "vexa.attention.x", "", "", "[" + kRoute + "]", -1},
      {"route not JSON", "vexa.attention.x", "", "", "id=a", -1},
      {"route 1024 bytes", "vexa.attention.x", "", "", route_of_size(1024), 1},
      {"route 1025 bytes", "vexa.attention.x", "", "", route_of_size(1025), -1},
  };
  // Code 1 means posted and -1 means rejected as invalid. Every case gets a fresh center, so the
  // counts below belong to that case alone.
  for (const auto& c : cases) {
    FakeCenter center;
    FakeApplication app;
    Notifications n(center, app, kShort);
    EXPECT_EQ(n.send(c.identifier.c_str(), c.title.c_str(), c.body.c_str(), c.route.c_str()), c.code) << c.name;
    // Zero settings queries on a rejection shows that validation finishes before any permission
    // check.
    EXPECT_EQ(center.settings_calls, c.code == -1 ? 0 : 1) << c.name;
    EXPECT_EQ(center.added.size(), c.code == 1 ? 1u : 0u) << c.name;
  }
  FakeCenter center;
  FakeApplication app;
  Notifications n(center, app, kShort);
  // Null pointers are rejected as invalid rather than dereferenced.
  EXPECT_EQ(n.send(nullptr, "", "", kRoute.c_str()), -1);
  EXPECT_EQ(n.send("vexa.attention.x", "", "", nullptr), -1);
}

TEST(NotificationsTest, SendPostsTheRouteAsGiven) {
  FakeCenter center;
  FakeApplication app;
  Notifications n(center, app, kShort);
  // Member order and spacing are the host's own and come back unchanged.
  std::string route = R"({ "revision":"r1", "id":"g1", "workspaceId":")" + kWorkspace + R"(" })";
  // \xC3 followed by a space is an ill-formed sequence, so the body arrives with U+FFFD in its
  // place.
  ASSERT_EQ(n.send("vexa.attention.w.g1", "Soundcheck", "Caf\xC3 at 6", route.c_str()), 1);
  ASSERT_EQ(center.added.size(), 1u);
  const NotificationRequest& r = center.added[0];
  EXPECT_EQ(r.identifier, "vexa.attention.w.g1");
  EXPECT_EQ(r.content.title, "Soundcheck");
  EXPECT_EQ(r.content.body, "Caf\xEF\xBF\xBD at 6");
  // The route is stored unparsed under the "vexaRoute" key, so its member order and spacing
  // survive.
  EXPECT_EQ(r.content.user_info, json({{"vexaRoute", route}}));
}

TEST(NotificationsTest, SendOutcomes) {
  struct Case {
    const char* name;
    NotificationSettings settings;
    bool add_fails;
    Answer add_answer;
    int32_t code;
    std::size_t added;
  };
  // Code -3 means posting is not allowed: the status is not authorized or provisional, or alerts
  // are off. In that case add is never called. -1 is a platform refusal, and -2 means add never
  // answered within the timeout.
  const Case cases[] = {
      {"posted", {AuthorizationStatus::authorized, true}, false, Answer::now, 1, 1},
      {"provisional", {AuthorizationStatus::provisional, true}, false, Answer::now, 1, 1},
      {"alerts off", {AuthorizationStatus::authorized, false}, false, Answer::now, -3, 0},
      {"denied", {AuthorizationStatus::denied, true}, false, Answer::now, -3, 0},
      {"not asked", {AuthorizationStatus::not_determined, false}, false, Answer::now, -3, 0},
      {"refused by the platform", {AuthorizationStatus::authorized, true}, true, Answer::now, -1, 1},
      {"no answer", {AuthorizationStatus::authorized, true}, false, Answer::never, -2, 1},
  };
  for (const auto& c : cases) {
    FakeCenter center;
    FakeApplication app;
    center.settings = c.settings;
    center.add_fails = c.add_fails;
    center.add_answer = c.add_answer;
    Notifications n(center, app, kShort);
    EXPECT_EQ(n.send("vexa.attention.x", "t", "b", kRoute.c_str()), c.code) << c.name;
    EXPECT_EQ(center.added.size(), c.added) << c.name;
  }
}

// Run under AddressSanitizer: the completion writes into the result cell
// after send has returned and its stack is gone.
TEST(NotificationsTest, LateCompletionsDoNoHarm) {
  // The post is held back, so send times out with -2. fire_late then runs its completion after
  // send's stack frame is gone, whether the post succeeded or failed.
  for (bool fails : {false, true}) {
    FakeCenter center;
    FakeApplication app;
    center.add_answer = Answer::late;
    center.add_fails = fails;
    Notifications n(center, app, kShort);
    EXPECT_EQ(n.send("vexa.attention.x", "t", "b", kRoute.c_str()), -2);
    center.fire_late();
    // Exactly one held-back completion ran to its end.
    EXPECT_EQ(center.late_writes, 1);
    // The center learns nobody waits, so it can take a late post down.
    EXPECT_EQ(center.taken, std::vector<bool>{false});
  }
  {
    FakeCenter center;
    FakeApplication app;
    Notifications n(center, app, kShort);
    EXPECT_EQ(n.send("vexa.attention.x", "t", "b", kRoute.c_str()), 1);
    // An answer that arrives in time reports true to the center.
    EXPECT_EQ(center.taken, std::vector<bool>{true});
  }
  FakeCenter center;
  FakeApplication app;
  // With settings and the grant both held back, each call below waits out its timeout.
  center.settings_answer = Answer::late;
  center.grant_answer = Answer::late;
  Notifications n(center, app, kShort);
  EXPECT_EQ(n.status(), -1);
  EXPECT_EQ(n.request(), -1);
  // Settings that never arrive count as not permitted, so send gives -3 and add is never reached.
  EXPECT_EQ(n.send("vexa.attention.x", "t", "b", kRoute.c_str()), -3);
  center.fire_late();
  // Three held-back completions: one settings query each from status and send, and one grant from
  // request.
  EXPECT_EQ(center.late_writes, 3);
}

TEST(NotificationsTest, IllFormedTextBecomesOneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in, out;
  };
  // Each maximal ill-formed subpart becomes one U+FFFD. E0 accepts only A0..BF next, ED only
  // 80..9F, F4 only 80..8F, and C0 never starts a sequence. So every byte of those inputs is
  // replaced on its own, while a valid but truncated prefix is replaced once.
  const Case cases[] = {
      {"", ""},
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB8", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB8"},
      {"\xE2\x82", r},                     // cut-off sequence
      {"\xE2\x82\x41", r + "A"},          // cut off by the next character
      {"\xF0\x9F\x98", r},                // cut-off four-byte sequence
      {"\xC0\x80", r + r},                 // overlong: neither byte can start anything
      {"\xE0\x80\x80", r + r + r},        // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},        // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80\x80", r + r},                 // stray continuation bytes
      {"\xFF", r},
      {"a\xC3(b", "a" + r + "(b"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.in.c_str()), c.out) << testing::PrintToString(c.in);

  // Long texts are decoded in pieces; no sequence breaks at a seam.
  std::string euros, expected;
  // 50,000 euro signs are 150,000 bytes. A trailing cut-off E2 82 adds one more U+FFFD at the end.
  for (int i = 0; i < 50'000; ++i) euros += "\xE2\x82\xAC";
  expected = euros;
  euros += "\xE2\x82";
  expected += r;
  std::string strays(200'001, '\x80');
  EXPECT_EQ(decode_text(euros.c_str()), expected);
  std::string decoded = decode_text(strays.c_str());
  // Each of the 200,001 stray bytes grows to three bytes, giving 600,003.
  EXPECT_EQ(decoded.size(), 200'001u * 3);
  EXPECT_EQ(decoded.find_first_not_of(r), std::string::npos);
}

TEST(NotificationsTest, StatusMapsTheSettings) {
  struct Case {
    AuthorizationStatus status;
    bool alerts;
    Answer answer;
    int32_t code;
  };
  // Codes: 2 allowed with alerts, 4 allowed without alerts, 1 denied, 0 not yet asked. An
  // unrecognized status or no answer at all gives -1.
  const Case cases[] = {
      {AuthorizationStatus::authorized, true, Answer::now, 2},
      {AuthorizationStatus::provisional, true, Answer::now, 2},
      {AuthorizationStatus::authorized, false, Answer::now, 4},
      {AuthorizationStatus::provisional, false, Answer::now, 4},
      {AuthorizationStatus::denied, true, Answer::now, 1},
      {AuthorizationStatus::not_determined, false, Answer::now, 0},
      {AuthorizationStatus::other, true, Answer::now, -1},
      {AuthorizationStatus::authorized, true, Answer::never, -1},
  };
  // row names the failing case, since these cases have no name field.
  int row = 0;
  for (const auto& c : cases) {
    FakeCenter center;
    FakeApplication app;
    center.settings = {c.status, c.alerts};
    center.settings_answer = c.answer;
    Notifications n(center, app, kShort);
    EXPECT_EQ(n.status(), c.code) << "row " << row++;
  }
}

TEST(NotificationsTest, RequestAsksForAlertsAndReportsTheOutcome) {
  struct Case {
    const char* name;
    FakeCenter::Grant grant;
    Answer answer;
    bool alerts;
    int32_t code;
  };
  // request reads the settings after a grant, which is why a grant with alerts off gives 4. Both
  // an error and a missing answer give -1.
  const Case cases[] = {
      {"granted with alerts", FakeCenter::Grant::granted, Answer::now, true, 2},
      {"granted, alerts off", FakeCenter::Grant::granted, Answer::now, false, 4},
      {"refused", FakeCenter::Grant::refused, Answer::now, true, 1},
      {"error", FakeCenter::Grant::error, Answer::now, true, -1},
      {"no answer", FakeCenter::Grant::granted, Answer::never, true, -1},
  };
  for (const auto& c : cases) {
    FakeCenter center;
    FakeApplication app;
    center.grant = c.grant;
    center.grant_answer = c.answer;
    center.settings = {AuthorizationStatus::authorized, c.alerts};
    Notifications n(center, app, kShort);
    EXPECT_EQ(n.request(), c.code) << c.name;
  }
}

// A request with only an identifier and empty content, which is enough for removal listings.
NotificationRequest delivered(const std::string& identifier) { return {identifier, {}}; }

TEST(NotificationsTest, RemoveWithdrawsTheWorkspaceOutsideTheKeepList) {
  FakeCenter center;
  FakeApplication app;
  Notifications n(center, app, kShort);
  const std::string mine = "vexa.attention." + kWorkspace + ".";
  const std::string theirs = "vexa.attention." + kOtherWorkspace + ".";
  // The list mixes this workspace, another workspace and another app's identifier. Only
  // "vexa.attention.<workspace>." entries outside the keep list may be removed.
  center.delivered = {delivered(mine + "a"), delivered(theirs + "a"), delivered(mine + "b"),
                      delivered("other.app.1"), delivered(mine + "c")};
  center.pending = {delivered(mine + "p"), delivered(theirs + "p")};
  std::string request = R"({"workspaceId":")" + kWorkspace + R"(","identifiers":[")" + mine + R"(b"]})";
  // remove returns 1 on acceptance alone. The actual withdrawal happens once the listings arrive
  // at flush.
  ASSERT_EQ(n.remove(request.c_str()), 1);
  // Accepted before anything was removed.
  EXPECT_TRUE(center.removed_delivered.empty());
  center.flush();
  ASSERT_EQ(center.removed_delivered.size(), 1u);
  // Order follows the delivered list: mine+"b" is kept, and the other workspace and other.app.1
  // are left alone.
  EXPECT_EQ(center.removed_delivered[0], (std::vector<std::string>{mine + "a", mine + "c"}));
  ASSERT_EQ(center.removed_pending.size(), 1u);
  EXPECT_EQ(center.removed_pending[0], (std::vector<std::string>{mine + "p"}));

  // An empty keep list withdraws all of the other workspace, nothing else.
  request = R"({"identifiers":[],"workspaceId":")" + kOtherWorkspace + R"("})";
  ASSERT_EQ(n.remove(request.c_str()), 1);
  center.flush();
  EXPECT_EQ(center.removed_delivered[1], (std::vector<std::string>{theirs + "a"}));
  EXPECT_EQ(center.removed_pending[1], (std::vector<std::string>{theirs + "p"}));

  // The workspace id is matched as text: upper case finds only upper case.
  std::string upper = "6594CDF6-AF7E-4357-A232-5A9778A591E3";
  center.delivered.push_back(delivered("vexa.attention." + upper + ".z"));
  request = R"({"workspaceId":")" + upper + R"(","identifiers":[]})";
  ASSERT_EQ(n.remove(request.c_str()), 1);
  center.flush();
  EXPECT_EQ(center.removed_delivered[2], (std::vector<std::string>{"vexa.attention." + upper + ".z"}));
  // No pending entry matches the upper-case prefix, so an empty list is still passed to
  // remove_pending.
  EXPECT_EQ(center.removed_pending[2], (std::vector<std::string>{}));
}

TEST(NotificationsTest, InvalidRemovalRequestsChangeNothing) {
  const std::string prefix = "vexa.attention." + kWorkspace + ".";
  auto with = [](const std::string& members) { return "{" + members + "}"; };
  const std::string ws = R"("workspaceId":")" + kWorkspace + R"(")";
  // Builds 2,001 valid identifiers, one more than a removal may carry.
  std::string many = "[";
  for (int i = 0; i < 2001; ++i) many += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\"";
  many += "]";
  struct Case {
    const char* name;
    std::string request;
  };
  // A valid request has exactly the members workspaceId, a hyphenated UUID string, and
  // identifiers, an array of strings. Each identifier starts with this workspace's prefix
  // including the dot and is at most 320 bytes. The whole request is at most 262,144 bytes.
  const Case cases[] = {
      {"not JSON", "remove all"},
      {"array", "[]"},
      {"missing identifiers", with(ws)},
      {"extra member", with(ws + R"(,"identifiers":[],"all":true)")},
      {"numeric workspace", with(R"("workspaceId":7,"identifiers":[])")},
      {"not a UUID", with(R"("workspaceId":"w1","identifiers":[])")},
      {"braced UUID", with(R"("workspaceId":"{)" + kWorkspace + R"(}","identifiers":[])")},
      {"identifiers not an array", with(ws + R"(,"identifiers":")" + prefix + "a\"")},
      {"identifier not a string", with(ws + R"(,"identifiers":[1])")},
      {"2001 identifiers", with(ws + R"(,"identifiers":)" + many)},
      {"identifier of another workspace",
       with(ws + R"(,"identifiers":["vexa.attention.)" + kOtherWorkspace + R"(.a"])")},
      {"identifier without the dot", with(ws + R"(,"identifiers":["vexa.attention.)" + kWorkspace + R"("])")},
      {"identifier of 321 bytes",
       with(ws + R"(,"identifiers":[")" + prefix + std::string(321 - prefix.size(), 'x') + "\"]")},
      {"over 262144 bytes", with(ws + R"(,"identifiers":[])" + std::string(262'145, ' '))},
  };
  for (const auto& c : cases) {
    FakeCenter center;
    FakeApplication app;
    // A delivered entry that matches means any wrongly accepted request would show up in
    // removed_delivered after flush.
    center.delivered = {delivered(prefix + "a")};
    Notifications n(center, app, kShort);
    EXPECT_EQ(n.remove(c.request.c_str()), -1) << c.name;
    center.flush();
    EXPECT_TRUE(center.removed_delivered.empty()) << c.name;
  }
  FakeCenter center;
  FakeApplication app;
  Notifications n(center, app, kShort);
  EXPECT_EQ(n.remove(nullptr), -1);
  // 2,000 entries and 320 bytes are still fine.
  std::string at_bounds = with(ws + R"(,"identifiers":[")" + prefix + std::string(320 - prefix.size(), 'x') + "\"]");
  // One identifier of exactly 320 bytes, prefix included, is accepted.
  EXPECT_EQ(n.remove(at_bounds.c_str()), 1);
}

TEST(NotificationsTest, OnlyADefaultClickWithAValidRouteReachesTheHost) {
  struct Case {
    const char* name;
    std::string action, identifier;
    json user_info;
    bool routed;
  };
  // Only the default action on a "vexa.attention." identifier whose user info holds a valid route
  // string reaches the host callback.
  const Case cases[] = {
      {"click", kDefaultActionIdentifier, "vexa.attention.x", {{kRouteKey, kRoute}}, true},
      {"dismissal", kDismissActionIdentifier, "vexa.attention.x", {{kRouteKey, kRoute}}, false},
      {"custom action", "snooze", "vexa.attention.x", {{kRouteKey, kRoute}}, false},
      {"identifier without prefix", kDefaultActionIdentifier, "other.x", {{kRouteKey, kRoute}}, false},
      {"no route", kDefaultActionIdentifier, "vexa.attention.x", json::object(), false},
      {"route not text", kDefaultActionIdentifier, "vexa.attention.x", {{kRouteKey, 5}}, false},
      {"invalid route", kDefaultActionIdentifier, "vexa.attention.x", {{kRouteKey, R"({"id":"a"})"}}, false},
  };
  for (const auto& c : cases) {
    FakeCenter center;
    FakeApplication app;
    Notifications n(center, app, kShort);
    ASSERT_EQ(n.initialize(record_route), 1);
    ASSERT_EQ(center.delegate, &n);
    // routes is global and shared by every case, so it is cleared after initialize.
    routes.seen.clear();
    int completions = 0;
    // The completion must run exactly once whether or not the click is routed.
    center.delegate->did_receive({{c.identifier, {"t", "b", c.user_info}}, c.action}, [&] { ++completions; });
    EXPECT_EQ(completions, 1) << c.name;
    EXPECT_EQ(routes.seen, c.routed ? std::vector<std::string>{kRoute} : std::vector<std::string>{}) << c.name;
  }

  // Before any callback, and after a null one, a click calls nothing.
  FakeCenter center;
  FakeApplication app;
  Notifications n(center, app, kShort);
  routes.seen.clear();
  int completions = 0;
  NotificationResponse click{{"vexa.attention.x", {"t", "b", {{kRouteKey, kRoute}}}}, kDefaultActionIdentifier};
  // This click arrives before any callback is registered. The second click arrives after
  // initialize(nullptr) has replaced the callback, and neither reaches record_route.
  n.did_receive(click, [&] { ++completions; });
  n.initialize(record_route);
  n.initialize(nullptr);
  n.did_receive(click, [&] { ++completions; });
  EXPECT_EQ(completions, 2);
  EXPECT_TRUE(routes.seen.empty());
}

TEST(NotificationsTest, ArrivalIsShownOnlyWhileTheAppIsInactive) {
  FakeCenter center;
  FakeApplication app;
  Notifications n(center, app, kShort);
  for (bool active : {true, false}) {
    app.active = active;
    int options = -1;
    // An active app gets 0 for its options and an inactive one gets 24. is_active reports the
    // application's state as 1 or 0.
    n.will_present({"vexa.attention.x", {}}, [&](int o) { options = o; });
    EXPECT_EQ(options, active ? 0 : 24);
    EXPECT_EQ(n.is_active(), active ? 1 : 0);
  }
}

}  // namespace
}  // namespace vexa::notifications
