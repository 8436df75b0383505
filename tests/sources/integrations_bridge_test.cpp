// The companion bridge against the scripted test companion: limits, the
// fixed failure messages, the environment and descriptors the companion
// gets, and that no process or registry entry outlives a call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "companion_rig.hpp"
#include "core/text.hpp"
#include "e2e.hpp"
#include "sources/integrations.hpp"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using integrations::dispatch_with_timeout;

// Fixed texts the bridge returns in place of companion detail. The tests compare them exactly.
constexpr const char* kTimedOut = "Integration timed out. Reconcile connection status before retrying.";
constexpr const char* kFailed = "Integration operation failed; check connection status before retrying a change.";
constexpr const char* kNotClosed = "Integration output did not close; companion descendants were stopped.";
constexpr const char* kUnavailable = "Integration companion unavailable. Reinstall the complete Vexa app.";

// A running process, zombies counting as gone.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A missing or unreadable stat file means the process is gone.
  if (!std::getline(stat, line)) return false;
  // The command name sits in parentheses and may itself contain ')'. Searching for the last one
  // finds the real end, and the state letter follows it after one space.
  auto close = line.rfind(')');
  // 'Z' marks a zombie, which counts as not alive.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// An input whose compact request text is exactly `bytes` long.
json input_of_request_size(const std::string& operation, std::size_t bytes) {
  // base is the length of the request with an empty q. Each padding 'q' adds one byte, so the
  // total comes to exactly `bytes`. bytes must be at least base.
  std::size_t base = json_text(json{{"input", {{"q", ""}}}, {"operation", operation}}).size();
  return json{{"q", std::string(bytes - base, 'q')}};
}

