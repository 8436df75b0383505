#include "notifications/freedesktop_center.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace vexa::notifications {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "vexa";
constexpr const char* kDefaultActionLabel = "Open";
constexpr uint64_t kCallTimeoutUsec = 10'000'000;
// How long the permission check may spend learning what the service reads,
// within its own wait of 10 seconds.
constexpr std::chrono::milliseconds kCapabilitiesWait{8'000};
// How long a post goes on listening after its poster gave up, so that a
// notification the service shows late is taken down again.
constexpr uint64_t kLateReplyUsec = 10'000'000;
// Closes out at once. The bus refuses calls from a connection that already
// owes many replies (dbus-daemon's own limit is 128, and a refused close
// leaves its notification on screen), so a removal of thousands goes a few
// at a time.
constexpr int kClosesInFlight = 16;

using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;
// The reply message (an error reply too), or nullptr when no call was made
// or no reply came.
using Reply = std::function<void(sd_bus_message*)>;
using AddCompletion = std::function<bool(PlatformError)>;

bool succeeded(sd_bus_message* reply) { return reply && !sd_bus_message_is_method_error(reply, nullptr); }

// The bus answered that no one holds the name the call went to.
bool nobody_there(sd_bus_message* reply) {
  return reply && (sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.ServiceUnknown") ||
                   sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.NameHasNoOwner"));
}

// A call time-out that ends at the deadline (sd-bus reads 0 as its default).
uint64_t usec_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<uint64_t>(left) : 1;
}

// A thread that runs posted tasks one at a time.
class Worker {
 public:
  void post(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }
  void run() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stop_ = false;
};

std::string markup_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

bool contains(char** list, const char* wanted) {
  for (char** p = list; p && *p; ++p)
    if (std::strcmp(*p, wanted) == 0) return true;
  return false;
}

void free_strv(char** list) {
  for (char** p = list; p && *p; ++p) free(*p);
  free(list);
}

// The notifications the service shows for us, found by identifier (a post,
// a removal) and by the service's own number (its click and close signals)
// without a search, however many are shown.
class ShownTable {
 public:
  struct Shown {
    NotificationContent content;
    uint32_t id = 0;
    std::string owner;     // unique bus name of the service that took it
    bool closing = false;  // a removal's close is queued or sent
  };
  // The identifier and what it shows.
  using Entry = std::pair<const std::string, Shown>;

  Entry* find(const std::string& identifier) {
    auto it = by_identifier_.find(identifier);
    return it == by_identifier_.end() ? nullptr : &*it;
  }

  // Only the service connection that took a notification may speak for it:
  // the same number from any other peer finds nothing.
  Entry* find(const char* owner, uint32_t id) {
    if (!owner) return nullptr;
    auto numbers = by_number_.find(owner);
    if (numbers == by_number_.end()) return nullptr;
    auto it = numbers->second.find(id);
    return it == numbers->second.end() ? nullptr : it->second;
  }

  // In place of whatever the identifier showed before; a replacement keeps
  // its entry (and usually its number).
  void insert(const std::string& identifier, Shown shown) {
    auto [it, inserted] = by_identifier_.try_emplace(identifier);
    if (!inserted && (it->second.owner != shown.owner || it->second.id != shown.id)) unnumber(*it);
    it->second = std::move(shown);
    by_number_[it->second.owner][it->second.id] = &*it;
  }

  void erase(const std::string& identifier) {
    auto it = by_identifier_.find(identifier);
    if (it == by_identifier_.end()) return;
    unnumber(*it);
    by_identifier_.erase(it);
  }

  // Forgets the notifications of every service instance `gone` names; only
  // when an instance comes or goes, so a pass over all of them is fine.
  template <typename Gone>
  void erase_owners(Gone gone) {
    std::erase_if(by_identifier_, [&](const auto& entry) { return gone(entry.second.owner); });
    std::erase_if(by_number_, [&](const auto& numbers) { return gone(numbers.first); });
  }

  void clear() {
    by_identifier_.clear();
    by_number_.clear();
  }

  template <typename F>
  void for_each(F f) const {
    for (const auto& entry : by_identifier_) f(entry);
  }
  template <typename F>
  void for_each(F f) {
    for (auto& entry : by_identifier_) f(entry);
  }

  std::vector<std::string> owners() const {
    std::vector<std::string> names;
    for (const auto& numbers : by_number_) names.push_back(numbers.first);
    return names;
  }

 private:
  void unnumber(const Entry& entry) {
    auto numbers = by_number_.find(entry.second.owner);
    if (numbers == by_number_.end()) return;
    // A service that gave the number out again already points it at the
    // newer entry.
    auto number = numbers->second.find(entry.second.id);
    if (number != numbers->second.end() && number->second == &entry) numbers->second.erase(number);
    if (numbers->second.empty()) by_number_.erase(numbers);
  }

  std::unordered_map<std::string, Shown> by_identifier_;
  // Owner, then its number; the entries of an unordered_map never move.
  std::unordered_map<std::string, std::unordered_map<uint32_t, Entry*>> by_number_;
};

}  // namespace

