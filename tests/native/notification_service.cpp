// A small desktop notification service for the D-Bus tests. It owns
// org.freedesktop.Notifications on the bus named by DBUS_SESSION_BUS_ADDRESS,
// records every Notify and CloseNotification, and lets the test make it
// emit the signals a user's click or dismissal would (interface
// app.vexa.test.Notifications: Events, Invoke, Dismiss), answer every call
// of the notification interface only after a while (Delay, in
// milliseconds), take the calls of one method and answer them only when
// told (Hold with the method's name, then Release), as a hung service would,
// or answer them with an error until Release (Refuse). A held call is
// recorded when it arrives; a refused one as "Refused" with its method. A
// restarted service numbers its notifications from 1 again, as real ones do.
// --markup adds the "body-markup" capability.
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

bool markup = false;
uint32_t next_id = 1;
std::vector<std::string> events;
// Sleeping in the handler holds every later call back too, as a service
// that is busy would.
std::chrono::milliseconds delay{0};
// Methods whose calls wait for Release, and the answers they wait for.
std::set<std::string> holding;
std::vector<std::function<void()>> held;
std::set<std::string> refusing;

// Answers the call with an error, while its method is refused.
bool refused(sd_bus_message* m, int& r) {
  const char* member = sd_bus_message_get_member(m);
  if (!refusing.contains(member)) return false;
  events.push_back(nlohmann::json{{"call", "Refused"}, {"method", member}}.dump());
  r = sd_bus_reply_method_errorf(m, "app.vexa.test.Refused", "%s refused", member);
  return true;
}

// Answers the call now, or at Release while its method is held.
int answer(sd_bus_message* m, std::function<int(sd_bus_message*)> reply) {
  if (!holding.contains(sd_bus_message_get_member(m))) return reply(m);
  sd_bus_message_ref(m);
  held.push_back([m, reply] {
    reply(m);
    sd_bus_message_unref(m);
  });
  return 1;
}

int notify(sd_bus_message* m, void*, sd_bus_error*) {
  std::this_thread::sleep_for(delay);
  if (int r = 0; refused(m, r)) return r;
  const char *app, *icon, *summary, *body;
  uint32_t replaces;
  int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
  if (r < 0) return r;
  char** actions = nullptr;
  if ((r = sd_bus_message_read_strv(m, &actions)) < 0) return r;
  nlohmann::json list = nlohmann::json::array();
  for (char** a = actions; a && *a; ++a) {
    list.push_back(*a);
    free(*a);
  }
  free(actions);
  if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) return r;
  int32_t timeout;
  if ((r = sd_bus_message_read(m, "i", &timeout)) < 0) return r;
  uint32_t id = replaces ? replaces : next_id++;
  events.push_back(nlohmann::json{{"call", "Notify"}, {"id", id}, {"app", app}, {"replaces", replaces},
                                  {"summary", summary}, {"body", body}, {"actions", list}, {"timeout", timeout}}
                       .dump());
  return answer(m, [id](sd_bus_message* call) { return sd_bus_reply_method_return(call, "u", id); });
}

int close_notification(sd_bus_message* m, void*, sd_bus_error*) {
  std::this_thread::sleep_for(delay);
  if (int r = 0; refused(m, r)) return r;
  uint32_t id;
  int r = sd_bus_message_read(m, "u", &id);
  if (r < 0) return r;
  events.push_back(nlohmann::json{{"call", "CloseNotification"}, {"id", id}}.dump());
  return answer(m, [id](sd_bus_message* call) {
    sd_bus_emit_signal(sd_bus_message_get_bus(call), kPath, kInterface, "NotificationClosed", "uu", id, 3u);
    return sd_bus_reply_method_return(call, "");
  });
}

int capabilities(sd_bus_message* m, void*, sd_bus_error*) {
  std::this_thread::sleep_for(delay);
  if (int r = 0; refused(m, r)) return r;
  events.push_back(nlohmann::json{{"call", "GetCapabilities"}}.dump());
  return answer(m, [](sd_bus_message* call) {
    if (markup) return sd_bus_reply_method_return(call, "as", 3, "actions", "body", "body-markup");
    return sd_bus_reply_method_return(call, "as", 2, "actions", "body");
  });
}

int server_information(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "ssss", "vexa-test", "vexa", "1", "1.2");
}

int list_events(sd_bus_message* m, void*, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  sd_bus_message_open_container(reply, 'a', "s");
  for (const auto& e : events) sd_bus_message_append(reply, "s", e.c_str());
  sd_bus_message_close_container(reply);
  r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int invoke(sd_bus_message* m, void*, sd_bus_error*) {
  uint32_t id;
  const char* key;
  int r = sd_bus_message_read(m, "us", &id, &key);
  if (r < 0) return r;
  sd_bus_emit_signal(sd_bus_message_get_bus(m), kPath, kInterface, "ActionInvoked", "us", id, key);
  sd_bus_emit_signal(sd_bus_message_get_bus(m), kPath, kInterface, "NotificationClosed", "uu", id, 2u);
  return sd_bus_reply_method_return(m, "");
}

int dismiss(sd_bus_message* m, void*, sd_bus_error*) {
  uint32_t id;
  int r = sd_bus_message_read(m, "u", &id);
  if (r < 0) return r;
  sd_bus_emit_signal(sd_bus_message_get_bus(m), kPath, kInterface, "NotificationClosed", "uu", id, 2u);
  return sd_bus_reply_method_return(m, "");
}

int set_delay(sd_bus_message* m, void*, sd_bus_error*) {
  uint32_t ms;
  int r = sd_bus_message_read(m, "u", &ms);
  if (r < 0) return r;
  delay = std::chrono::milliseconds(ms);
  return sd_bus_reply_method_return(m, "");
}

int hold(sd_bus_message* m, void*, sd_bus_error*) {
  const char* member;
  int r = sd_bus_message_read(m, "s", &member);
  if (r < 0) return r;
  holding.insert(member);
  return sd_bus_reply_method_return(m, "");
}

int refuse(sd_bus_message* m, void*, sd_bus_error*) {
  const char* member;
  int r = sd_bus_message_read(m, "s", &member);
  if (r < 0) return r;
  refusing.insert(member);
  return sd_bus_reply_method_return(m, "");
}

int release(sd_bus_message* m, void*, sd_bus_error*) {
  holding.clear();
  refusing.clear();
  auto answers = std::move(held);
  held.clear();
  for (auto& a : answers) a();
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kNotifications[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, 0),
    SD_BUS_METHOD("CloseNotification", "u", "", close_notification, 0),
    SD_BUS_METHOD("GetCapabilities", "", "as", capabilities, 0),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", server_information, 0),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kControl[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Events", "", "as", list_events, 0),
    SD_BUS_METHOD("Invoke", "us", "", invoke, 0),
    SD_BUS_METHOD("Dismiss", "u", "", dismiss, 0),
    SD_BUS_METHOD("Delay", "u", "", set_delay, 0),
    SD_BUS_METHOD("Hold", "s", "", hold, 0),
    SD_BUS_METHOD("Refuse", "s", "", refuse, 0),
    SD_BUS_METHOD("Release", "", "", release, 0),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--markup") == 0) markup = true;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kNotifications, nullptr) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, kPath, "app.vexa.test.Notifications", kControl, nullptr) < 0) return 1;
  if (sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) return 1;
  // Runs until the bus goes away or the test kills it.
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 0;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 0;
  }
}
