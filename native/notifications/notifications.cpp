#include "notifications/notifications.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <unicode/ustring.h>

#include "core/json_text.hpp"
#include "core/uuid.hpp"

namespace vexa::notifications {
namespace {

constexpr std::size_t kIdentifierBytes = 320;
constexpr std::size_t kTitleBytes = 256;
constexpr std::size_t kBodyBytes = 1024;
constexpr std::size_t kRouteBytes = 1024;
constexpr std::size_t kRouteFieldBytes = 128;
constexpr std::size_t kRemovalBytes = 262'144;
constexpr std::size_t kKeepListEntries = 2000;

// Internal cell value for a granted authorization; never returned.
constexpr int32_t kGranted = 100;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The platform's parse of a whole UUID: the 36-character hyphenated form
// only, either letter case.
bool is_uuid_text(std::string_view text) { return text.size() == 36 && parse_uuid(text).has_value(); }

bool valid_route_field(const std::string& value) {
  if (value.empty() || value.size() > kRouteFieldBytes) return false;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A top-level object or array, as the platform's parser without options
// accepts; nullopt for anything else.
std::optional<json> parse_document(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) return std::nullopt;
  return std::move(*parsed);
}

// One asynchronous platform call with a deadline. The completion may run
// after we gave up, or twice, or never: it owns a share of the cell, so a
// late write lands in memory that is still alive and is simply not read.
// It answers whether the caller still waited, so a platform call that lands
// too late can undo what the caller was told had not happened.
struct ResultCell {
  std::mutex lock;
  std::condition_variable signal;
  int32_t value = -1;
  bool signalled = false;
  bool abandoned = false;
};

using Clock = std::chrono::steady_clock;

template <typename Start>
std::optional<int32_t> bounded_wait(Clock::time_point deadline, Start start) {
  auto cell = std::make_shared<ResultCell>();
  start([cell](int32_t value) {
    std::lock_guard lock(cell->lock);
    if (cell->abandoned || cell->signalled) return false;
    cell->value = value;
    cell->signalled = true;
    cell->signal.notify_all();
    return true;
  });
  std::unique_lock lock(cell->lock);
  if (!cell->signal.wait_until(lock, deadline, [&] { return cell->signalled; })) {
    // Under the same lock as the completion's check: it either landed
    // before this or learns that nobody waits any more.
    cell->abandoned = true;
    return std::nullopt;
  }
  return cell->value;
}

template <typename Start>
std::optional<int32_t> bounded_wait(std::chrono::milliseconds timeout, Start start) {
  return bounded_wait(Clock::now() + timeout, std::move(start));
}

int32_t settings_code(const NotificationSettings& settings) {
  switch (settings.authorization) {
    case AuthorizationStatus::authorized:
    case AuthorizationStatus::provisional:
      return settings.alerts_enabled ? 2 : 4;
    case AuthorizationStatus::denied:
      return 1;
    case AuthorizationStatus::not_determined:
      return 0;
    default:
      return -1;
  }
}

// Identifiers of the workspace that the keep set does not name, in the
// order the center gave them.
std::vector<std::string> outside_keep_list(const std::vector<NotificationRequest>& requests,
                                           const std::string& prefix, const std::set<std::string>& keep) {
  std::vector<std::string> selected;
  for (const auto& r : requests)
    if (starts_with(r.identifier, prefix) && !keep.contains(r.identifier)) selected.push_back(r.identifier);
  return selected;
}

}  // namespace

std::string decode_text(const char* text) {
  std::string_view in(text);
  std::string out;
  out.reserve(in.size());
  // ICU repairs ill-formed UTF-8 with one U+FFFD per maximal ill-formed
  // subpart, as the Unicode standard recommends and the platform decoder
  // does. It counts in 32 bits, so long texts go in pieces, each cut where
  // no sequence can straddle it.
  constexpr std::size_t kPiece = 1 << 16;
  std::u16string units;
  auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(in[at]) & 0xC0) == 0x80; };
  for (std::size_t start = 0; start < in.size();) {
    std::size_t end = std::min(in.size(), start + kPiece);
    // A subpart is at most four bytes: before an ASCII or lead byte, or
    // after three continuation bytes, nothing joins across the cut.
    for (int k = 0; k < 3 && end < in.size() && continuation(end); ++k) ++end;
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    const char* piece = in.data() + start;
    auto piece_size = static_cast<int32_t>(end - start);
    u_strFromUTF8WithSub(nullptr, 0, &length, piece, piece_size, 0xFFFD, nullptr, &status);
    units.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(units.data(), length, &length, piece, piece_size, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error("text decoding failed");
    int32_t bytes = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &bytes, units.data(), length, &status);
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(bytes));
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data() + at, bytes, &bytes, units.data(), length, &status);
    if (U_FAILURE(status)) throw std::runtime_error("text decoding failed");
    start = end;
  }
  return out;
}

