// vexa-test-companion: a scripted stand-in for vexa-integrations, built for the
// tests only and never installed. Tests copy it as "vexa-integrations" into a
// directory of their own and point the bridge (or a copied vexa-mcp) there.
//
// Scenario file: $VEXA_DATA_DIR/companion-scenario.json, one JSON object. A
// missing file behaves like {} (echo every request back as a success).
//
//   A "step" is an object with these optional members:
//     "reply":       any JSON value, written compactly followed by "\n"
//     "replyText":   a string written to stdout exactly as given (bad JSON, two
//     values ...) "replyBytes":  N: writes {"ok":true,"value":"xxx..."} padded
//     to exactly N bytes, no newline "echo":        true: replies
//     {"ok":true,"value":{"input":...,"operation":...}};
//                    this is also the reply when none of the three members
//                    above is given
//     "exitCode":    exit status after replying (default 0)
//     "signal":      a signal number the companion sends itself after replying
//     "delayMs":     milliseconds to sleep before replying
//     "background":  true: forks a descendant that keeps stdout open, writes
//     its pid to
//                    $VEXA_DATA_DIR/companion-background.pid and sleeps
//                    "backgroundMs" (default 30000) before exiting
//   The top-level object is itself the default step and may also hold:
//     "stdin":       "read" (default: read the request to end of input),
//                    "ignore" (never read it, keep it open), "close" (close it
//                    unread), "late" (reply first, then read it to end and log;
//                    the default step only)
//     "operations":  {"<operation>": step or [step, step, ...]}: a step whose
//     members
//                    override the default step for that operation; with an
//                    array the n-th call of that operation (counted in the log)
//                    takes the n-th element and the last element repeats
//
// Log: every run appends one line to $VEXA_DATA_DIR/companion-log.jsonl before
// it replies: {"operation": name or null, "input": value or null, "request":
// the request text or null, "requestBytes": n, "env": [variable names in
// environment order], "dataDir": VEXA_DATA_DIR or null, "fds": [open
// descriptors], "pid": n, "pgid": n, "sigpipeDefault": bool, "signalMaskEmpty":
// bool}.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char **environ;

namespace {

using json = nlohmann::json;

std::string data_dir() {
  const char *d = std::getenv("VEXA_DATA_DIR");
  return d ? d : ".";
}

std::string read_file(const std::string &path, bool *found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found) *found = bool(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

json open_descriptors() {
  json fds = json::array();
  DIR *dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = ::dirfd(dir);
  while (dirent *e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string read_input() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// How many earlier runs logged this operation.
std::size_t earlier_calls(const std::string &log_path, const std::string &operation) {
  std::ifstream in(log_path);
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("operation", json()) == operation) ++count;
  }
  return count;
}

}  // namespace

int main() {
  const std::string dir = data_dir();
  const std::string log_path = dir + "/companion-log.jsonl";

  bool found = false;
  json scenario = json::parse(read_file(dir + "/companion-scenario.json", &found), nullptr, false);
  if (!found || !scenario.is_object()) scenario = json::object();

  std::string mode = scenario.value("stdin", std::string("read"));
  std::string request_text;
  bool read_request = mode == "read";
  if (read_request) {
    request_text = read_input();
  } else if (mode == "close") {
    ::close(0);
  }

  json request, operation, input;
  auto take_request = [&] {
    request = json::parse(request_text, nullptr, false);
    operation = request.is_object() && request.contains("operation") ? request["operation"] : json();
    input = request.is_object() && request.contains("input") ? request["input"] : json();
  };
  if (read_request) take_request();
  const bool late = mode == "late";

  json step = scenario;
  step.erase("operations");
  step.erase("stdin");
  if (operation.is_string() && scenario.contains("operations") && scenario["operations"].contains(operation)) {
    json chosen = scenario["operations"][operation.get<std::string>()];
    if (chosen.is_array() && !chosen.empty()) {
      std::size_t n = earlier_calls(log_path, operation.get<std::string>());
      chosen = chosen[std::min(n, chosen.size() - 1)];
    }
    if (chosen.is_object())
      for (auto &[k, v] : chosen.items()) step[k] = v;
  }

  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  bool mask_empty = true;
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&mask, s) == 1) mask_empty = false;

  json env = json::array();
  for (char **e = environ; *e; ++e) {
    std::string kv = *e;
    env.push_back(kv.substr(0, kv.find('=')));
  }
  const char *vexa_dir = std::getenv("VEXA_DATA_DIR");
  auto write_log = [&] {
    json entry{{"operation", operation},
               {"input", input},
               {"request", read_request ? json(request_text) : json()},
               {"requestBytes", request_text.size()},
               {"env", env},
               {"dataDir", vexa_dir ? json(vexa_dir) : json()},
               {"fds", open_descriptors()},
               {"pid", ::getpid()},
               {"pgid", ::getpgrp()},
               {"sigpipeDefault", pipe_action.sa_handler == SIG_DFL},
               {"signalMaskEmpty", mask_empty}};
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
      write_all(log, entry.dump() + "\n");
      ::close(log);
    }
  };
  if (!late) write_log();

  if (step.value("background", false)) {
    pid_t child = ::fork();
    if (child == 0) {
      // Keeps the inherited stdout open for as long as it sleeps.
      std::this_thread::sleep_for(std::chrono::milliseconds(step.value("backgroundMs", 30000)));
      ::_exit(0);
    }
    std::ofstream(dir + "/companion-background.pid") << child;
  }

  if (int delay = step.value("delayMs", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

  std::string out;
  if (step.contains("reply")) {
    out = step["reply"].dump() + "\n";
  } else if (step.contains("replyText")) {
    out = step["replyText"].get<std::string>();
  } else if (step.contains("replyBytes")) {
    std::size_t n = step["replyBytes"].get<std::size_t>();
    const std::string head = "{\"ok\":true,\"value\":\"", tail = "\"}";
    out = head + std::string(n > head.size() + tail.size() ? n - head.size() - tail.size() : 0, 'x') + tail;
  } else {
    out = json{{"ok", true}, {"value", {{"operation", operation}, {"input", input}}}}.dump() + "\n";
  }
  write_all(1, out);
  if (late) {
    request_text = read_input();
    read_request = true;
    take_request();
    write_log();
  }

  if (step.contains("signal")) ::raise(step["signal"].get<int>());
  return step.value("exitCode", 0);
}
