#pragma once
// The music tools: six tools over the music operations, each call checked
// strictly against the same input schema that the catalog publishes.
#include <string>

#include "core/json_text.hpp"

namespace vexa::music_mcp {

// The six tool descriptors, in table order.
json catalog();
bool handles(const std::string& tool);
// The input schema of a music operation reached by a tool.
json schema(const std::string& operation);
// The tool's operation name, or the first fault of its arguments.
std::expected<std::string, std::string> validate(const std::string& tool, const json& arguments);
Result dispatch(const std::string& data_dir, const std::string& tool, json input);

}  // namespace vexa::music_mcp