class BridgeTest : public ::testing::Test {
 protected:
  // Runs after every test, so a companion left in the group registry fails whichever test leaked
  // it.
  void TearDown() override {
    auto& groups = integrations::active_groups();
    std::lock_guard lock(groups.mutex);
    EXPECT_TRUE(groups.ids.empty()) << "a companion stayed registered";
  }
  // The rig's companion follows the written scenario. log() reads back one entry for each
  // companion run.
  void script(const json& scenario) { CompanionRig::script(data.path(), scenario); }
  std::vector<json> calls() { return CompanionRig::log(data.path()); }
  Result call(const std::string& operation, json input = json::object(), std::chrono::milliseconds timeout = 10s) {
    return dispatch_with_timeout(rig.bin_dir(), data.path(), operation, std::move(input), timeout);
  }
  pid_t background_pid() {
    // The pid of the companion's background child, read from a file the companion writes. It stays
    // 0 if the file is missing or empty.
    std::ifstream in(data / "companion-background.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  CompanionRig rig;
  TempDir data;
};

TEST_F(BridgeTest, RefusesWithoutStartingAnything) {
  struct Case {
    std::string operation;
    json input;
    std::string message;
  } cases[] = {
      {"context.searc", {}, "Unsupported integration operation"},
      {"Auth.login", {}, "Unsupported integration operation"},
      {"", {}, "Unsupported integration operation"},
      {"context.search", input_of_request_size("context.search", 65537), "Integration request exceeds limit"},
  };
  for (const auto& c : cases) {
    auto outcome = call(c.operation, c.input);
    ASSERT_FALSE(outcome) << c.operation;
    EXPECT_EQ(outcome.error(), c.message) << c.operation;
  }
  // None of the refusals started the companion, because the log is empty.
  EXPECT_TRUE(calls().empty());
}

TEST_F(BridgeTest, SendsOneCompactRequestLineOfExactlyTheLimit) {
  json input = input_of_request_size("connections.status", 65536);
  auto outcome = call("connections.status", input);
  ASSERT_TRUE(outcome) << outcome.error();
  // The default scripted reply echoes the request back as the value.
  EXPECT_EQ(*outcome, (json{{"input", input}, {"operation", "connections.status"}}));
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  // The request arrives as one compact line ending in a newline.
  EXPECT_EQ(log[0]["request"], json_text(json{{"input", input}, {"operation", "connections.status"}}) + "\n");
}

TEST_F(BridgeTest, MissingOrUnusableCompanionIsUnavailable) {
  rig.remove_companion();
  auto missing = call("context.search");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kUnavailable);
  // An executable file that is not a real program fails in the same way as a missing companion.
  std::ofstream(rig.bin_dir() + "/vexa-integrations") << "not a program";
  fs::permissions(rig.bin_dir() + "/vexa-integrations", fs::perms::owner_all);
  auto not_a_program = call("context.search");
  ASSERT_FALSE(not_a_program);
  EXPECT_EQ(not_a_program.error(), kUnavailable);
}

TEST_F(BridgeTest, TurnsRepliesAndExitsIntoValuesOrFixedMessages) {
  std::string long_error;
  // Each pass adds é, 2 bytes, and an em dash, 3 bytes: 600 scalars in 1500 bytes. The cut to 500
  // counts scalars, not bytes.
  for (int i = 0; i < 300; ++i) long_error += "é\xe2\x80\x94";  // 600 scalars, multi-byte
  struct Case {
    const char* name;
    std::string operation;
    json scenario;
    Result expected;
  } cases[] = {
      {"value", "connections.status", {{"reply", {{"ok", true}, {"value", {{"a", 1}}}}}}, json{{"a", 1}}},
      {"missing value is null", "connections.status", {{"reply", {{"ok", true}}}}, json(nullptr)},
      {"ok as a string",
       "connections.status",
       {{"reply", {{"ok", "true"}, {"value", 1}}}},
       fail("Integration unavailable")},
      {"not an object", "connections.status", {{"reply", json::array({1})}}, fail("Integration unavailable")},
      {"error text",
       "connections.status",
       {{"reply", {{"ok", false}, {"error", "connection_unavailable"}}}},
       fail("connection_unavailable")},
      {"error reason", "instagram.account", {{"reply", {{"ok", false}, {"error", {{"reason", "r1"}}}}}}, fail("r1")},
      {"error number",
       "instagram.account",
       {{"reply", {{"ok", false}, {"error", 7}}}},
       fail("Integration unavailable")},
      {"error cut to 500",
       "connections.status",
       {{"reply", {{"ok", false}, {"error", long_error}}}},
       fail(scalar_prefix(long_error, 500))},
      {"configuration fault",
       "context.search",
       {{"reply", {{"ok", false}, {"error", {{"reason", "invalid_configuration"}, {"detail", "limit_bounds"}}}}}},
       fail("invalid_configuration: Request between 1 and 5 history results.")},
      {"configuration fault elsewhere",
       "connections.status",
       {{"reply", {{"ok", false}, {"error", {{"reason", "invalid_configuration"}, {"detail", "limit_bounds"}}}}}},
       fail("invalid_configuration")},
      {"unknown detail",
       "context.search",
       {{"reply", {{"ok", false}, {"error", {{"reason", "invalid_configuration"}, {"detail", "other"}}}}}},
       fail("invalid_configuration")},
      {"success reply but status 1", "connections.status", {{"reply", {{"ok", true}}}, {"exitCode", 1}}, fail(kFailed)},
      {"ended by a signal", "connections.status", {{"reply", {{"ok", true}}}, {"signal", SIGTERM}}, fail(kFailed)},
      {"not JSON", "connections.status", {{"replyText", "ok"}}, fail("Integration returned invalid JSON")},
      {"two values", "connections.status", {{"replyText", "{} {}"}}, fail("Integration returned invalid JSON")},
      {"empty output", "connections.status", {{"replyText", ""}}, fail("Integration returned invalid JSON")},
      {"white space around", "connections.status", {{"replyText", "\n {\"ok\":true,\"value\":2} \n"}}, json(2)},
      {"reply at the limit", "connections.status", {{"replyBytes", 1048576}}, json(std::string(1048576 - 22, 'x'))},
      {"reply over the limit",
       "connections.status",
       {{"replyBytes", 1048577}},
       fail("Integration response exceeds limit")},
      {"preview at its limit", "instagram.preview", {{"replyBytes", 12582912}}, json(std::string(12582912 - 22, 'x'))},
      {"preview over its limit",
       "instagram.preview",
       {{"replyBytes", 12582913}},
       fail("Integration response exceeds limit")},
  };
  for (const auto& c : cases) {
    // The scenario is rewritten before every call, so each case runs a freshly scripted companion.
    script(c.scenario);
    auto outcome = call(c.operation);
    ASSERT_EQ(outcome.has_value(), c.expected.has_value()) << c.name << ": " << (outcome ? "" : outcome.error());
    // Values are compared with json_equal; failures are compared by their exact message.
    if (outcome)
      EXPECT_TRUE(json_equal(*outcome, *c.expected)) << c.name;
    else
      EXPECT_EQ(outcome.error(), c.expected.error()) << c.name;
  }
}

TEST_F(BridgeTest, NamesEveryContextConfigurationFault) {
  // Each code has its own sentence; the exact texts are checked where they
  // reach a caller (the reply table above, the server's context search).
  std::set<std::string> sentences;
  // Five detail codes, and each must give its own sentence with the reason prefix.
  for (const char* detail :
       {"query_bounds", "limit_bounds", "scoped_config_missing", "scoped_config_mismatch", "invalid_scoped_root"}) {
    auto message =
        integrations::context_configuration_message({{"reason", "invalid_configuration"}, {"detail", detail}});
    ASSERT_TRUE(message) << detail;
    EXPECT_TRUE(message->starts_with("invalid_configuration: ")) << *message;
    sentences.insert(*message);
  }
  EXPECT_EQ(sentences.size(), 5u);
  // A null, a bare string, an object without a detail, a non-string detail or another reason each
  // yield no message.
  for (const json& error : {json(nullptr), json("invalid_configuration"), json{{"reason", "invalid_configuration"}},
                            json{{"reason", "invalid_configuration"}, {"detail", 1}},
                            json{{"reason", "other"}, {"detail", "limit_bounds"}}})
    EXPECT_FALSE(integrations::context_configuration_message(error)) << error;
}

TEST_F(BridgeTest, TimeOutStopsTheWholeGroup) {
  // The companion would sleep 20 s and start a background child, but the call allows only 1500 ms.
  script({{"delayMs", 20000}, {"background", true}});
  auto started = std::chrono::steady_clock::now();
  // Running the call on another thread lets the test look at the registry while the call blocks.
  auto running = std::async(std::launch::async, [&] { return call("connections.status", json::object(), 1500ms); });
  // While it runs, the companion's group is registered.
  bool registered = false;
  // Polls for up to 100 rounds of 10 ms until the companion has logged its pid and that pid is in
  // the registry.
  for (int i = 0; i < 100 && !registered; ++i) {
    std::this_thread::sleep_for(10ms);
    auto log = calls();
    auto& groups = integrations::active_groups();
    std::lock_guard lock(groups.mutex);
    // The registered group id is the companion's own pid, which works because the companion leads
    // its group (pgid equals pid).
    registered = !log.empty() && groups.ids.count(log[0]["pid"].get<int32_t>()) == 1;
  }
  EXPECT_TRUE(registered);
  auto outcome = running.get();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kTimedOut);
  // The 1500 ms time-out plus the 500 ms grace comes to 2000 ms, so the 2500 ms bound leaves
  // slack.
  EXPECT_LT(took, 2500ms);  // time-out plus the half-second grace
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  // Both the companion and its background descendant are gone, so the whole group was stopped.
  EXPECT_FALSE(alive(log[0]["pid"].get<pid_t>()));
  EXPECT_FALSE(alive(background_pid()));
}

