#pragma once
// Runs a program with a given standard input and collects its standard
// output, standard error and exit status, killing it after a deadline.
#include <map>
#include <string>
#include <vector>

namespace vexa::native_testing {

struct RunResult {
  int status = -1;  // exit status, or -signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

// `close_input` false keeps our end of its standard input open until it
// exits, like a writer that never finishes.
RunResult run_program(const std::vector<std::string>& argv, const std::string& input,
                      const std::map<std::string, std::string>& env = {}, bool close_input = true,
                      int timeout_ms = 20000);

}  // namespace vexa::native_testing
