// Linux has no system map service, and none can be reached offline, so this
// build's search always fails: the desktop app sees the same exit as for a
// place that can't be found.
#include "map-preview/map_service.hpp"

namespace vexa::map_preview {
namespace {

class UnavailableSearch final : public MapSearch {
 public:
  void start(SearchCompletion done) override { done(std::nullopt); }
  void cancel() override {}
};

class UnavailableSnapshotter final : public MapSnapshotter {
 public:
  void start(SnapshotCompletion done) override { done(std::nullopt); }
  void cancel() override {}
};

class UnavailableMapService final : public MapService {
 public:
  std::unique_ptr<MapSearch> search(const std::string&) override { return std::make_unique<UnavailableSearch>(); }
  std::unique_ptr<MapSnapshotter> snapshotter(const SnapshotOptions&) override {
    return std::make_unique<UnavailableSnapshotter>();
  }
};

}  // namespace

std::unique_ptr<MapService> platform_map_service() { return std::make_unique<UnavailableMapService>(); }

}  // namespace vexa::map_preview
