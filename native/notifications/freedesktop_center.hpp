#pragma once
// The notification center on Linux: the desktop notification service
// (org.freedesktop.Notifications) on the session bus.
//
// The service has no permission prompt, no delivered list and no pending
// list, so: permission is granted with alerts whenever the service is on the
// bus (running or startable) and in an unknown state otherwise; we keep our
// own table of what we posted and withdraw with CloseNotification; the
// pending notifications are the posts still waiting for the service's
// answer and those queued behind them, and a withdrawn one is closed once
// the service numbers it (or, still queued, never sent). Clicks arrive as
// ActionInvoked "default".
//
// The service numbers its notifications itself and a restarted service
// starts again from 1, so every id we keep belongs to one service instance
// (its unique name on the bus) and is forgotten once another instance holds
// the name. They outlive our own connection: a new one to the same bus
// keeps those of the instances still on it. Posts of one identifier go one
// at a time, so that each replaces the last and one notification per
// identifier stays on screen.
#include <memory>

#include "notifications/notification_center.hpp"

namespace vexa::notifications {

class FreedesktopCenter final : public NotificationCenter {
 public:
  FreedesktopCenter();
  ~FreedesktopCenter() override;
  FreedesktopCenter(const FreedesktopCenter&) = delete;
  FreedesktopCenter& operator=(const FreedesktopCenter&) = delete;

  void get_settings(std::function<void(NotificationSettings)> completion) override;
  void request_authorization(int options, std::function<void(bool granted, PlatformError)> completion) override;
  void add(NotificationRequest request, std::chrono::steady_clock::time_point deadline,
           std::function<bool(PlatformError)> completion) override;
  void get_delivered_and_pending(
      std::function<void(std::vector<NotificationRequest>, std::vector<NotificationRequest>)> completion) override;
  void remove_delivered(std::vector<std::string> identifiers) override;
  void remove_pending(std::vector<std::string> identifiers) override;
  void set_delegate(NotificationDelegate* delegate) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A process without an application object (no desktop app around us): it is
// never the active application.
class NoApplication final : public Application {
 public:
  bool is_active() override { return false; }
};

}  // namespace vexa::notifications