TEST_F(BridgeTest, DescendantHoldingOutputIsStopped) {
  // The companion replies and exits, but its background child keeps the output open. The call
  // fails even though the reply was good.
  script({{"background", true}, {"reply", {{"ok", true}}}});
  auto outcome = call("connections.status");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kNotClosed);
  pid_t descendant = background_pid();
  ASSERT_GT(descendant, 0);
  // The descendant was re-parented when the companion exited; give its new
  // parent a moment to reap it.
  for (int i = 0; i < 50 && alive(descendant); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(descendant));
}

TEST_F(BridgeTest, RequestThatCannotBeDelivered) {
  // The line sent is 65536 bytes plus a newline.
  json big = input_of_request_size("connections.status", 65536);  // more than a pipe holds
  // The companion never reads its input, so the write blocks and the time-out ends the call.
  script({{"stdin", "ignore"}, {"delayMs", 20000}});
  auto stuck = call("connections.status", big, 400ms);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), kTimedOut);

  // The companion closes its input. The write fails, and the call returns its own delivery message
  // within the time-out rather than a time-out.
  script({{"stdin", "close"}, {"delayMs", 3000}});
  auto refused = call("connections.status", big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Integration request could not be delivered");
}

TEST_F(BridgeTest, LargeReplyBeforeReadingALargeRequestDoesNotDeadlock) {
  // The companion writes 300000 bytes before reading the request. The call succeeds only if the
  // bridge drains the output while it is still writing.
  script({{"stdin", "late"}, {"replyBytes", 300000}});
  auto outcome = call("connections.status", input_of_request_size("connections.status", 65536), 5s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->get<std::string>().size(), 300000u - 22);
}

