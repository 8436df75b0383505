#pragma once
// A directory that holds the scripted test companion under the name
// "vexa-integrations", optionally beside a copy of vexa-mcp so that the
// server started from there calls it. Scenarios and the log live in the data
// directory of the call; their format is described in test_companion.cpp.
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "e2e.hpp"

namespace vexa::testing {

class CompanionRig {
 public:
  // With `with_server`, also copies vexa-mcp there (see server_path()).
  explicit CompanionRig(bool with_server = false);
  // The directory to pass to the bridge as its resource directory.
  const std::string &bin_dir() const { return dir_.path(); }
  // The copied vexa-mcp whose executable directory holds the companion.
  std::string server_path() const { return dir_ / "vexa-mcp"; }
  // Removes the companion, leaving the directory without one.
  void remove_companion() const;

  // Writes the scenario the companion follows for calls with this data
  // directory.
  static void script(const std::string &data_dir, const json &scenario);
  // Every logged call, oldest first.
  static std::vector<json> log(const std::string &data_dir);

 private:
  TempDir dir_;
};

}  // namespace vexa::testing
