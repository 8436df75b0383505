// The six C functions: one process-wide instance over the desktop
// notification service. No C++ exception crosses into the host.
#include <exception>

#include "notifications/freedesktop_center.hpp"
#include "notifications/notifications.hpp"
#include "notifications/vexa_notifications.h"

namespace {

using vexa::notifications::Notifications;

// Created on first use and never released: completions and the delegate may
// still reach it while the host unloads nothing of ours.
Notifications& shared() {
  static Notifications* instance = [] {
    auto* center = new vexa::notifications::FreedesktopCenter();
    auto* application = new vexa::notifications::NoApplication();
    return new Notifications(*center, *application);
  }();
  return *instance;
}

template <typename F>
int32_t guarded(int32_t on_failure, F f) noexcept {
  try {
    return f();
  } catch (...) {
    return on_failure;
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t vexa_notifications_initialize(
    vexa_notifications_route_callback callback) {
  return guarded(1, [&] { return shared().initialize(callback); });
}

__attribute__((visibility("default"))) int32_t vexa_notifications_is_active(void) {
  return guarded(0, [] { return shared().is_active(); });
}

__attribute__((visibility("default"))) int32_t vexa_notifications_status(void) {
  return guarded(-1, [] { return shared().status(); });
}

__attribute__((visibility("default"))) int32_t vexa_notifications_request(void) {
  return guarded(-1, [] { return shared().request(); });
}

__attribute__((visibility("default"))) int32_t vexa_notifications_send(const char* identifier, const char* title,
                                                                       const char* body, const char* route) {
  return guarded(-1, [&] { return shared().send(identifier, title, body, route); });
}

__attribute__((visibility("default"))) int32_t vexa_notifications_remove(const char* request) {
  return guarded(-1, [&] { return shared().remove(request); });
}

}  // extern "C"
