#pragma once
// A map service for tests: every outcome the preview must handle, with
// completions delivered on other threads the way a real service does.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "map-preview/map_service.hpp"

namespace vexa::map_preview::testing {

// named, unnamed: one result (with or without a name) and a 640x320 picture;
// none: no result; error: the search fails; hang-search, hang-snapshot: that
// step never answers; late: the search answers `late` after it started;
// no-snapshot: the snapshotter gives nothing; oversize: a noisy picture at
// twice the scale, whose PNG is over the cap; bad-name: a name that is not
// UTF-8.
struct FixtureLog {
  std::atomic<int> search_cancels{0};
  std::atomic<int> snapshot_cancels{0};
  std::atomic<int> late_completions{0};
  std::string query;
  SnapshotOptions options;
};

class FixtureMapService final : public MapService {
 public:
  explicit FixtureMapService(std::string mode, std::chrono::milliseconds late = std::chrono::milliseconds(0))
      : mode_(std::move(mode)), late_(late), log_(std::make_shared<FixtureLog>()) {}
  ~FixtureMapService() override {
    std::lock_guard lock(mutex_);
    threads_.clear();  // joins
  }

  std::shared_ptr<FixtureLog> log() const { return log_; }

  std::unique_ptr<MapSearch> search(const std::string& query) override {
    log_->query = query;
    return std::make_unique<Search>(*this);
  }
  std::unique_ptr<MapSnapshotter> snapshotter(const SnapshotOptions& options) override {
    log_->options = options;
    return std::make_unique<Snapshotter>(*this);
  }

  static RgbaImage picture(uint32_t scale, bool noisy) {
    RgbaImage image{640 * scale, 320 * scale, {}};
    image.pixels.resize(std::size_t{image.width} * image.height * 4);
    std::mt19937 random(7);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
      image.pixels[i] = noisy ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(i % 4 == 3 ? 255 : (i / 4) % 251);
    return image;
  }

 private:
  template <typename F>
  void later(std::chrono::milliseconds delay, F f) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back([delay, f = std::move(f)](std::stop_token) mutable {
      std::this_thread::sleep_for(delay);
      f();
    });
  }

  struct Search final : MapSearch {
    explicit Search(FixtureMapService& s) : service(s) {}
    FixtureMapService& service;
    void start(SearchCompletion done) override {
      const std::string& mode = service.mode_;
      if (mode == "hang-search") return;
      if (mode == "error") return service.later(std::chrono::milliseconds(1), [done] { done(std::nullopt); });
      if (mode == "none")
        return service.later(std::chrono::milliseconds(1), [done] { done(std::vector<MapItem>{}); });
      std::vector<MapItem> items{{std::nullopt, {48.8584, 2.2945}}, {"Second place", {1, 1}}};
      if (mode != "unnamed") items[0].name = mode == "bad-name" ? std::string("Caf\xC3") : std::string("Blue Note");
      auto log = service.log_;
      if (mode == "late")
        return service.later(service.late_, [done, items, log] {
          ++log->late_completions;
          done(items);
        });
      service.later(std::chrono::milliseconds(1), [done, items] { done(items); });
    }
    void cancel() override { ++service.log_->search_cancels; }
  };

  struct Snapshotter final : MapSnapshotter {
    explicit Snapshotter(FixtureMapService& s) : service(s) {}
    FixtureMapService& service;
    void start(SnapshotCompletion done) override {
      const std::string& mode = service.mode_;
      if (mode == "hang-snapshot") return;
      if (mode == "no-snapshot") return service.later(std::chrono::milliseconds(1), [done] { done(std::nullopt); });
      bool oversize = mode == "oversize";
      service.later(std::chrono::milliseconds(1), [done, oversize] { done(picture(oversize ? 2 : 1, oversize)); });
    }
    void cancel() override { ++service.log_->snapshot_cancels; }
  };

  std::string mode_;
  std::chrono::milliseconds late_;
  std::shared_ptr<FixtureLog> log_;
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

}  // namespace vexa::map_preview::testing
