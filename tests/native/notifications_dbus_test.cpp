// The shipped library against a private session bus and a notification
// service of our own: what the desktop app sees on Linux.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "notifications/freedesktop_center.hpp"
#include "notifications/notifications.hpp"
#include "notifications/vexa_notifications.h"
#include "private_bus.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using vexa::native_testing::start_child;
using vexa::native_testing::stop_child;
using vexa::notifications::FreedesktopCenter;
using vexa::notifications::NoApplication;
using vexa::notifications::Notifications;

const std::string kWorkspace = "6594cdf6-af7e-4357-a232-5a9778a591e3";
const std::string kOtherWorkspace = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

std::string route(const std::string& id) {
  return R"({"workspaceId":")" + kWorkspace + R"(","id":")" + id + R"(","revision":"r1"})";
}

struct Library {
  decltype(&vexa_notifications_initialize) initialize;
  decltype(&vexa_notifications_is_active) is_active;
  decltype(&vexa_notifications_status) status;
  decltype(&vexa_notifications_request) request;
  decltype(&vexa_notifications_send) send;
  decltype(&vexa_notifications_remove) remove;
};

template <typename F>
void resolve(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  ASSERT_NE(slot, nullptr) << name;
}

// Kept loaded for the whole process, as the desktop app does.
Library& library() {
  static Library lib = [] {
    Library l{};
    void* handle = dlopen(VEXA_NOTIFICATIONS_LIB, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (!handle) std::abort();
    resolve(handle, "vexa_notifications_initialize", l.initialize);
    resolve(handle, "vexa_notifications_is_active", l.is_active);
    resolve(handle, "vexa_notifications_status", l.status);
    resolve(handle, "vexa_notifications_request", l.request);
    resolve(handle, "vexa_notifications_send", l.send);
    resolve(handle, "vexa_notifications_remove", l.remove);
    return l;
  }();
  return lib;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A desktop app in a process of its own (the unloading host program), so
// that a crash after the unload fails the test instead of ending it.
class Host {
 public:
  explicit Host(const std::string& mode) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = start_child({VEXA_UNLOAD_HOST, VEXA_NOTIFICATIONS_LIB, mode}, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Host() {
    stop_child(pid_);
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }

  // The next line it writes, without its newline; "" at its end or after
  // the limit.
  std::string read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{from_, POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void write_line(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Ends its input and waits for it: its exit status, or minus the signal
  // that killed it.
  int finish() {
    close(to_);
    to_ = -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1000;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

struct Clicks {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> routes;
} clicks;

void on_click(const char* route) {
  std::lock_guard lock(clicks.mutex);
  clicks.routes.push_back(route);
  clicks.arrived.notify_all();
}

std::string removal(const std::string& workspace, const std::vector<std::string>& keep = {}) {
  return json{{"workspaceId", workspace}, {"identifiers", keep}}.dump();
}

class NotificationsDbusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new vexa::native_testing::PrivateBus;
    // Tighter than dbus-daemon's own (128 replies owed per connection):
    // what the bus refuses beyond it, we must not take for done.
    std::string failure = bus_->start(R"(<limit name="max_replies_per_connection">64</limit>)");
    ASSERT_EQ(failure, "");
    open_client();
  }

  static void open_client() {
    ASSERT_GE(sd_bus_open_user(&client_), 0);
    sd_bus_set_method_call_timeout(client_, 5'000'000);
  }

  static void TearDownTestSuite() {
    sd_bus_flush_close_unref(client_);
    client_ = nullptr;
    delete bus_;
    bus_ = nullptr;
  }

  void TearDown() override { stop_service(); }

  void start_service(bool markup = false) {
    std::vector<std::string> argv{VEXA_NOTIFICATION_SERVICE};
    if (markup) argv.push_back("--markup");
    service_ = start_child(argv);
    ASSERT_TRUE(wait_until([] { return service_owned(); })) << "the service never took its name";
  }

  void stop_service() {
    if (service_ <= 0) return;
    stop_child(service_);
    ASSERT_TRUE(wait_until([] { return !service_owned(); }));
  }

  // The session bus is replaced at its address while the library and the
  // service are on it. A new service already holds the name on the new bus
  // when the old one goes, so whatever the library sends there is seen.
  // With `reused_name`, the new service gets that unique name, as on a bus
  // started afresh, where the same names come out in the same order:
  // connections are made until it is the next one.
  void replace_bus(const std::string& reused_name = "") {
    ASSERT_EQ(bus_->replace(), "");
    sd_bus_flush_close_unref(client_);
    client_ = nullptr;
    open_client();
    std::vector<sd_bus*> padding;
    auto number = [](const char* name) { return std::stoi(std::string(name).substr(std::strlen(":1."))); };
    for (const char* last = nullptr; !reused_name.empty();) {
      ASSERT_GE(sd_bus_get_unique_name(padding.empty() ? client_ : padding.back(), &last), 0);
      if (number(last) + 1 >= number(reused_name.c_str())) break;
      padding.emplace_back();
      ASSERT_GE(sd_bus_open_user(&padding.back()), 0);
    }
    pid_t old_service = std::exchange(service_, -1);
    start_service();
    for (sd_bus* b : padding) sd_bus_flush_close_unref(b);
    if (!reused_name.empty()) {
      ASSERT_EQ(service_name(), reused_name);
    }
    bus_->end_replaced();
    stop_child(old_service);
  }

  static bool service_owned() {
    int owned = 0;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", "org.freedesktop.Notifications");
    if (r >= 0) sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    return owned;
  }

  // The unique name of the service instance holding the name.
  static std::string service_name() {
    std::string name;
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    if (sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", nullptr, &reply, "s", "org.freedesktop.Notifications") >= 0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0)
      name = owner;
    sd_bus_message_unref(reply);
    return name;
  }

  static std::vector<json> events() {
    std::vector<json> out;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(client_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "app.vexa.test.Notifications", "Events", nullptr, &reply, "") < 0)
      return out;
    char** list = nullptr;
    sd_bus_message_read_strv(reply, &list);
    for (char** e = list; e && *e; ++e) {
      out.push_back(json::parse(*e));
      free(*e);
    }
    free(list);
    sd_bus_message_unref(reply);
    return out;
  }

  static std::vector<json> events_of(const std::string& call) {
    std::vector<json> out;
    for (auto& e : events())
      if (e["call"] == call) out.push_back(e);
    return out;
  }

  // The service's id of the last Notify with this summary.
  static uint32_t id_of(const std::string& summary) {
    uint32_t id = 0;
    for (auto& e : events_of("Notify"))
      if (e["summary"] == summary) id = e["id"];
    return id;
  }

  template <typename... Args>
  static void control(const char* method, const char* types, Args... args) {
    int r = sd_bus_call_method(client_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "app.vexa.test.Notifications", method, nullptr, nullptr, types, args...);
    ASSERT_GE(r, 0) << method;
  }

  int32_t send(const std::string& identifier, const std::string& title, const std::string& body = "",
               const std::string& route_text = route("g1")) {
    return library().send(identifier.c_str(), title.c_str(), body.c_str(), route_text.c_str());
  }

  // Ids the service shows: notified and not closed since.
  static std::set<uint32_t> shown() {
    std::set<uint32_t> ids;
    for (auto& e : events()) {
      if (e["call"] == "Notify") ids.insert(e["id"].get<uint32_t>());
      if (e["call"] == "CloseNotification") ids.erase(e["id"].get<uint32_t>());
    }
    return ids;
  }

  static std::vector<std::string> wait_for_clicks(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(clicks.mutex);
    clicks.arrived.wait_for(lock, limit, [&] { return clicks.routes.size() >= count; });
    return clicks.routes;
  }

  static inline vexa::native_testing::PrivateBus* bus_ = nullptr;
  static inline pid_t service_ = -1;
  static inline sd_bus* client_ = nullptr;
};

// The names of the functions and objects the library exports, read from its
// dynamic symbol table.
std::set<std::string> exported_symbols(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (data.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(data.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(data.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const char* strings = data.data() + sections[sections[i].sh_link].sh_offset;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(data.data() + sections[i].sh_offset);
    for (std::size_t s = 0; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s) {
      int bind = ELF64_ST_BIND(symbols[s].st_info);
      if (symbols[s].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
        names.insert(strings + symbols[s].st_name);
    }
  }
  return names;
}

TEST(NotificationsLibraryTest, ExportsExactlyTheSixFunctions) {
  library();  // dlopen finds all six
  std::set<std::string> expected{"vexa_notifications_initialize", "vexa_notifications_is_active",
                                 "vexa_notifications_status",     "vexa_notifications_request",
                                 "vexa_notifications_send",       "vexa_notifications_remove"};
  EXPECT_EQ(exported_symbols(VEXA_NOTIFICATIONS_LIB), expected);
}

TEST_F(NotificationsDbusTest, SendPostsTheNotificationWithItsDefaultAction) {
  start_service();
  EXPECT_EQ(library().status(), 2);
  EXPECT_EQ(library().request(), 2);
  EXPECT_EQ(library().is_active(), 0);
  ASSERT_EQ(send("vexa.attention.a", "Soundcheck at 5", "Bring the <b>DI box</b> & cables"), 1);
  auto posted = events_of("Notify");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["summary"], "Soundcheck at 5");
  EXPECT_EQ(posted[0]["body"], "Bring the <b>DI box</b> & cables");
  EXPECT_EQ(posted[0]["actions"][0], "default");
  EXPECT_EQ(posted[0]["replaces"], 0);
  // Posting the same identifier again replaces that notification.
  ASSERT_EQ(send("vexa.attention.a", "Soundcheck at 6"), 1);
  posted = events_of("Notify");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1]["replaces"], posted[0]["id"]);
  // Invalid arguments never reach the service.
  EXPECT_EQ(send("other.a", "x"), -1);
  EXPECT_EQ(events_of("Notify").size(), 2u);
}

TEST_F(NotificationsDbusTest, BodyStaysTextWhereTheServiceReadsMarkup) {
  start_service(/*markup=*/true);
  ASSERT_EQ(send("vexa.attention.a", "Gig", "<a href=\"x\">Tom & Jerry</a>"), 1);
  auto posted = events_of("Notify");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["body"], "&lt;a href=\"x\"&gt;Tom &amp; Jerry&lt;/a&gt;");
}

TEST_F(NotificationsDbusTest, RemoveClosesOnlyTheWorkspaceOutsideTheKeepList) {
  start_service();
  const std::string mine = "vexa.attention." + kWorkspace + ".";
  const std::string theirs = "vexa.attention." + kOtherWorkspace + ".";
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(send(mine + name, std::string("mine ") + name), 1);
  ASSERT_EQ(send(theirs + "a", "theirs a"), 1);
  std::string request = R"({"workspaceId":")" + kWorkspace + R"(","identifiers":[")" + mine + R"(b"]})";
  ASSERT_EQ(library().remove(request.c_str()), 1);
  ASSERT_TRUE(wait_until([] { return events_of("CloseNotification").size() >= 2; }));
  std::this_thread::sleep_for(200ms);
  std::set<uint32_t> closed;
  for (auto& e : events_of("CloseNotification")) closed.insert(e["id"].get<uint32_t>());
  EXPECT_EQ(closed, (std::set<uint32_t>{id_of("mine a"), id_of("mine c")}));

  request = R"({"workspaceId":")" + kOtherWorkspace + R"(","identifiers":[]})";
  ASSERT_EQ(library().remove(request.c_str()), 1);
  ASSERT_TRUE(wait_until([] { return events_of("CloseNotification").size() >= 3; }));
  EXPECT_EQ(events_of("CloseNotification")[2]["id"], id_of("theirs a"));
  EXPECT_EQ(library().remove(R"({"workspaceId":"w","identifiers":[]})"), -1);
}

TEST_F(NotificationsDbusTest, ADefaultClickHandsTheRouteToTheHost) {
  start_service();
  {
    std::lock_guard lock(clicks.mutex);
    clicks.routes.clear();
  }
  ASSERT_EQ(library().initialize(on_click), 1);
  const std::string prefix = "vexa.attention." + kWorkspace + ".";
  ASSERT_EQ(send(prefix + "1", "one", "", route("gig-1")), 1);
  ASSERT_EQ(send(prefix + "2", "two", "", route("gig-2")), 1);
  ASSERT_EQ(send(prefix + "3", "three", "", route("gig-3")), 1);
  ASSERT_EQ(send(prefix + "4", "four", "", route("gig-4")), 1);

  control("Invoke", "us", id_of("two"), "snooze");  // not the click
  control("Dismiss", "u", id_of("four"));
  // Another peer can't click for the service.
  sd_bus_emit_signal(client_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                     "us", id_of("three"), "default");
  control("Invoke", "us", id_of("one"), "default");
  EXPECT_EQ(wait_for_clicks(1, 5s), std::vector<std::string>{route("gig-1")});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wait_for_clicks(2, 0ms), std::vector<std::string>{route("gig-1")});

  // The service closes a notification once any action was taken on it, and
  // on dismissal: only three is left to close.
  std::string request = R"({"workspaceId":")" + kWorkspace + R"(","identifiers":[]})";
  ASSERT_EQ(library().remove(request.c_str()), 1);
  ASSERT_TRUE(wait_until([] { return !events_of("CloseNotification").empty(); }));
  std::this_thread::sleep_for(200ms);
  std::set<uint32_t> closed;
  for (auto& e : events_of("CloseNotification")) closed.insert(e["id"].get<uint32_t>());
  EXPECT_EQ(closed, (std::set<uint32_t>{id_of("three")}));
}

TEST_F(NotificationsDbusTest, ARestartedServiceKeepsItsOwnNotifications) {
  const std::string prefix = "vexa.attention." + kWorkspace + ".";
  start_service();
  ASSERT_EQ(send(prefix + "old", "old"), 1);
  stop_service();
  start_service();
  ASSERT_EQ(send(prefix + "new", "new"), 1);
  // The new service gave the same number out again; only its own may close.
  ASSERT_EQ(id_of("new"), 1u);
  std::string request = R"({"workspaceId":")" + kWorkspace + R"(","identifiers":[")" + prefix + R"(new"]})";
  ASSERT_EQ(library().remove(request.c_str()), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events_of("CloseNotification").empty());
}

TEST_F(NotificationsDbusTest, WithoutAServiceNothingIsGranted) {
  EXPECT_EQ(library().status(), -1);
  EXPECT_EQ(library().request(), -1);
  EXPECT_EQ(send("vexa.attention.a", "Gig"), -3);
  std::string request = R"({"workspaceId":")" + kWorkspace + R"(","identifiers":[]})";
  EXPECT_EQ(library().remove(request.c_str()), 1);
}

TEST_F(NotificationsDbusTest, AfterARestartOldIdsNeitherReplaceNorClose) {
  const std::string prefix = "vexa.attention." + kWorkspace + ".";
  start_service();
  ASSERT_EQ(send(prefix + "a", "a before", "", route("gig-a")), 1);
  stop_service();
  start_service();
  // The new service gives b the number a had.
  ASSERT_EQ(send(prefix + "b", "b", "", route("gig-b")), 1);
  ASSERT_EQ(send(prefix + "a", "a after", "", route("gig-a")), 1);
  auto posted = events_of("Notify");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1]["replaces"], 0) << "a re-post after the restart is a new notification";
  EXPECT_EQ(shown(), (std::set<uint32_t>{id_of("b"), id_of("a after")}));

  // Keeping b closes only a.
  std::string request = R"({"workspaceId":")" + kWorkspace + R"(","identifiers":[")" + prefix + R"(b"]})";
  ASSERT_EQ(library().remove(request.c_str()), 1);
  ASSERT_TRUE(wait_until([] { return !events_of("CloseNotification").empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(shown(), std::set<uint32_t>{id_of("b")});

  // A click on b hands back b's route.
  {
    std::lock_guard lock(clicks.mutex);
    clicks.routes.clear();
  }
  ASSERT_EQ(library().initialize(on_click), 1);
  control("Invoke", "us", id_of("b"), "default");
  EXPECT_EQ(wait_for_clicks(1, 5s), std::vector<std::string>{route("gig-b")});
}

TEST_F(NotificationsDbusTest, OneIdentifierFromTwoThreadsShowsOneNotification) {
  const std::string identifier = "vexa.attention." + kWorkspace + ".x";
  start_service();
  // A busy service keeps both posts on their way at the same time.
  control("Delay", "u", 150);
  int32_t codes[2] = {0, 0};
  {
    std::jthread first([&] { codes[0] = send(identifier, "first"); });
    std::jthread second([&] { codes[1] = send(identifier, "second"); });
  }
  EXPECT_EQ(codes[0], 1);
  EXPECT_EQ(codes[1], 1);
  auto posted = events_of("Notify");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1]["replaces"], posted[0]["id"]);
  EXPECT_EQ(shown().size(), 1u);

  std::string request = R"({"workspaceId":")" + kWorkspace + R"(","identifiers":[]})";
  ASSERT_EQ(library().remove(request.c_str()), 1);
  ASSERT_TRUE(wait_until([] { return shown().empty(); }));
}

TEST_F(NotificationsDbusTest, IllFormedTextReachesTheServiceRepaired) {
  start_service();
  const std::string r = "\xEF\xBF\xBD";
  ASSERT_EQ(send("vexa.attention.a", std::string(250, 't') + "\xE2\x82" + "A", "\xED\xA0\x80|\xF0\x9F\x98"), 1);
  auto posted = events_of("Notify");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["summary"], std::string(250, 't') + r + "A");
  EXPECT_EQ(posted[0]["body"], r + r + r + "|" + r);
}

// The library's behaviour over the same Linux center, with waits short
// enough for a service that is slow but answers.
TEST_F(NotificationsDbusTest, ASlowServiceIsPostedWithinOneDeadline) {
  using vexa::notifications::FreedesktopCenter;
  using vexa::notifications::NoApplication;
  using vexa::notifications::Notifications;
  start_service();
  FreedesktopCenter center;
  NoApplication app;
  Notifications n(center, app, {5'000ms, 5'000ms, 1'200ms});
  const std::string r = route("g1");
  // Each call takes 700 ms: the post itself is one call, so it fits.
  control("Delay", "u", 700);
  EXPECT_EQ(n.send("vexa.attention.a", "first", "", r.c_str()), 1);
  EXPECT_EQ(n.send("vexa.attention.a", "again", "", r.c_str()), 1);
  EXPECT_EQ(events_of("GetCapabilities").size(), 1u) << "asked once of this service";
  EXPECT_EQ(shown(), std::set<uint32_t>{id_of("again")});

  // A post the service answers only after the deadline gives -2 and does
  // not stay on screen untracked.
  Notifications impatient(center, app, {5'000ms, 5'000ms, 300ms});
  control("Delay", "u", 1'000);
  EXPECT_EQ(impatient.send("vexa.attention.b", "late", "", r.c_str()), -2);
  ASSERT_TRUE(wait_until([] { return id_of("late") != 0 && !shown().contains(id_of("late")); }));
  EXPECT_EQ(shown(), std::set<uint32_t>{id_of("again")});
}

// A host may unload the library while its threads wait for the bus. The
// library stays mapped, so what wakes them later finds its code in place.
TEST_F(NotificationsDbusTest, AHostThatUnloadsTheLibrarySurvivesAClick) {
  start_service();
  Host host("click");
  ASSERT_EQ(host.read_line(10s), "unloaded");
  control("Invoke", "us", id_of("unload"), "default");
  EXPECT_EQ(host.read_line(5s), R"(clicked {"workspaceId":")" + kWorkspace + R"(","id":"unload","revision":"r1"})");
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(NotificationsDbusTest, AHostThatUnloadsTheLibrarySurvivesALateAnswer) {
  start_service();
  Host host("hung");
  ASSERT_EQ(host.read_line(10s), "ready");
  control("Hold", "s", "Notify");
  host.write_line("go");
  // The post waits out its 10 seconds and the host unloads.
  ASSERT_EQ(host.read_line(20s), "unloaded");
  // The service answers after all: the library wakes and takes the late
  // notification down again.
  control("Release", "");
  ASSERT_TRUE(wait_until([] {
    for (auto& e : events_of("CloseNotification"))
      if (e["id"] == id_of("unload")) return true;
    return false;
  }));
  EXPECT_EQ(host.finish(), 0);
}

std::vector<std::string> pending_identifiers(vexa::notifications::NotificationCenter& center) {
  auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
  auto listed = answer->get_future();
  using Requests = std::vector<vexa::notifications::NotificationRequest>;
  center.get_delivered_and_pending([answer](Requests, Requests pending) {
    std::vector<std::string> identifiers;
    for (const auto& p : pending) identifiers.push_back(p.identifier);
    answer->set_value(std::move(identifiers));
  });
  if (listed.wait_for(5s) != std::future_status::ready) return {};
  return listed.get();
}

// Stands between the library and the center. Once the center has answered
// a removal's look at what is shown and pending, it lets a post that the
// service holds land (`land`) before the removal goes on.
class LandingCenter final : public vexa::notifications::NotificationCenter {
 public:
  using Requests = std::vector<vexa::notifications::NotificationRequest>;
  LandingCenter(NotificationCenter& center, std::function<void()> land) : center_(center), land_(std::move(land)) {}

  void get_settings(std::function<void(vexa::notifications::NotificationSettings)> done) override {
    center_.get_settings(std::move(done));
  }
  void request_authorization(int options, std::function<void(bool, vexa::notifications::PlatformError)> done) override {
    center_.request_authorization(options, std::move(done));
  }
  void add(vexa::notifications::NotificationRequest request, std::chrono::steady_clock::time_point deadline,
           std::function<bool(vexa::notifications::PlatformError)> done) override {
    center_.add(std::move(request), deadline, std::move(done));
  }
  void get_delivered_and_pending(std::function<void(Requests, Requests)> done) override {
    center_.get_delivered_and_pending([this, done](Requests delivered, Requests pending) {
      done(std::move(delivered), std::move(pending));
      answered_.release();
    });
    land();
  }
  void remove_delivered(std::vector<std::string> identifiers) override {
    center_.remove_delivered(std::move(identifiers));
  }
  void remove_pending(std::vector<std::string> identifiers) override { center_.remove_pending(std::move(identifiers)); }
  void set_delegate(vexa::notifications::NotificationDelegate* delegate) override { center_.set_delegate(delegate); }

 private:
  // Once, after the first look (the only one, unless the removal looks
  // twice).
  void land() {
    ASSERT_TRUE(answered_.try_acquire_for(5s)) << "the center never answered";
    if (auto land = std::exchange(land_, nullptr)) land();
  }

  NotificationCenter& center_;
  std::function<void()> land_;
  std::binary_semaphore answered_{0};
};

// Posts that wait for the service, and those queued behind them, are the
// pending notifications: a removal withdraws them too.
TEST_F(NotificationsDbusTest, ARemovalWithdrawsPostsStillUnderWay) {
  using vexa::notifications::FreedesktopCenter;
  using vexa::notifications::NoApplication;
  using vexa::notifications::Notifications;
  start_service();
  FreedesktopCenter center;
  NoApplication app;
  Notifications n(center, app, {5'000ms, 5'000ms, 5'000ms});
  const std::string prefix = "vexa.attention." + kWorkspace + ".";
  const std::string x = prefix + "x", kept = prefix + "kept", r = route("g1");
  ASSERT_EQ(n.status(), 2);  // learns what the service reads before it hangs
  control("Hold", "s", "Notify");
  int32_t codes[3] = {0, 0, 0};
  {
    std::jthread first([&] { codes[0] = n.send(x.c_str(), "first", "", r.c_str()); });
    std::jthread other([&] { codes[1] = n.send(kept.c_str(), "kept", "", r.c_str()); });
    ASSERT_TRUE(wait_until([] { return events_of("Notify").size() == 2; }));
    std::jthread second([&] { codes[2] = n.send(x.c_str(), "second", "", r.c_str()); });
    ASSERT_TRUE(wait_until([&] { return pending_identifiers(center).size() == 3; }));

    std::string request = R"({"workspaceId":")" + kWorkspace + R"(","identifiers":[")" + kept + R"("]})";
    ASSERT_EQ(n.remove(request.c_str()), 1);
    // Queued behind the removal on the center's thread: once it answers,
    // the removal has seen the posts under way.
    ASSERT_EQ(n.status(), 2);
    control("Release", "");
  }
  EXPECT_EQ(codes[0], 1);
  EXPECT_EQ(codes[1], 1);
  EXPECT_EQ(codes[2], 1);
  ASSERT_TRUE(wait_until([] { return shown() == std::set<uint32_t>{id_of("kept")}; }));
  EXPECT_EQ(id_of("second"), 0u) << "withdrawn before it reached the service";

  // The removal is over: a new post of the identifier stays.
  ASSERT_EQ(n.send(x.c_str(), "third", "", r.c_str()), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(shown(), (std::set<uint32_t>{id_of("kept"), id_of("third")}));
}

// A service that never says what it reads costs the status check one wait,
// not one per call; the next instance is asked afresh.
TEST_F(NotificationsDbusTest, AServiceSilentOnCapabilitiesIsAskedOnce) {
  const std::string text = "<b>bold</b> & <a href=\"https://example.org\">link</a>";
  start_service(/*markup=*/true);
  control("Hold", "s", "GetCapabilities");
  EXPECT_EQ(library().status(), 2);
  EXPECT_EQ(library().status(), 2);
  ASSERT_EQ(send("vexa.attention.a", "Gig", text), 1);
  EXPECT_EQ(events_of("GetCapabilities").size(), 1u);
  // It could not say and does read markup: the host's text stays text.
  EXPECT_EQ(events_of("Notify").at(0)["body"],
            "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=\"https://example.org\"&gt;link&lt;/a&gt;");

  stop_service();
  start_service();
  EXPECT_EQ(library().status(), 2);
  EXPECT_EQ(events_of("GetCapabilities").size(), 1u);
  // This one says it reads plain text, so it gets the text as it is.
  ASSERT_EQ(send("vexa.attention.a", "Gig", text), 1);
  EXPECT_EQ(events_of("Notify").at(0)["body"], text);
}

// The session bus is replaced while two posts of one identifier wait for a
// slow service. Their posters hear at once, not after their 10 seconds, and
// nothing they were told failed shows on the new bus.
TEST_F(NotificationsDbusTest, PostsWaitingWhenTheBusIsReplacedAreAnsweredAtOnce) {
  start_service();
  FreedesktopCenter center;
  NoApplication app;
  Notifications n(center, app);
  const std::string x = "vexa.attention." + kWorkspace + ".x", r = route("g1");
  ASSERT_EQ(n.status(), 2);
  control("Hold", "s", "Notify");
  auto post = [&](const char* title) {
    return std::async(std::launch::async, [&n, &x, &r, title] { return n.send(x.c_str(), title, "", r.c_str()); });
  };
  std::map<std::string, std::future<int32_t>> posts;
  posts["first"] = post("first");
  ASSERT_TRUE(wait_until([] { return events_of("Notify").size() == 1; }));
  posts["second"] = post("second");  // queued behind the first
  ASSERT_TRUE(wait_until([&] { return pending_identifiers(center).size() == 2; }));

  replace_bus();
  ASSERT_FALSE(HasFatalFailure());
  std::map<std::string, int32_t> told;
  for (auto& [title, code] : posts) {
    ASSERT_EQ(code.wait_for(5s), std::future_status::ready) << title << " still waits";
    told[title] = code.get();
  }
  // A post after the replacement shows; before it, all that went to the new
  // bus has been answered there.
  ASSERT_EQ(n.send(x.c_str(), "third", "", r.c_str()), 1);
  told["third"] = 1;
  for (auto& e : events_of("Notify")) {
    std::string title = e["summary"];
    ASSERT_TRUE(told.contains(title)) << "the new service was sent " << e.dump();
    if (shown().contains(e["id"].get<uint32_t>())) {
      EXPECT_EQ(told[title], 1) << title << " shows";
    }
  }
  EXPECT_EQ(shown(), std::set<uint32_t>{id_of("third")});
}

// A post that the service answers while a removal is under way is either
// shown when the removal looks, and closed, or pending, and withdrawn.
TEST_F(NotificationsDbusTest, APostAnsweredDuringARemovalIsWithdrawn) {
  start_service();
  FreedesktopCenter linux_center;
  std::future<int32_t> posted;
  LandingCenter center(linux_center, [&] {
    control("Release", "");
    ASSERT_EQ(posted.wait_for(5s), std::future_status::ready);
  });
  NoApplication app;
  Notifications n(center, app, {5'000ms, 5'000ms, 5'000ms});
  const std::string x = "vexa.attention." + kWorkspace + ".x", r = route("g1");
  ASSERT_EQ(n.status(), 2);
  control("Hold", "s", "Notify");
  posted = std::async(std::launch::async, [&] { return n.send(x.c_str(), "landing", "", r.c_str()); });
  ASSERT_TRUE(wait_until([] { return events_of("Notify").size() == 1; }));
  ASSERT_EQ(n.remove(removal(kWorkspace).c_str()), 1);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(posted.get(), 1);
  EXPECT_TRUE(wait_until([] { return shown().empty(); })) << "the post stayed on screen";
}

// Thousands of notifications go at once: the bus refuses calls beyond what
// it lets one connection owe, so the closes must not all go out together.
TEST_F(NotificationsDbusTest, AMassRemovalClosesEveryNotification) {
  constexpr int kCount = 2'000, kPosters = 4;
  const std::string prefix = "vexa.attention." + kWorkspace + ".";
  start_service();
  std::atomic<int> posted{0};
  {
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&, p] {
        for (int i = p; i < kCount; i += kPosters)
          if (send(prefix + std::to_string(i), "n" + std::to_string(i)) == 1) ++posted;
      });
  }
  ASSERT_EQ(posted, kCount);
  ASSERT_EQ(shown().size(), static_cast<std::size_t>(kCount));
  ASSERT_EQ(library().remove(removal(kWorkspace).c_str()), 1);
  EXPECT_TRUE(wait_until([] { return shown().empty(); }, 30s)) << shown().size() << " still shown";
}

// A removal's closes go 16 at a time. A re-post of an identifier whose close
// is still queued takes its place: taken, it stays; refused, the old
// notification still shows and the removal must still take it down.
TEST_F(NotificationsDbusTest, ARefusedRePostLeavesTheRemovalCarriedOut) {
  constexpr int kCount = 20;
  start_service();
  FreedesktopCenter center;
  NoApplication app;
  Notifications n(center, app, {5'000ms, 5'000ms, 5'000ms});
  const std::string prefix = "vexa.attention." + kWorkspace + ".", r = route("g1");
  auto identifier = [&](int i) { return prefix + std::to_string(i); };
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(n.send(identifier(i).c_str(), ("n" + std::to_string(i)).c_str(), "", r.c_str()), 1);
  control("Hold", "s", "CloseNotification");
  ASSERT_EQ(n.remove(removal(kWorkspace).c_str()), 1);
  ASSERT_TRUE(wait_until([] { return events_of("CloseNotification").size() == 16; }));
  std::vector<int> queued;
  for (int i = 0; i < kCount; ++i)
    if (shown().contains(id_of("n" + std::to_string(i)))) queued.push_back(i);
  ASSERT_EQ(queued.size(), static_cast<std::size_t>(kCount - 16));

  ASSERT_EQ(n.send(identifier(queued[0]).c_str(), "taken", "", r.c_str()), 1);
  control("Refuse", "s", "Notify");
  for (std::size_t k = 1; k < queued.size(); ++k)
    EXPECT_EQ(n.send(identifier(queued[k]).c_str(), "refused", "", r.c_str()), -1);
  control("Release", "");
  EXPECT_TRUE(wait_until([] { return shown() == std::set<uint32_t>{id_of("taken")}; }))
      << shown().size() << " shown";
}

// A post straight to the center, as the library makes it, and its answer.
std::future<vexa::notifications::PlatformError> add(FreedesktopCenter& center, const std::string& identifier,
                                                    const std::string& title, const std::string& body) {
  auto answer = std::make_shared<std::promise<vexa::notifications::PlatformError>>();
  auto answered = answer->get_future();
  vexa::notifications::NotificationRequest request{identifier, {title, body, json::object()}};
  request.content.user_info["vexaRoute"] = route("g1");
  center.add(std::move(request), std::chrono::steady_clock::now() + 10s, [answer](auto error) {
    answer->set_value(error);
    return true;
  });
  return answered;
}

// Holds the center's thread in a completion while in scope: what the bus
// sends meanwhile waits, unread, in the order it came.
class Pause {
 public:
  explicit Pause(vexa::notifications::NotificationCenter& center) {
    center.get_delivered_and_pending([state = state_](auto, auto) {
      state->entered.release();
      state->resume.acquire();
    });
    EXPECT_TRUE(state_->entered.try_acquire_for(5s)) << "the center never paused";
  }
  ~Pause() { state_->resume.release(); }

 private:
  struct State {
    std::binary_semaphore entered{0}, resume{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A re-post goes to the instance that showed the notification. When that
// one has gone, the post is made afresh to whoever holds the name now, and
// its body escaped as that instance reads it.
TEST_F(NotificationsDbusTest, ARetryAtTheNewOwnerIsEscapedAsItReads) {
  const std::string text = "<b>bold</b> & <a href=\"https://example.org\">link</a>";
  const std::string x = "vexa.attention." + kWorkspace + ".x";
  start_service();  // reads plain text
  FreedesktopCenter center;
  // It does not say so at first, so the re-post asks.
  control("Refuse", "s", "GetCapabilities");
  ASSERT_EQ(add(center, x, "first", text).get(), std::nullopt);
  control("Release", "");
  control("Hold", "s", "GetCapabilities");
  auto again = add(center, x, "again", text);
  ASSERT_TRUE(wait_until([] { return events_of("GetCapabilities").size() == 1; }));
  {
    // The center learns that it reads plain text only after it has gone and
    // one that reads markup holds the name.
    Pause pause(center);
    control("Release", "");
    stop_service();
    start_service(/*markup=*/true);
  }
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(again.get(), std::nullopt);
  auto posted = events_of("Notify");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["replaces"], 0);
  EXPECT_EQ(posted[0]["body"],
            std::string("&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=\"https://example.org\"&gt;link&lt;/a&gt;"));
}

// The sockets this process holds: descriptor, and the socket it refers to.
std::map<int, std::string> open_sockets() {
  std::map<int, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:")) found[std::stoi(entry.path().filename().string())] = target;
  }
  return found;
}

// The center's connection ends and a new one is made. Where the instance
// that showed our notifications is still on the bus, they are still ours:
// a re-post replaces one in place and a removal closes the others. Where it
// is not (it left, or the bus itself is new, where the same unique names
// belong to others), they are forgotten and nothing is sent for them.
TEST_F(NotificationsDbusTest, WhatIsShownOutlivesOurConnectionNotItsInstance) {
  constexpr int kCount = 20;
  const std::string prefix = "vexa.attention." + kWorkspace + ".", r = route("g1");
  struct Case {
    const char* name;
    bool replace_bus;      // instead of closing our own socket
    bool restart_service;  // while we are away
    bool kept;
  };
  const Case cases[] = {{"the bus is replaced", true, false, false},
                        {"our own connection ends", false, false, true},
                        {"our connection ends and the service restarts", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_service();
    start_service();
    FreedesktopCenter center;
    NoApplication app;
    Notifications n(center, app, {5'000ms, 5'000ms, 5'000ms});
    auto before = open_sockets();
    ASSERT_EQ(n.status(), 2);
    std::map<int, std::string> ours;
    for (const auto& [fd, target] : open_sockets())
      if (before[fd] != target) ours[fd] = target;
    ASSERT_EQ(ours.size(), 1u) << "the center's connection";
    const auto [fd, target] = *ours.begin();
    for (int i = 0; i < kCount; ++i)
      ASSERT_EQ(n.send((prefix + std::to_string(i)).c_str(), ("n" + std::to_string(i)).c_str(), "", r.c_str()), 1);
    const uint32_t first_id = id_of("n0");

    if (c.replace_bus) {
      // Its new service gets the unique name of the one that showed them.
      replace_bus(service_name());
      ASSERT_FALSE(HasFatalFailure());
    } else {
      ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
    }
    ASSERT_TRUE(wait_until([fd, target] { return open_sockets()[fd] != target; })) << "the center kept its socket";
    if (c.restart_service) {
      stop_service();
      start_service();
    }

    ASSERT_EQ(n.remove(removal(kWorkspace, {prefix + "0"}).c_str()), 1);
    ASSERT_EQ(n.send((prefix + "0").c_str(), "again", "", r.c_str()), 1);
    EXPECT_EQ(events_of("Notify").back()["replaces"], c.kept ? first_id : 0);
    EXPECT_TRUE(wait_until([] { return shown() == std::set<uint32_t>{id_of("again")}; }))
        << shown().size() << " shown";
    EXPECT_EQ(events_of("CloseNotification").size(), c.kept ? kCount - 1u : 0u);
    ASSERT_EQ(n.remove(removal(kWorkspace).c_str()), 1);
    EXPECT_TRUE(wait_until([] { return shown().empty(); }));
  }
}

}  // namespace
