#pragma once
// What the preview needs of a map service: a place search and a snapshotter.
// Completions may arrive on any thread, late, or never; the preview only ever
// reacts to them on its own event loop, so a platform needs no locking of ours.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa::map_preview {

struct Coordinate {
  double latitude = 0;
  double longitude = 0;
};

// One search result: the placemark's coordinate and, when the service has
// one, a display name.
struct MapItem {
  std::optional<std::string> name;
  Coordinate coordinate;
};

// A map picture as 8-bit RGBA rows, top row first, no padding.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// The region is centred on `center` and spans the given distances; the size
// is in points, rendered at the platform's own scale.
struct SnapshotOptions {
  Coordinate center;
  double north_south_meters = 1400;
  double east_west_meters = 1400;
  int width_points = 640;
  int height_points = 320;
  int map_type = 0;  // standard
};

// nullopt: the search failed (the error itself is never looked at).
using SearchCompletion = std::function<void(std::optional<std::vector<MapItem>>)>;
// nullopt: no snapshot.
using SnapshotCompletion = std::function<void(std::optional<RgbaImage>)>;

class MapSearch {
 public:
  virtual ~MapSearch() = default;
  virtual void start(SearchCompletion done) = 0;
  virtual void cancel() = 0;
};

class MapSnapshotter {
 public:
  virtual ~MapSnapshotter() = default;
  virtual void start(SnapshotCompletion done) = 0;
  virtual void cancel() = 0;
};

class MapService {
 public:
  virtual ~MapService() = default;
  // A search for a natural-language place query.
  virtual std::unique_ptr<MapSearch> search(const std::string& query) = 0;
  virtual std::unique_ptr<MapSnapshotter> snapshotter(const SnapshotOptions& options) = 0;
};

// The map service of this build (see linux_map_service.cpp).
std::unique_ptr<MapService> platform_map_service();

}  // namespace vexa::map_preview
