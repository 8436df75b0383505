#pragma once
// A one-thread run loop: tasks run one at a time on the thread that called
// run(), in the order posted; timers fire in deadline order. Posting is
// safe from any thread, and anything posted once the loop has stopped is
// dropped unrun, which is what makes a late completion harmless.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace vexa::map_preview {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  void post(Task task);
  void post_at(Clock::time_point when, Task task);
  // Ends run() after the running task; drops everything still queued.
  void stop();
  void run();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> ready_;
  std::multimap<Clock::time_point, Task> timers_;
  bool stopped_ = false;
};

}  // namespace vexa::map_preview
