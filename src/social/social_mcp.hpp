#pragma once
// The Instagram drafts tool family: ten tools over the social.* operations.
// None of them reaches social.publish: publishing is the user's decision in
// the desktop app.
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "social/engine.hpp"

namespace vexa::social_mcp {

json catalog();
bool handles(const std::string& tool);
// The tool's required and optional argument names (both empty for a name outside the family).
std::pair<std::vector<std::string>, std::vector<std::string>> fields(const std::string& tool);
json schema(const std::string& tool);
// Binds the companion invoker to the two directories and runs the tool.
Result dispatch(const std::string& resource_dir, const std::string& data_dir, const std::string& tool, json input);
// Checks the arguments and runs the tool's operation with the given invoker.
Result dispatch_with(const std::string& data_dir, const std::string& tool, const json& input,
                     const social::Invoker& invoke);

}  // namespace vexa::social_mcp
