#pragma once
// The workspace memory tool family. Its operations run through
// domain::dispatch, which hands every "memory." name here.
#include <optional>
#include <string>

#include "core/json_text.hpp"

namespace vexa::memory {

json catalog();
std::optional<std::string> tool_operation(const std::string& tool);
Result dispatch(const std::string& data_dir, const std::string& operation, json input);

}  // namespace vexa::memory
