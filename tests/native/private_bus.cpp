/*
 * Runs a private dbus-daemon for the tests. start writes a session-bus configuration into a fresh
 * temporary directory, then launch spawns the daemon through start_child and waits for the address
 * it prints. start then exports the socket path as DBUS_SESSION_BUS_ADDRESS. replace moves the
 * running daemon's pid into replaced_, unlinks the socket and launches a second daemon on the same
 * path. end_replaced and stop kill and reap through stop_child, which resets each pid to -1, so
 * calling either again does nothing. stop also removes the directory, and the destructor calls it.
 */
#include "private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace vexa::native_testing {

pid_t start_child(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  // Built before the fork: the child of a threaded process only execs.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // In the parent, fork returns the child's pid, or -1 on failure, and either is returned as is;
  // stop_child ignores -1.
  pid_t pid = fork();
  if (pid != 0) return pid;
  // This is set in the child before exec, so SIGKILL reaches it when the thread that forked it
  // ends; exec of an ordinary binary keeps the setting.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int null = open("/dev/null", O_RDWR);
  dup2(in_fd >= 0 ? in_fd : null, 0);
  dup2(out_fd >= 0 ? out_fd : null, 1);
  dup2(null, 2);
  // execv does not search PATH, so argv[0] must be a full path. Exit status 127 marks a failed
  // exec, and _exit skips the atexit handlers and stdio buffers copied from the parent.
  execv(args[0], args.data());
  _exit(127);
}

void stop_child(pid_t& pid) {
  // A pid of -1 means never started or already stopped, so the calls in stop, replace and
  // end_replaced are harmless when nothing is running.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string PrivateBus::start(const std::string& limits) {
  char dir_template[] = "/tmp/vexa-bus-XXXXXX";
  if (!mkdtemp(dir_template)) return "no temporary directory";
  dir_ = dir_template;
  std::ofstream(dir_ + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << dir_
      << "/bus</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
      << limits << "</busconfig>\n";
  if (auto failure = launch(); !failure.empty()) return failure;
  // The address is built from the socket path rather than from the printed line, so the same
  // string still reaches whichever daemon replace puts there.
  address_ = "unix:path=" + dir_ + "/bus";
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  return "";
}

std::string PrivateBus::replace() {
  stop_child(replaced_);
  // Any earlier replaced daemon is killed first, so at most two daemons run at once.
  replaced_ = daemon_;
  daemon_ = -1;
  // The old daemon keeps its listening socket, unlinked: only the new one
  // can be reached at the path.
  unlink((dir_ + "/bus").c_str());
  return launch();
}

void PrivateBus::end_replaced() { stop_child(replaced_); }

// Starts a daemon on the configuration and waits until it listens (it
// prints its address then).
std::string PrivateBus::launch() {
  using namespace std::chrono_literals;
  int out[2];
  // O_CLOEXEC keeps these ends out of other children. dup2 in start_child clears the flag on the
  // copy at descriptor 1, so the daemon can still write its address.
  if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  daemon_ = start_child({"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                         "--print-address"},
                        -1, out[1]);
  // With the parent's write end closed, read returns 0 if the daemon exits early, and the loop
  // stops instead of waiting out the deadline.
  close(out[1]);
  std::string address;
  pollfd fd{out[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Reads until a whole line has arrived, for at most 10 s. The 200 ms poll timeout makes the loop
  // check the deadline again even when nothing is written.
  while (address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&fd, 1, 200) <= 0) continue;
    char buffer[512];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    address.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (address.find('\n') == std::string::npos) return "dbus-daemon gave no address";
  return "";
}

void PrivateBus::stop() {
  stop_child(replaced_);
  stop_child(daemon_);
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  dir_.clear();
}

}  // namespace vexa::native_testing
