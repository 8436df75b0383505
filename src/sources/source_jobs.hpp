#pragma once
// The source and import tool family.
#include <optional>
#include <string>

#include "core/json_text.hpp"

namespace vexa::source_jobs {

json catalog();
std::optional<std::string> tool_operation(const std::string& tool);
bool handles(const std::string& operation);
Result dispatch(const std::string& resource_dir, const std::string& data_dir, const std::string& operation,
                json input);

}  // namespace vexa::source_jobs
