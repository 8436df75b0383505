#pragma once
// The MCP server: JSON-RPC reply, core tool catalog and last-call receipt.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace vexa::server {

inline constexpr const char* kServerName = "vexa-local";
inline constexpr const char* kServerVersion = "0.3.8";
inline constexpr const char* kProtocolVersion = "2025-06-18";

// The data directory from VEXA_DATA_DIR, else the app folder under HOME.
std::expected<std::string, std::string> data_dir();

// The running executable's path, and the directory that holds it (where
// the integration companion lives).
std::optional<std::string> executable_path();
std::optional<std::string> resource_dir();

// What a tool call answers when its operation ended by an exception, and
// the JSON-RPC error when the exception escaped outside any tool.
inline constexpr const char* kInternalFailure = "Internal failure: the operation did not finish";
inline constexpr const char* kInternalError = "internal error";

// Runs one tool call once the tool is mapped to its operation and the
// arguments are checked: the routing to the tool families.
using CallRunner = std::function<Result(const std::string& data_dir, const std::string& tool,
                                        const std::string& operation, json arguments)>;

// One parsed message in, at most one answer out, as the line to send. No
// exception of an operation leaves it (an exhausted memory aside, which
// cannot be answered safely): the call fails instead and the server goes on.
std::optional<std::string> reply(const std::string& data_dir, const json& message);
// The same with another call runner, for tests of the guard.
std::optional<std::string> reply_with(const std::string& data_dir, const json& message, const CallRunner& run);

// ---- core tool catalog ----
struct CoreTool {
  const char* name;
  const char* operation;
  bool read_only;
};
const std::vector<CoreTool>& core_tools();
std::vector<std::string> required_keys(const std::string& operation);
json schema(const std::string& operation);
json tool_catalog();

// ---- last-call receipt ----
Status record_tool_use(const std::string& data_dir, const std::string& tool);

}  // namespace vexa::server
