#pragma once
// The platform under the notifications library: a notification center in
// the terms of the desktop's own service, and the host application's state.
// Completions may run on any thread, late, or never; callers bound their
// waits themselves.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::notifications {

enum class AuthorizationStatus { not_determined, denied, authorized, provisional, other };

struct NotificationSettings {
  AuthorizationStatus authorization = AuthorizationStatus::other;
  bool alerts_enabled = false;
};

// Authorization option asking for alerts only (no sound, no badge).
inline constexpr int kAlertOption = 4;

// Presentation options for a notification that arrives while the host runs.
inline constexpr int kPresentNone = 0;
inline constexpr int kPresentListAndBanner = 8 | 16;

struct NotificationContent {
  std::string title;
  std::string body;
  nlohmann::json user_info = nlohmann::json::object();
};

struct NotificationRequest {
  std::string identifier;
  NotificationContent content;  // no trigger: delivered at once
};

// The plain click on a notification.
inline constexpr const char* kDefaultActionIdentifier = "default";
inline constexpr const char* kDismissActionIdentifier = "dismiss";

struct NotificationResponse {
  NotificationRequest request;
  std::string action_identifier;
};

// Error text of a failed platform call (never shown to the host).
using PlatformError = std::optional<std::string>;

class NotificationDelegate {
 public:
  virtual ~NotificationDelegate() = default;
  // A notification arrived while the host runs: answer presentation options.
  virtual void will_present(const NotificationRequest& request, std::function<void(int options)> completion) = 0;
  // The user answered a notification; the completion must be called once.
  virtual void did_receive(const NotificationResponse& response, std::function<void()> completion) = 0;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  virtual void get_settings(std::function<void(NotificationSettings)> completion) = 0;
  virtual void request_authorization(int options, std::function<void(bool granted, PlatformError)> completion) = 0;
  // Posts by the deadline of the poster's wait. The completion answers
  // whether the poster still waited: a post that lands after it gave up (it
  // told its host "no answer") must not stay on screen as if it had been
  // taken, so the center withdraws it.
  virtual void add(NotificationRequest request, std::chrono::steady_clock::time_point deadline,
                   std::function<bool(PlatformError)> completion) = 0;
  // The delivered notifications and the pending requests, both as of one
  // moment: looked at one after the other, a request answered in between
  // would be in neither list.
  virtual void get_delivered_and_pending(
      std::function<void(std::vector<NotificationRequest> delivered, std::vector<NotificationRequest> pending)>
          completion) = 0;
  virtual void remove_delivered(std::vector<std::string> identifiers) = 0;
  virtual void remove_pending(std::vector<std::string> identifiers) = 0;
  // Not owned; the delegate outlives the center's use of it.
  virtual void set_delegate(NotificationDelegate* delegate) = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  // Whether the host application is the active one; asked on whatever thread
  // the platform requires.
  virtual bool is_active() = 0;
};

}  // namespace vexa::notifications
