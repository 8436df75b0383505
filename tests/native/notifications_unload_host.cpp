// A desktop app that loads the notifications library, uses it, unloads it
// and goes on running, for the D-Bus tests. It speaks with the test in
// lines: it writes what it did on standard output and waits on standard
// input where the test must act first; at the end of its input it exits 0.
//
//   host LIBRARY click   posts "vexa.attention.unload", unloads, then
//                        writes "clicked ROUTE" for each route handed back
//   host LIBRARY hung    learns the service, waits for a line (the test
//                        makes the service hang), posts and gets -2, unloads
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "notifications/vexa_notifications.h"

namespace {

const char* kRoute = R"({"workspaceId":"6594cdf6-af7e-4357-a232-5a9778a591e3","id":"unload","revision":"r1"})";

void say(const std::string& line) {
  std::string text = line + "\n";
  // One write per line: the delivery thread's clicks must not interleave.
  [[maybe_unused]] auto n = write(1, text.data(), text.size());
}

// Lives in the host, so it stays callable whatever the library does.
void on_click(const char* route) { say(std::string("clicked ") + route); }

template <typename F>
F lookup(void* handle, const char* name) {
  return reinterpret_cast<F>(dlsym(handle, name));
}

int fail(const std::string& what) {
  say("failed " + what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[2];
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(dlerror());
  auto initialize = lookup<decltype(&vexa_notifications_initialize)>(handle, "vexa_notifications_initialize");
  auto status = lookup<decltype(&vexa_notifications_status)>(handle, "vexa_notifications_status");
  auto send = lookup<decltype(&vexa_notifications_send)>(handle, "vexa_notifications_send");
  if (!initialize || !status || !send) return fail("lookup");

  initialize(on_click);
  if (status() != 2) return fail("status");
  std::string line;
  if (mode == "click") {
    if (send("vexa.attention.unload", "unload", "", kRoute) != 1) return fail("send");
  } else if (mode == "hung") {
    say("ready");
    if (!std::getline(std::cin, line)) return fail("no go");
    if (int code = send("vexa.attention.unload", "unload", "", kRoute); code != -2)
      return fail("send gave " + std::to_string(code));
  } else {
    return fail("mode");
  }
  if (dlclose(handle) != 0) return fail("dlclose");
  say("unloaded");
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