TEST_F(BridgeTest, CompanionGetsAScrubbedEnvironmentAndOnlyItsPipes) {
  // The names that must vanish and the names that must stay are checked against this same set
  // below.
  const std::map<std::string, std::string> set = {
      {"MY_API_KEY", "k"}, {"openai_org", "o"}, {"GOOGLE_APPLICATION_CREDENTIALS", "c"}, {"DB_PASSWORD", "p"},
      {"X_SECRET", "s"},   {"KEEP_ME", "1"},    {"VEXA_DATA_DIR", "/somewhere/else"},    {"Linear_team", "l"},
      {"MY_TOKEN", "t"},   {"HOME", "/root"}};
  for (const auto& [k, v] : set) ::setenv(k.c_str(), v.c_str(), 1);
  // A lock the server holds on a descriptor without close-on-exec.
  int lock = ::open((data / "held.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  // What the server's state passes on unless the bridge resets it.
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  auto outcome = call("context.search", {{"query", "x"}});

  // The signal mask, SIGPIPE handler, lock and environment are restored before any assertion, so a
  // failure here cannot leak them into later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);
  ::close(lock);
  for (const auto& [k, v] : set) ::unsetenv(k.c_str());
  ASSERT_TRUE(outcome) << outcome.error();

  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  const json& entry = log[0];
  std::multiset<std::string> names;
  for (const auto& n : entry["env"]) names.insert(n.get<std::string>());
  for (const char* gone :
       {"MY_API_KEY", "openai_org", "GOOGLE_APPLICATION_CREDENTIALS", "DB_PASSWORD", "X_SECRET", "Linear_team"})
    EXPECT_EQ(names.count(gone), 0u) << gone;
  for (const char* kept : {"KEEP_ME", "MY_TOKEN", "HOME", "PATH"}) EXPECT_EQ(names.count(kept), 1u) << kept;
  // VEXA_DATA_DIR appears once, yet dataDir is this test's directory and not the /somewhere/else
  // that was set beforehand.
  EXPECT_EQ(names.count("VEXA_DATA_DIR"), 1u);
  EXPECT_EQ(entry["dataDir"], data.path());
  EXPECT_EQ(entry["fds"], json::array({0, 1, 2}));
  // The companion leads its own process group, which is what lets the bridge stop the companion
  // together with its descendants.
  EXPECT_EQ(entry["pgid"], entry["pid"]);
  EXPECT_TRUE(entry["sigpipeDefault"].get<bool>());
  EXPECT_TRUE(entry["signalMaskEmpty"].get<bool>());
}

}  // namespace
}  // namespace vexa::testing
