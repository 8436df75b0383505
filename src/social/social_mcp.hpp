#pragma once
// The Instagram drafts tool family.
#include <string>

#include "core/json_text.hpp"

namespace vexa::social_mcp {

json catalog();
bool handles(const std::string& tool);
Result dispatch(const std::string& resource_dir, const std::string& data_dir, const std::string& tool, json input);

}  // namespace vexa::social_mcp