// Everything the bus touches lives on the bus thread: sd-bus connections are
// not thread-safe, so other threads only post tasks to it. The delegate is
// called on a second thread, so a host that calls back into the library from
// its route callback does not wait on the thread that must answer it.
struct FreedesktopCenter::State {
  std::mutex mutex;
  std::deque<Task> tasks;
  bool stopping = false;
  int wake_fd = -1;
  std::thread bus_thread;
  Worker delivery;
  std::thread delivery_thread;
  std::atomic<NotificationDelegate*> delegate{nullptr};

  // Bus thread only.
  sd_bus* bus = nullptr;
  // Counts connections, so that an answer meant for a dropped one is known.
  uint64_t connection = 0;
  ShownTable shown;
  // The bus daemon whose unique names the table's owners are, and whether
  // the connection is known to reach that daemon: until then no close goes.
  std::string shown_bus;
  bool bus_checked = false;
  // The service instance now holding the name ("" when none is known) and,
  // once asked, what it reads the body as: unknown when it let the whole
  // wait pass without saying.
  enum class BodyText { plain, markup, unknown };
  std::string service_owner;
  std::optional<BodyText> body_text;
  // A removal's closes still to go, and how many are out.
  struct Closing {
    std::string owner;
    uint32_t id = 0;
  };
  std::deque<Closing> closes;
  int closes_out = 0;
  bool sending_closes = false;
  // Posts not yet answered by the service: the pending notifications. By
  // identifier, the one under way first and those queued behind it. Turns
  // tell a post that is over from one that lost its place when the
  // connection went (and its queue with it).
  struct Post {
    uint64_t turn = 0;
    NotificationRequest request;
    Clock::time_point deadline;
    AddCompletion done;
    bool withdrawn = false;  // by a removal, while under way
  };
  std::map<std::string, std::deque<Post>> posting;
  uint64_t last_turn = 0;

  void post(Task task) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void drop_bus() {
    if (!bus) return;
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
    ++connection;
    bus_checked = false;
    // The calls in flight went with it and will never answer. What we
    // showed stays shown while its instance is on the bus, so the table is
    // kept for the next connection to check (check_bus); its closes went
    // unanswered, which leaves them to a later removal.
    shown.for_each([](ShownTable::Entry& entry) { entry.second.closing = false; });
    service_owner.clear();
    body_text.reset();
    closes.clear();
    closes_out = 0;
    // So every poster hears now instead of waiting out its deadline. A post
    // a removal withdrew was taken and is gone, as when it is called off.
    auto lost = std::exchange(posting, {});
    for (auto& [identifier, queue] : lost)
      for (auto& post : queue) post.done(post.withdrawn ? PlatformError() : PlatformError("connection lost"));
  }

  // Another instance holds the service's name (or none does): the ids of
  // any other are stale. Re-posting one would replace whatever the new
  // instance numbered so, and closing one would close that.
  void learn_owner(const std::string& owner) {
    if (owner == service_owner) return;
    service_owner = owner;
    body_text.reset();
    shown.erase_owners([&](const std::string& other) { return other != owner; });
  }

