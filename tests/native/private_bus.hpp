#pragma once
// A session bus of our own for the notification tests and benchmarks: a
// private dbus-daemon, and children that die with the process that started
// them.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vexa::native_testing {

// Starts a child with its standard input and output on the given
// descriptors (-1: /dev/null) and its standard error on /dev/null. It is
// killed when the starting thread's process dies.
pid_t start_child(const std::vector<std::string>& argv, int in_fd = -1, int out_fd = -1);

// Kills the child and reaps it; sets pid to -1.
void stop_child(pid_t& pid);

class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() { stop(); }

  // Starts the daemon in a fresh directory and points
  // DBUS_SESSION_BUS_ADDRESS at it. `limits` is added to its configuration
  // as it stands (<limit> elements); without any, dbus-daemon's built-in
  // limits hold. Empty on success, else what went wrong.
  std::string start(const std::string& limits = "");
  // A new daemon takes the address over, as a restarted session bus does:
  // new connections reach it, while the old one goes on serving those it
  // has until end_replaced() kills it.
  std::string replace();
  void end_replaced();
  void stop();
  // A socket path without the daemon's guid, so it names whichever daemon
  // listens there.
  const std::string& address() const { return address_; }

 private:
  std::string launch();

  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t replaced_ = -1;
};

}  // namespace vexa::native_testing
