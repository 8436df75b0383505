#pragma once
// The media tool family.
#include <string>

#include "core/json_text.hpp"

namespace vexa::artwork_mcp {

json catalog();
bool handles(const std::string& tool);
Result dispatch(const std::string& data_dir, const std::string& tool, json input);

}  // namespace vexa::artwork_mcp