  static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || !name || !new_owner) return 0;
    if (std::strcmp(name, kService) == 0) static_cast<State*>(userdata)->learn_owner(new_owner);
    return 0;
  }

  static int on_action_invoked(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    uint32_t id = 0;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "us", &id, &key) < 0 || !key) return 0;
    const ShownTable::Entry* entry = self->shown.find(sd_bus_message_get_sender(m), id);
    if (!entry) return 0;
    NotificationResponse response{{entry->first, entry->second.content}, key};
    self->delivery.post([self, response = std::move(response)] {
      if (NotificationDelegate* d = self->delegate.load()) d->did_receive(response, [] {});
    });
    return 0;
  }

  static int on_closed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    uint32_t id = 0, reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
    if (const ShownTable::Entry* entry = self->shown.find(sd_bus_message_get_sender(m), id)) {
      std::string identifier = entry->first;
      self->shown.erase(identifier);
    }
    return 0;
  }

  bool connected() const { return bus && sd_bus_is_open(bus) > 0; }

  // Connects afresh when the connection went. That answers every post and
  // forgets it: whoever holds a post must look it up again afterwards.
  bool ensure_bus() {
    if (bus && !connected()) drop_bus();
    if (bus) return true;
    if (sd_bus_open_user(&bus) < 0) {
      bus = nullptr;
      return false;
    }
    check_bus();
    sd_bus_match_signal_async(bus, nullptr, kService, kPath, kInterface, "ActionInvoked", on_action_invoked,
                              nullptr, this);
    sd_bus_match_signal_async(bus, nullptr, kService, kPath, kInterface, "NotificationClosed", on_closed, nullptr,
                              this);
    sd_bus_add_match_async(bus, nullptr,
                           "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                           "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                           "arg0='org.freedesktop.Notifications'",
                           on_owner_changed, nullptr, this);
    return true;
  }

  static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    (*static_cast<Reply*>(userdata))(m);
    return 0;
  }

  // One asynchronous method call; `done` runs once on the bus thread, or
  // never when the connection goes away first. It may connect afresh (see
  // ensure_bus).
  void call(const char* destination, const char* path, const char* interface, const char* member,
            const std::function<int(sd_bus_message*)>& append, Reply done,
            uint64_t timeout_usec = kCallTimeoutUsec) {
    if (!ensure_bus()) return done(nullptr);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, destination, path, interface, member);
    if (r >= 0 && append) r = append(m);
    sd_bus_slot* slot = nullptr;
    auto* reply = new Reply(std::move(done));
    if (r >= 0) r = sd_bus_call_async(bus, &slot, m, on_reply, reply, timeout_usec);
    sd_bus_message_unref(m);
    if (r < 0) {
      (*reply)(nullptr);
      delete reply;
      return;
    }
    sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<Reply*>(p); });
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
  }

  void bus_call(const char* member, const std::function<int(sd_bus_message*)>& append, Reply done) {
    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member, append, std::move(done));
  }

  // The table's ids hold on a new connection to the same bus daemon, for
  // the instances still on it (one that left never comes back under its
  // name). Another daemon hands the same unique names out to others, so
  // there they are all forgotten. Asked before anything else on each
  // connection: the answer comes before that of any post and before any
  // signal.
  void check_bus() {
    bus_call("GetId", nullptr, [this](sd_bus_message* reply) {
      // A connection that is going: the next one asks again.
      if (!connected()) return;
      const char* id = nullptr;
      if (!succeeded(reply) || sd_bus_message_read(reply, "s", &id) < 0 || !id) id = "";
      if (!*id || shown_bus != id) shown.clear();
      shown_bus = id;
      bus_checked = true;
      for (const std::string& owner : shown.owners()) {
        auto name = [&owner](sd_bus_message* m) { return sd_bus_message_append(m, "s", owner.c_str()); };
        bus_call("NameHasOwner", name, [this, owner](sd_bus_message* answer) {
          int on_bus = 1;
          if (connected() && succeeded(answer) && sd_bus_message_read(answer, "b", &on_bus) >= 0 && !on_bus)
            shown.erase_owners([&](const std::string& other) { return other == owner; });
        });
      }
      send_closes();
    });
  }

  // Whether the notification service is running or can be started. While
  // only the permission check waits, it also learns what a running service
  // reads, so that a post has just its one call to make.
  void service_present(std::function<void(bool)> done) {
    auto name = [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kService); };
    bus_call("GetNameOwner", name, [this, done](sd_bus_message* reply) {
      const char* owner = nullptr;
      if (succeeded(reply) && sd_bus_message_read(reply, "s", &owner) >= 0 && owner) {
        learn_owner(owner);
        if (body_text) return done(true);
        return with_capabilities(kCapabilitiesWait, [done](bool) { done(true); });
      }
      if (!nobody_there(reply)) return done(false);
      bus_call("ListActivatableNames", nullptr, [done](sd_bus_message* names) {
        char** list = nullptr;
        bool found = succeeded(names) && sd_bus_message_read_strv(names, &list) >= 0 && contains(list, kService);
        free_strv(list);
        done(found);
      });
    });
  }

  // Whether the body must be escaped: unless the service said it reads plain
  // text, asked once per instance. Where it can't say, escaped text shows
  // entities on a plain-text service, while raw text on a markup service
  // would turn the host's text into markup. An instance that lets the whole
  // wait pass without an answer is remembered so, or every status check
  // would wait for it again.
  void with_capabilities(Clock::duration wait, std::function<void(bool escape)> done) {
    if (body_text) return done(*body_text != BodyText::plain);
    // A shorter wait (what a post has left) proves nothing about the service.
    bool whole_wait = wait >= kCapabilitiesWait;
    std::string asked = service_owner;
    call(kService, kPath, kInterface, "GetCapabilities", nullptr,
         [this, done, whole_wait, asked](sd_bus_message* reply) {
           char** list = nullptr;
           if (!succeeded(reply) || sd_bus_message_read_strv(reply, &list) < 0) {
             if (whole_wait && reply && sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY) &&
                 !asked.empty() && service_owner == asked)
               body_text = BodyText::unknown;
             return done(true);
           }
           bool markup = contains(list, "body-markup");
           free_strv(list);
           const char* sender = sd_bus_message_get_sender(reply);
           if (sender && service_owner.empty()) learn_owner(sender);
           if (sender && service_owner == sender) body_text = markup ? BodyText::markup : BodyText::plain;
           done(markup);
         },
         usec_until(Clock::now() + wait));
  }

  // Posts of one identifier wait for the one before them, so that each
  // replaces the last instead of both showing.
  void post_notification(NotificationRequest request, Clock::time_point deadline, AddCompletion done) {
    std::string identifier = request.identifier;
    auto& queue = posting[identifier];
    queue.push_back({++last_turn, std::move(request), deadline, std::move(done)});
    if (queue.size() == 1) start_post(identifier);
  }

  // The post under way for the identifier, while it is still this turn's.
  Post* under_way(const std::string& identifier, uint64_t turn) {
    auto it = posting.find(identifier);
    return it != posting.end() && it->second.front().turn == turn ? &it->second.front() : nullptr;
  }

  // Whether a post that has not reached the service yet goes no further:
  // its poster gave up and told its host there was no answer (so nothing is
  // shown), or a removal withdrew it (it was taken, and is gone again).
  static bool called_off(Post& post) {
    if (Clock::now() >= post.deadline) return true;
    if (!post.withdrawn) return false;
    post.done(std::nullopt);
    return true;
  }

  // The post of this turn is over: the next one queued behind it goes.
  void post_finished(const std::string& identifier, uint64_t turn) {
    if (!under_way(identifier, turn)) return;
    auto it = posting.find(identifier);
    it->second.pop_front();
    if (it->second.empty()) return void(posting.erase(it));
    start_post(identifier);
  }

  void start_post(const std::string& identifier) {
    Post& post = posting.find(identifier)->second.front();
    uint64_t turn = post.turn;
    if (called_off(post)) return post_finished(identifier, turn);
    with_capabilities(post.deadline - Clock::now(), [this, identifier, turn](bool escape) {
      Post* post = under_way(identifier, turn);
      if (!post) return;
      if (called_off(*post)) return post_finished(identifier, turn);
      notify(identifier, turn, escape);
    });
  }

  // Sends the post under way; its poster learns the outcome from the reply.
  void notify(const std::string& identifier, uint64_t turn, bool escape) {
    // Connecting afresh answers this post too: connect first, then see
    // whether it still stands, so that a post already answered never goes
    // to the new bus. Nothing of it is read once the call is made.
    ensure_bus();
    const Post* post = under_way(identifier, turn);
    if (!post) return;
    const std::string title = post->request.content.title;
    const std::string body = escape ? markup_escaped(post->request.content.body) : post->request.content.body;
    const uint64_t timeout = usec_until(post->deadline) + kLateReplyUsec;
    // A replacement goes to the very instance that numbered the notification:
    // to any other the number means something else, or nothing.
    uint32_t replaces = 0;
    std::string destination = kService;
    bool stood_in = false;
    if (ShownTable::Entry* entry = shown.find(identifier)) {
      replaces = entry->second.id;
      destination = entry->second.owner;
      // It takes the place of a removal's close still to come, which would
      // take it down.
      stood_in = std::exchange(entry->second.closing, false);
    }
    auto append = [&](sd_bus_message* m) {
      int r = sd_bus_message_append(m, "susss", kAppName, replaces, "", title.c_str(), body.c_str());
      if (r >= 0) r = sd_bus_message_append(m, "as", 2, "default", kDefaultActionLabel);
      if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
      if (r >= 0) r = sd_bus_message_append(m, "i", -1);
      return r;
    };
    // A call that fails at once answers here and now, and the post is over.
    call(destination.c_str(), kPath, kInterface, "Notify", append,
         [this, identifier, turn, replaces, destination, stood_in](sd_bus_message* reply) {
           Post* post = under_way(identifier, turn);
           if (!post) return;
           if (replaces && nobody_there(reply)) {
             // That instance is gone, and its numbers with it: post afresh,
             // escaped for whichever instance reads it now.
             shown.erase_owners([&](const std::string& owner) { return owner == destination; });
             if (service_owner == destination) learn_owner("");
             return start_post(identifier);
           }
           uint32_t id = 0;
           if (!succeeded(reply) || sd_bus_message_read(reply, "u", &id) < 0) {
             post->done("Notify failed");
             // The old notification still shows: the removal it stood in
             // for goes ahead, before any later post of the identifier.
             if (stood_in) close_again(destination, replaces);
             return post_finished(identifier, turn);
           }
           const char* sender = sd_bus_message_get_sender(reply);
           std::string owner = sender ? sender : "";
           if (service_owner.empty()) learn_owner(owner);
           if (post->done(std::nullopt) && !post->withdrawn) {
             shown.insert(identifier, {std::move(post->request.content), id, owner});
           } else {
             // Shown after the poster gave up and told its host so, or after
             // a removal withdrew it: take it down rather than leave a
             // notification that nobody tracks or wants.
             shown.erase(identifier);
             close_one(owner, id);
           }
           post_finished(identifier, turn);
         },
         timeout);
  }

  // The pending posts of these identifiers: the one under way is taken down
  // as soon as the service numbers it, and those queued behind it never
  // go; their posters learn at once that their posts were taken.
  void withdraw(const std::vector<std::string>& identifiers) {
    for (const auto& identifier : identifiers) {
      auto it = posting.find(identifier);
      if (it == posting.end()) continue;
      auto& queue = it->second;
      queue.front().withdrawn = true;
      for (auto queued = std::next(queue.begin()); queued != queue.end(); ++queued) queued->done(std::nullopt);
      queue.erase(std::next(queue.begin()), queue.end());
    }
  }

  std::vector<NotificationRequest> pending() const {
    std::vector<NotificationRequest> requests;
    for (const auto& [identifier, queue] : posting)
      for (const auto& post : queue) requests.push_back(post.request);
    return requests;
  }

  // On the bus thread at once, else posted there. A removal's completion
  // runs on the bus thread and removes in the same step that listed, so no
  // post is answered or made in between.
  void run_on_bus(Task task) {
    if (std::this_thread::get_id() == bus_thread.get_id()) return task();
    post(std::move(task));
  }

  void close_one(const std::string& owner, uint32_t id) {
    // Only over the connection that learned the id: on another bus the
    // owner's name may be someone else's.
    if (!connected()) return;
    call(owner.c_str(), kPath, kInterface, "CloseNotification",
         [id](sd_bus_message* m) { return sd_bus_message_append(m, "u", id); }, [](sd_bus_message*) {});
  }

  // A notification stays in the table until its close is answered or its
  // instance is gone, so one the bus refused to close is still known to a
  // later removal.
  void close_notifications(const std::vector<std::string>& identifiers) {
    // Those kept from a connection that ended go over a new one. Connected
    // first: dropping a connection found gone drops its closes.
    if (!identifiers.empty() && !connected()) ensure_bus();
    for (const auto& identifier : identifiers) {
      ShownTable::Entry* entry = shown.find(identifier);
      if (!entry || entry->second.closing) continue;
      queue_close(*entry);
    }
    send_closes();
  }

  void close_again(const std::string& owner, uint32_t id) {
    ShownTable::Entry* entry = shown.find(owner.c_str(), id);
    if (!entry || entry->second.closing) return;
    queue_close(*entry);
    send_closes();
  }

  void queue_close(ShownTable::Entry& entry) {
    entry.second.closing = true;
    // Addressed to the connection that gave out the id: a service started
    // since then numbers its own notifications afresh.
    closes.push_back({entry.second.owner, entry.second.id});
  }

  void send_closes() {
    // A close answered at once (it failed) goes on with this loop.
    if (sending_closes) return;
    sending_closes = true;
    while (closes_out < kClosesInFlight && !closes.empty() && connected() && bus_checked) {
      Closing close = std::move(closes.front());
      closes.pop_front();
      // Unless the service closed it meanwhile, its instance went, or a new
      // post of the identifier replaced it.
      ShownTable::Entry* entry = shown.find(close.owner.c_str(), close.id);
      if (!entry || !entry->second.closing) continue;
      ++closes_out;
      call(close.owner.c_str(), kPath, kInterface, "CloseNotification",
           [id = close.id](sd_bus_message* m) { return sd_bus_message_append(m, "u", id); },
           [this, close, on = connection](sd_bus_message* reply) {
             if (on != connection) return;
             --closes_out;
             close_answered(close, reply);
             send_closes();
           });
    }
    sending_closes = false;
  }

  void close_answered(const Closing& close, sd_bus_message* reply) {
    if (nobody_there(reply))
      return shown.erase_owners([&](const std::string& owner) { return owner == close.owner; });
    ShownTable::Entry* entry = shown.find(close.owner.c_str(), close.id);
    if (!entry || !entry->second.closing) return;
    // The service's own answer, whatever it says, ends it. A refusal by the
    // bus or no answer in time leaves it shown, for a later removal.
    const char* sender = reply ? sd_bus_message_get_sender(reply) : nullptr;
    if (sender && close.owner == sender) {
      std::string identifier = entry->first;
      shown.erase(identifier);
    } else {
      entry->second.closing = false;
    }
  }

  void run() {
    for (;;) {
      std::deque<Task> ready;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        ready.swap(tasks);
      }
      for (auto& task : ready) task();
      if (bus) {
        // A handler may connect afresh: go on with the new connection.
        int r = 0;
        while (bus && (r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) drop_bus();
      }
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, 0, 0}};
      int timeout_ms = -1;
      if (bus) {
        fds[1].fd = sd_bus_get_fd(bus);
        int events = sd_bus_get_events(bus);
        fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
        uint64_t until = 0;
        if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          uint64_t now_usec = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
          timeout_ms = until <= now_usec ? 0 : static_cast<int>(std::min<uint64_t>((until - now_usec + 999) / 1000, 60'000));
        }
      }
      poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms);
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
      }
    }
    drop_bus();
  }
};

