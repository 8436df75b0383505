#pragma once
// The workspace memory tool family. Its operations run through
// domain::dispatch, which hands every "memory." name here.
#include <optional>
#include <string>

#include "core/json_text.hpp"

namespace vexa::memory {

// The three memory tool descriptors, in list order.
json catalog();
// The operation of a memory tool, matched exactly; none for any other name.
std::optional<std::string> tool_operation(const std::string& tool);
// Runs one memory operation on the workspace database of data_dir.
Result dispatch(const std::string& data_dir, const std::string& operation, json input);

}  // namespace vexa::memory
