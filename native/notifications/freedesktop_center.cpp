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
#include <mutex>
#include <thread>

namespace vexa::notifications {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "vexa";
constexpr const char* kDefaultActionLabel = "Open";
constexpr uint64_t kCallTimeoutUsec = 10'000'000;

using Task = std::function<void()>;
// The reply message, or nullptr for an error reply or no reply at all.
using Reply = std::function<void(sd_bus_message*)>;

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

}  // namespace

// Everything the bus touches lives on the bus thread: sd-bus connections are
// not thread-safe, so other threads only post tasks to it. The delegate is
// called on a second thread, so a host that calls back into the library from
// its route callback does not wait on the thread that must answer it.
struct FreedesktopCenter::State {
  struct Posted {
    NotificationRequest request;
    uint32_t id = 0;
    std::string owner;  // unique bus name of the service that took it
  };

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
  std::vector<Posted> posted;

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
    // Ids are worth nothing without the connection that learned them.
    posted.clear();
  }

  static int on_action_invoked(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    uint32_t id = 0;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "us", &id, &key) < 0 || !key) return 0;
    const char* sender = sd_bus_message_get_sender(m);
    auto it = self->find(id, sender);
    if (it == self->posted.end()) return 0;
    NotificationResponse response{it->request, key};
    self->delivery.post([self, response = std::move(response)] {
      if (NotificationDelegate* d = self->delegate.load()) d->did_receive(response, [] {});
    });
    return 0;
  }

  static int on_closed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    uint32_t id = 0, reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
    auto it = self->find(id, sd_bus_message_get_sender(m));
    if (it != self->posted.end()) self->posted.erase(it);
    return 0;
  }

  // Only the service connection that took a notification may speak for it:
  // a signal from any other peer is ignored.
  std::vector<Posted>::iterator find(uint32_t id, const char* sender) {
    return std::find_if(posted.begin(), posted.end(),
                        [&](const Posted& p) { return p.id == id && sender && p.owner == sender; });
  }

  bool ensure_bus() {
    if (bus && sd_bus_is_open(bus) <= 0) drop_bus();
    if (bus) return true;
    if (sd_bus_open_user(&bus) < 0) {
      bus = nullptr;
      return false;
    }
    sd_bus_match_signal_async(bus, nullptr, kService, kPath, kInterface, "ActionInvoked", on_action_invoked,
                              nullptr, this);
    sd_bus_match_signal_async(bus, nullptr, kService, kPath, kInterface, "NotificationClosed", on_closed, nullptr,
                              this);
    return true;
  }

  static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    (*static_cast<Reply*>(userdata))(sd_bus_message_is_method_error(m, nullptr) ? nullptr : m);
    return 0;
  }

  // One asynchronous method call; `done` runs once on the bus thread, or
  // never when the connection goes away first.
  void call(const char* destination, const char* path, const char* interface, const char* member,
            const std::function<int(sd_bus_message*)>& append, Reply done) {
    if (!ensure_bus()) return done(nullptr);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, destination, path, interface, member);
    if (r >= 0 && append) r = append(m);
    sd_bus_slot* slot = nullptr;
    auto* reply = new Reply(std::move(done));
    if (r >= 0) r = sd_bus_call_async(bus, &slot, m, on_reply, reply, kCallTimeoutUsec);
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

  // Whether the notification service is running or can be started.
  void service_present(std::function<void(bool)> done) {
    auto name = [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kService); };
    bus_call("NameHasOwner", name, [this, done](sd_bus_message* reply) {
      int owned = 0;
      if (reply && sd_bus_message_read(reply, "b", &owned) >= 0 && owned) return done(true);
      if (!reply) return done(false);
      bus_call("ListActivatableNames", nullptr, [done](sd_bus_message* names) {
        char** list = nullptr;
        bool found = names && sd_bus_message_read_strv(names, &list) >= 0 && contains(list, kService);
        free_strv(list);
        done(found);
      });
    });
  }

  void notify(NotificationRequest request, std::function<void(PlatformError)> done) {
    call(kService, kPath, kInterface, "GetCapabilities", nullptr,
         [this, request = std::move(request), done](sd_bus_message* capabilities) mutable {
           char** list = nullptr;
           if (capabilities) sd_bus_message_read_strv(capabilities, &list);
           // Where the service reads the body as markup, the host's text must
           // stay text.
           bool markup = contains(list, "body-markup");
           free_strv(list);
           std::string body = markup ? markup_escaped(request.content.body) : request.content.body;
           uint32_t replaces = 0;
           for (const auto& p : posted)
             if (p.request.identifier == request.identifier) replaces = p.id;
           // The reply handler below takes the request over before this runs.
           std::string title = request.content.title;
           auto append = [&](sd_bus_message* m) {
             int r = sd_bus_message_append(m, "susss", kAppName, replaces, "", title.c_str(), body.c_str());
             if (r >= 0) r = sd_bus_message_append(m, "as", 2, "default", kDefaultActionLabel);
             if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
             if (r >= 0) r = sd_bus_message_append(m, "i", -1);
             return r;
           };
           call(kService, kPath, kInterface, "Notify", append,
                [this, request = std::move(request), done](sd_bus_message* reply) mutable {
                  uint32_t id = 0;
                  if (!reply || sd_bus_message_read(reply, "u", &id) < 0) return done("Notify failed");
                  const char* owner = sd_bus_message_get_sender(reply);
                  std::erase_if(posted, [&](const Posted& p) { return p.request.identifier == request.identifier; });
                  posted.push_back({std::move(request), id, owner ? owner : ""});
                  done(std::nullopt);
                });
         });
  }

  void close_notifications(const std::vector<std::string>& identifiers) {
    for (const auto& identifier : identifiers) {
      auto it = std::find_if(posted.begin(), posted.end(),
                             [&](const Posted& p) { return p.request.identifier == identifier; });
      if (it == posted.end()) continue;
      uint32_t id = it->id;
      // Addressed to the connection that gave out the id: a service started
      // since then numbers its own notifications afresh.
      std::string owner = it->owner;
      posted.erase(it);
      call(owner.c_str(), kPath, kInterface, "CloseNotification",
           [id](sd_bus_message* m) { return sd_bus_message_append(m, "u", id); }, [](sd_bus_message*) {});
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
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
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

void FreedesktopCenter::add(NotificationRequest request, std::function<void(PlatformError)> completion) {
  state_->post([s = state_.get(), request = std::move(request), completion]() mutable {
    s->notify(std::move(request), completion);
  });
}

void FreedesktopCenter::get_delivered(std::function<void(std::vector<NotificationRequest>)> completion) {
  state_->post([s = state_.get(), completion] {
    std::vector<NotificationRequest> delivered;
    for (const auto& p : s->posted) delivered.push_back(p.request);
    completion(std::move(delivered));
  });
}

void FreedesktopCenter::remove_delivered(std::vector<std::string> identifiers) {
  state_->post([s = state_.get(), identifiers = std::move(identifiers)] { s->close_notifications(identifiers); });
}

void FreedesktopCenter::get_pending(std::function<void(std::vector<NotificationRequest>)> completion) {
  // Every notification is shown at once; none waits for a trigger.
  state_->post([completion] { completion({}); });
}

void FreedesktopCenter::remove_pending(std::vector<std::string>) {}

void FreedesktopCenter::set_delegate(NotificationDelegate* delegate) { state_->delegate.store(delegate); }

}  // namespace vexa::notifications
