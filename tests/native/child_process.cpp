/*
 * Runs the program at the path argv[0] (posix_spawn, so no PATH search) with its standard streams
 * on pipes, the parent's environment overlaid with `env`. It writes `input`, optionally closes
 * standard input, then reads standard output and standard error together with poll until both
 * reach end of file or the deadline passes. On the deadline it sends SIGKILL. It always reaps the
 * child before returning.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace vexa::native_testing {

RunResult run_program(const std::vector<std::string>& argv, const std::string& input,
                      const std::map<std::string, std::string>& env, bool close_input, int timeout_ms) {
  RunResult result;
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the child from inheriting these pipes except through the dup2 copies on 0, 1
  // and 2. If setup fails, the result keeps status -1.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Overrides are assigned after the inherited entries, so they win. Inherited entries without '='
  // are dropped.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn wants non-const char*, so the strings are copied. envp and args point into
  // env_text and argv_copy, which must outlive the spawn.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's pipe ends. Otherwise reads on out and err never see end of
  // file after the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  // Our inputs stay under the pipe's buffer, so this never blocks; a child
  // that already exited gives EPIPE, which we ignore.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // If the input stays open, the parent's write end is closed only after waitpid.
  if (close_input) {
    close(in[1]);
    in[1] = -1;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    // The time left is recomputed on each pass, so the deadline bounds the whole loop. For
    // example, with 300 ms allowed and 120 ms already spent, poll waits at most 180 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // This reaps the child even after SIGKILL, so no zombie remains.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (in[1] >= 0) close(in[1]);
  // A signal death is stored as its negated number, for example SIGKILL gives -9.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

}  // namespace vexa::native_testing
