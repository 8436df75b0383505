#pragma once
// vexa-map-preview: one JSON query on standard input, one JSON reply with a
// PNG data URL on standard output, the outcome in the exit status and
// nothing on standard error, ever.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "map-preview/map_service.hpp"

namespace vexa::map_preview {

inline constexpr int kExitReplied = 0;
inline constexpr int kExitInvalidInput = 2;
inline constexpr int kExitTimedOut = 3;
inline constexpr int kExitSearchFailed = 4;
inline constexpr int kExitNoSnapshot = 5;

inline constexpr std::size_t kInputLimit = 4096;   // the input must be shorter
inline constexpr std::size_t kQueryCharacters = 500;
inline constexpr std::size_t kPngLimit = 1'000'000;
inline constexpr std::chrono::milliseconds kTimeout{28'000};

// Reads the descriptor to end of file. Stops as soon as the input limit is
// reached (nullopt) so that an endless writer cannot grow our memory or keep
// us waiting for an end of file that never comes.
std::optional<std::string> read_input(int fd);

// The query of a valid request, or nullopt (exit 2).
std::optional<std::string> request_query(std::string_view input);

// User-perceived characters (extended grapheme clusters) of UTF-8 text,
// counting no further than `stop_after`.
std::size_t grapheme_count(std::string_view text, std::size_t stop_after);

std::string base64(const std::vector<uint8_t>& bytes);

// PNG bytes of the image, or nullopt when it can't be encoded.
std::optional<std::vector<uint8_t>> encode_png(const RgbaImage& image);

struct Outcome {
  int status = kExitTimedOut;
  std::string reply;  // written to standard output only when status is 0
};

// Searches, snapshots and builds the reply, bounded by `timeout` from the
// moment the search is set up. The first outcome wins: whatever the service
// reports afterwards is dropped.
Outcome run_preview(const std::string& query, MapService& service,
                    std::chrono::milliseconds timeout = kTimeout);

// The whole program over a service: reads the request from `in`, writes the
// reply to `out`, answers the exit status. The caller ends the process with
// _exit right away, so no completion of the service outlives it.
int preview_main(MapService& service, std::chrono::milliseconds timeout, int in = 0, int out = 1);

}  // namespace vexa::map_preview
