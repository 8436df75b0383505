// What one post to the desktop notification service costs while many of
// ours are on screen: the Linux center against a private bus and the test
// service, which keeps every notification shown. Each iteration re-posts
// one of the shown identifiers (a replacement, so the number shown stays
// put) and waits for the service's answer. Wall time is mostly the bus round
// trip; process_cpu_us is what this process (the center's threads included)
// spent per post.
//
// Run: build/bin/notifications_bench (it starts its own dbus-daemon).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "notifications/freedesktop_center.hpp"
#include "private_bus.hpp"

namespace {

using namespace std::chrono_literals;
using vexa::notifications::AuthorizationStatus;
using vexa::notifications::FreedesktopCenter;
using vexa::notifications::NotificationRequest;
using vexa::notifications::NotificationSettings;
using vexa::notifications::PlatformError;

const std::string kPrefix = "vexa.attention.6594cdf6-af7e-4357-a232-5a9778a591e3.";
const std::string kRoute =
    R"({"workspaceId":"6594cdf6-af7e-4357-a232-5a9778a591e3","id":"gig-1","revision":"r1"})";

NotificationRequest request(std::size_t n) {
  NotificationRequest r{kPrefix + "gig-" + std::to_string(n), {"Soundcheck at 5", "Bring the DI box", {}}};
  r.content.user_info["vexaRoute"] = kRoute;
  return r;
}

struct World {
  vexa::native_testing::PrivateBus bus;
  pid_t service = -1;
  std::unique_ptr<FreedesktopCenter> center;
  std::size_t shown = 0;

  std::string start() {
    if (auto failure = bus.start(); !failure.empty()) return failure;
    service = vexa::native_testing::start_child({VEXA_NOTIFICATION_SERVICE});
    center = std::make_unique<FreedesktopCenter>();
    // Present once the service holds its name; this also learns what it
    // reads, so no post has to ask.
    for (int i = 0; i < 500; ++i) {
      std::promise<bool> present;
      auto answer = present.get_future();
      center->get_settings([&present](NotificationSettings s) {
        present.set_value(s.authorization == AuthorizationStatus::authorized);
      });
      if (answer.get()) return "";
      std::this_thread::sleep_for(10ms);
    }
    return "the notification service never took its name";
  }

  ~World() {
    center.reset();
    vexa::native_testing::stop_child(service);
  }

  // Posts identifiers until `count` are shown, many at a time.
  bool fill(std::size_t count) {
    std::counting_semaphore<64> window(64);
    std::mutex mutex;
    std::condition_variable done;
    std::size_t answered = 0, failed = 0, sent = count > shown ? count - shown : 0;
    for (std::size_t n = shown; n < count; ++n) {
      window.acquire();
      center->add(request(n), std::chrono::steady_clock::now() + 60s, [&](PlatformError error) {
        std::lock_guard lock(mutex);
        ++answered;
        if (error && !failed++) std::fprintf(stderr, "post failed: %s\n", error->c_str());
        window.release();
        done.notify_all();
        return true;
      });
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return answered == sent; });
    shown = std::max(shown, count);
    return failed == 0;
  }

  // One post, waited for.
  bool post(std::size_t n) {
    std::promise<bool> taken;
    auto answer = taken.get_future();
    center->add(request(n), std::chrono::steady_clock::now() + 10s, [&taken](PlatformError error) {
      taken.set_value(!error);
      return true;
    });
    return answer.get();
  }
};

World* world = nullptr;

double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

void BM_PostWhileShown(benchmark::State& state) {
  auto shown = static_cast<std::size_t>(state.range(0));
  if (!world->fill(shown)) return state.SkipWithError("filling the screen failed");
  std::size_t next = 0;
  double cpu_before = process_cpu_us();
  for (auto _ : state) {
    if (!world->post(next)) return state.SkipWithError("a post failed");
    next = (next + 1) % shown;
  }
  state.counters["process_cpu_us"] =
      benchmark::Counter(process_cpu_us() - cpu_before, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostWhileShown)->Arg(100)->Arg(10'000)->Arg(100'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  World w;
  if (auto failure = w.start(); !failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  world = &w;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world = nullptr;
  return 0;
}
