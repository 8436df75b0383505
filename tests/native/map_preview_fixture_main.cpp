// vexa-map-preview over the fixture map service, for the end-to-end tests:
// VEXA_MAP_FIXTURE picks the outcome, VEXA_MAP_PREVIEW_TIMEOUT_MS shortens
// the time-out (the shipped program has neither).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "map-preview/map_preview.hpp"
#include "map_fixture.hpp"

int main() {
  signal(SIGPIPE, SIG_IGN);
  const char* mode = std::getenv("VEXA_MAP_FIXTURE");
  const char* timeout = std::getenv("VEXA_MAP_PREVIEW_TIMEOUT_MS");
  auto limit = timeout ? std::chrono::milliseconds(std::stol(timeout)) : vexa::map_preview::kTimeout;
  // Heap-allocated and never freed: _exit below must not wait for its threads.
  auto* service = new vexa::map_preview::testing::FixtureMapService(mode ? mode : "named", limit * 2);
  _exit(vexa::map_preview::preview_main(*service, limit));
}