bool valid_route(std::string_view route) {
  if (route.size() > kRouteBytes) return false;
  auto parsed = parse_document(route);
  if (!parsed || !parsed->is_object()) return false;
  for (const auto& [key, value] : parsed->items())
    if (!value.is_string()) return false;
  if (parsed->size() != 3 || !parsed->contains("workspaceId") || !parsed->contains("id") ||
      !parsed->contains("revision"))
    return false;
  if (!is_uuid_text((*parsed)["workspaceId"].get<std::string>())) return false;
  return valid_route_field((*parsed)["id"].get<std::string>()) &&
         valid_route_field((*parsed)["revision"].get<std::string>());
}

Notifications::Notifications(NotificationCenter& center, Application& application, Timeouts timeouts)
    : center_(center), application_(application), timeouts_(timeouts) {}

int32_t Notifications::initialize(RouteCallback callback) {
  {
    std::lock_guard lock(callback_lock_);
    route_callback_ = callback;
  }
  center_.set_delegate(this);
  return 1;
}

int32_t Notifications::is_active() { return application_.is_active() ? 1 : 0; }

int32_t Notifications::status() {
  auto code = bounded_wait(timeouts_.status, [&](auto done) {
    center_.get_settings([done](NotificationSettings settings) { done(settings_code(settings)); });
  });
  return code.value_or(-1);
}

int32_t Notifications::request() {
  auto code = bounded_wait(timeouts_.request, [&](auto done) {
    center_.request_authorization(kAlertOption, [done](bool granted, PlatformError error) {
      done(error ? -1 : granted ? kGranted : 1);
    });
  });
  if (!code) return -1;
  return *code == kGranted ? status() : *code;
}

int32_t Notifications::send(const char* identifier_text, const char* title_text, const char* body_text,
                            const char* route_text) {
  if (!identifier_text || !title_text || !body_text || !route_text) return -1;
  std::string identifier = decode_text(identifier_text);
  std::string title = decode_text(title_text);
  std::string body = decode_text(body_text);
  std::string route = decode_text(route_text);
  if (!starts_with(identifier, kIdentifierPrefix)) return -1;
  if (identifier.size() > kIdentifierBytes || title.size() > kTitleBytes || body.size() > kBodyBytes) return -1;
  if (!valid_route(route)) return -1;
  // Only now, so a malformed call never asks for permission.
  if (status() != 2) return -3;

  NotificationRequest request{std::move(identifier), {std::move(title), std::move(body), json::object()}};
  request.content.user_info[kRouteKey] = route;
  // One deadline for the whole post, whatever the center needs to make it.
  auto deadline = Clock::now() + timeouts_.add;
  auto code = bounded_wait(deadline, [&](auto done) {
    center_.add(std::move(request), deadline, [done](PlatformError error) { return done(error ? -1 : 1); });
  });
  return code.value_or(-2);
}

int32_t Notifications::remove(const char* request_text) {
  if (!request_text) return -1;
  std::string text = decode_text(request_text);
  if (text.size() > kRemovalBytes) return -1;
  auto parsed = parse_document(text);
  if (!parsed || !parsed->is_object()) return -1;
  if (parsed->size() != 2 || !parsed->contains("workspaceId") || !parsed->contains("identifiers")) return -1;
  const json& workspace = (*parsed)["workspaceId"];
  const json& identifiers = (*parsed)["identifiers"];
  if (!workspace.is_string() || !is_uuid_text(workspace.get<std::string>())) return -1;
  if (!identifiers.is_array() || identifiers.size() > kKeepListEntries) return -1;
  // The id exactly as received: the prefix is a text match, not a UUID match.
  std::string prefix = std::string(kIdentifierPrefix) + workspace.get<std::string>() + ".";
  std::set<std::string> keep;
  for (const auto& entry : identifiers) {
    if (!entry.is_string()) return -1;
    const std::string& id = entry.get_ref<const std::string&>();
    if (!starts_with(id, prefix) || id.size() > kIdentifierBytes) return -1;
    keep.insert(id);
  }

  NotificationCenter& center = center_;
  // The completion runs after we have returned: it carries its own copies of
  // the prefix and keep set.
  center.get_delivered_and_pending([&center, prefix, keep = std::move(keep)](
                                       std::vector<NotificationRequest> delivered,
                                       std::vector<NotificationRequest> pending) {
    center.remove_delivered(outside_keep_list(delivered, prefix, keep));
    center.remove_pending(outside_keep_list(pending, prefix, keep));
  });
  return 1;
}

void Notifications::will_present(const NotificationRequest&, std::function<void(int options)> completion) {
  // Nothing is shown while the user is in the app.
  completion(application_.is_active() ? kPresentNone : kPresentListAndBanner);
}

void Notifications::did_receive(const NotificationResponse& response, std::function<void()> completion) {
  try {
    const json* route = member(response.request.content.user_info, kRouteKey);
    if (response.action_identifier == kDefaultActionIdentifier &&
        starts_with(response.request.identifier, kIdentifierPrefix) && route && route->is_string() &&
        valid_route(route->get_ref<const std::string&>())) {
      RouteCallback callback;
      {
        std::lock_guard lock(callback_lock_);
        callback = route_callback_;
      }
      if (callback) callback(route->get_ref<const std::string&>().c_str());
    }
  } catch (...) {
    // Whatever went wrong, the center still gets its answer below.
  }
  completion();
}

}  // namespace vexa::notifications
