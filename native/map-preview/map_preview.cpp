#include "map-preview/map_preview.hpp"

#include <png.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "map-preview/event_loop.hpp"

namespace vexa::map_preview {

std::optional<std::string> read_input(int fd) {
  std::string input;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An unreadable input is as good as no request.
      return std::nullopt;
    }
    if (n == 0) return input;
    input.append(buffer, static_cast<std::size_t>(n));
    if (input.size() >= kInputLimit) return std::nullopt;
  }
}

std::size_t grapheme_count(std::string_view text, std::size_t stop_after) {
  UErrorCode status = U_ZERO_ERROR;
  UText* raw = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> utext(raw, &utext_close);
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks) return stop_after + 1;  // unreadable counts as too long
  breaks->setText(utext.get(), status);
  if (U_FAILURE(status)) return stop_after + 1;
  std::size_t count = 0;
  for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE && count <= stop_after; at = breaks->next())
    ++count;
  return count;
}

std::optional<std::string> request_query(std::string_view input) {
  if (input.size() >= kInputLimit) return std::nullopt;
  // A leading byte-order mark was always taken as part of the text encoding,
  // not as content; the shared reader refuses it, so it goes first.
  if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
  // Exactly one JSON value: the shared reader refuses a NUL byte and
  // anything after the value, where the bare parser stops at the NUL.
  auto parsed = parse_json(input);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& request = *parsed;
  for (const auto& [key, value] : request.items())
    if (!value.is_string()) return std::nullopt;
  auto it = request.find("query");
  if (it == request.end()) return std::nullopt;
  std::string query = it->get<std::string>();
  // No trimming: a query of spaces is a query.
  if (query.empty() || grapheme_count(query, kQueryCharacters) > kQueryCharacters) return std::nullopt;
  return query;
}

std::string base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return std::nullopt;
  // The simplified writer keeps its warnings in the image record; nothing
  // reaches standard error.
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

namespace {

// The reply, or nullopt when it can't be serialised (a name that is not
// UTF-8, say).
std::optional<std::string> reply_text(const std::vector<uint8_t>& png, const std::string& matched_name) {
  nlohmann::json reply = {
      {"dataUrl", "data:image/png;base64," + base64(png)},
      {"matchedName", matched_name},
      {"verified", false},
  };
  try {
    return reply.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Outcome run_preview(const std::string& query, MapService& service, std::chrono::milliseconds timeout) {
  // Completions hold the loop, never the frame: once the loop stops they
  // post into nothing.
  auto loop = std::make_shared<EventLoop>();
  Outcome outcome;
  std::unique_ptr<MapSearch> search = service.search(query);
  std::unique_ptr<MapSnapshotter> snapshotter;
  std::optional<MapItem> item;

  auto finish = [&](int status, std::string reply = {}) {
    outcome.status = status;
    outcome.reply = std::move(reply);
    loop->stop();
  };

  loop->post_at(EventLoop::Clock::now() + timeout, [&] {
    if (search) search->cancel();
    if (snapshotter) snapshotter->cancel();
    finish(kExitTimedOut);
  });

  auto on_snapshot = [&](std::optional<RgbaImage> image) {
    if (!image) return finish(kExitNoSnapshot);
    auto png = encode_png(*image);
    if (!png || png->size() > kPngLimit) return finish(kExitNoSnapshot);
    auto reply = reply_text(*png, item->name.value_or(query));
    if (!reply) return finish(kExitNoSnapshot);
    finish(kExitReplied, std::move(*reply));
  };

  auto on_search = [&](std::optional<std::vector<MapItem>> items) {
    if (!items || items->empty()) return finish(kExitSearchFailed);
    item = std::move(items->front());
    SnapshotOptions options;
    options.center = item->coordinate;
    snapshotter = service.snapshotter(options);
    snapshotter->start([loop, &on_snapshot](std::optional<RgbaImage> image) {
      loop->post([&on_snapshot, image = std::move(image)]() mutable { on_snapshot(std::move(image)); });
    });
  };

  loop->post([&] {
    search->start([loop, &on_search](std::optional<std::vector<MapItem>> items) {
      loop->post([&on_search, items = std::move(items)]() mutable { on_search(std::move(items)); });
    });
  });
  loop->run();
  return outcome;
}

int preview_main(MapService& service, std::chrono::milliseconds timeout, int in, int out) {
  auto input = read_input(in);
  if (!input) return kExitInvalidInput;
  auto query = request_query(*input);
  if (!query) return kExitInvalidInput;
  Outcome outcome = run_preview(*query, service, timeout);
  if (outcome.status != kExitReplied) return outcome.status;
  std::string_view rest = outcome.reply;
  while (!rest.empty()) {
    ssize_t n = ::write(out, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // The reader went away: nothing more we can tell it.
    if (n <= 0) return kExitNoSnapshot;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return kExitReplied;
}

}  // namespace vexa::map_preview
