#pragma once
// The notifications library's behaviour, over any notification center: the
// C functions of vexa_notifications.h call one process-wide instance.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "notifications/notification_center.hpp"

namespace vexa::notifications {

using RouteCallback = void (*)(const char* route);

inline constexpr std::string_view kIdentifierPrefix = "vexa.attention.";
inline constexpr const char* kRouteKey = "vexaRoute";

struct Timeouts {
  std::chrono::milliseconds status{10'000};
  std::chrono::milliseconds request{60'000};
  std::chrono::milliseconds add{10'000};
};

// A C text as the host meant it: ill-formed UTF-8 becomes U+FFFD, one for
// each maximal ill-formed subpart.
std::string decode_text(const char* text);

// Whether the text is a route the library accepts and hands back.
bool valid_route(std::string_view route);

class Notifications final : public NotificationDelegate {
 public:
  Notifications(NotificationCenter& center, Application& application, Timeouts timeouts = {});

  int32_t initialize(RouteCallback callback);
  int32_t is_active();
  int32_t status();
  int32_t request();
  int32_t send(const char* identifier, const char* title, const char* body, const char* route);
  int32_t remove(const char* request);

  void will_present(const NotificationRequest& request, std::function<void(int options)> completion) override;
  void did_receive(const NotificationResponse& response, std::function<void()> completion) override;

 private:
  NotificationCenter& center_;
  Application& application_;
  Timeouts timeouts_;
  std::mutex callback_lock_;
  RouteCallback route_callback_ = nullptr;
};

}  // namespace vexa::notifications
