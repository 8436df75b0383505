/*
 * Runs posted tasks and deadline timers on the thread inside run(), with both queues guarded by
 * one mutex and a single condition variable waking the runner. post and post_at enqueue under the
 * lock and notify; stop raises the flag, empties both queues and wakes run so it exits at its next
 * check.
 */
#include "map-preview/event_loop.hpp"

#include <utility>

namespace vexa::map_preview {

void EventLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void EventLoop::post_at(Clock::time_point when, Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    timers_.emplace(when, std::move(task));
  }
  wake_.notify_one();
}

void EventLoop::stop() {
  std::deque<Task> ready;
  std::multimap<Clock::time_point, Task> timers;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready.swap(ready_);
    timers.swap(timers_);
  }
  // Destroyed outside the lock: a task's captures may post on destruction.
  wake_.notify_all();
}

void EventLoop::run() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    Task task;
    // A due timer is taken before any ready task, so a deadline still fires while ready work keeps
    // arriving.
    if (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
      task = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
    } else if (!ready_.empty()) {
      task = std::move(ready_.front());
      ready_.pop_front();
    } else if (!timers_.empty()) {
      // Wakes on a post or the deadline; continue re-checks the queues, so a spurious wakeup does
      // no harm.
      wake_.wait_until(lock, timers_.begin()->first);
      continue;
    } else {
      wake_.wait(lock);
      continue;
    }
    // The task runs unlocked so it can post or stop without deadlocking on mutex_.
    lock.unlock();
    task();
    // The task and its captures are destroyed before relocking, since a capture's destructor may
    // post.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace vexa::map_preview