FreedesktopCenter::FreedesktopCenter() : state_(std::make_shared<State>()) {
  state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  State* s = state_.get();
  state_->bus_thread = std::thread([s] { s->run(); });
  state_->delivery_thread = std::thread([s] { s->delivery.run(); });
}

FreedesktopCenter::~FreedesktopCenter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(state_->wake_fd, &one, sizeof one);
  state_->bus_thread.join();
  state_->delivery.stop();
  state_->delivery_thread.join();
  close(state_->wake_fd);
}

void FreedesktopCenter::get_settings(std::function<void(NotificationSettings)> completion) {
  state_->post([s = state_.get(), completion] {
    s->service_present([completion](bool present) {
      completion(present ? NotificationSettings{AuthorizationStatus::authorized, true}
                         : NotificationSettings{AuthorizationStatus::other, false});
    });
  });
}

void FreedesktopCenter::request_authorization(int, std::function<void(bool, PlatformError)> completion) {
  // There is nothing to ask: a service on the bus shows what it is sent.
  state_->post([s = state_.get(), completion] {
    s->service_present([completion](bool present) {
      if (present) completion(true, std::nullopt);
      else completion(false, "no notification service on the session bus");
    });
  });
}

void FreedesktopCenter::add(NotificationRequest request, Clock::time_point deadline, AddCompletion completion) {
  state_->post([s = state_.get(), request = std::move(request), deadline, completion]() mutable {
    s->post_notification(std::move(request), deadline, std::move(completion));
  });
}

void FreedesktopCenter::get_delivered_and_pending(
    std::function<void(std::vector<NotificationRequest>, std::vector<NotificationRequest>)> completion) {
  state_->post([s = state_.get(), completion] {
    std::vector<NotificationRequest> delivered;
    s->shown.for_each(
        [&](const ShownTable::Entry& entry) { delivered.push_back({entry.first, entry.second.content}); });
    completion(std::move(delivered), s->pending());
  });
}

void FreedesktopCenter::remove_delivered(std::vector<std::string> identifiers) {
  state_->run_on_bus([s = state_.get(), identifiers = std::move(identifiers)] { s->close_notifications(identifiers); });
}

void FreedesktopCenter::remove_pending(std::vector<std::string> identifiers) {
  state_->run_on_bus([s = state_.get(), identifiers = std::move(identifiers)] { s->withdraw(identifiers); });
}

void FreedesktopCenter::set_delegate(NotificationDelegate* delegate) { state_->delegate.store(delegate); }

}  // namespace vexa::notifications
