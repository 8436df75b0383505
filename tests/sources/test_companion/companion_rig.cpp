/*
 * Sets up and inspects the scripted companion: the constructor copies its binary into a fresh
 * directory as vexa-integrations and, on request, vexa-mcp beside it; script writes the scenario
 * into a data directory, and log reads back the companion's JSON-lines call log.
 */
#include "companion_rig.hpp"

#include <filesystem>
#include <fstream>

namespace vexa::testing {

namespace fs = std::filesystem;

CompanionRig::CompanionRig(bool with_server) {
  fs::copy_file(VEXA_TEST_COMPANION_PATH, dir_ / "vexa-integrations");
  if (with_server) fs::copy_file(VEXA_MCP_PATH, server_path());
}

void CompanionRig::remove_companion() const { fs::remove(dir_ / "vexa-integrations"); }

void CompanionRig::script(const std::string &data_dir, const json &scenario) {
  fs::create_directories(data_dir);
  std::ofstream(data_dir + "/companion-scenario.json") << json_text(scenario);
}

std::vector<json> CompanionRig::log(const std::string &data_dir) {
  std::vector<json> calls;
  std::ifstream in(data_dir + "/companion-log.jsonl");
  std::string line;
  // Only whole lines: a companion may be writing its line right now.
  while (std::getline(in, line) && !in.eof()) calls.push_back(json::parse(line));
  return calls;
}

}  // namespace vexa::testing
