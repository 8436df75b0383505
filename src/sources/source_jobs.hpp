#pragma once
// The source and import tool family: Gmail and Google Calendar previews,
// commits, receipts and cancellation through the integration companion.
#include <optional>
#include <string>

#include "core/json_text.hpp"
#include "sources/source_preview.hpp"

namespace vexa::source_jobs {

// The five tool descriptors, in tool-list order.
json catalog();
// The operation of a tool name of this family.
std::optional<std::string> tool_operation(const std::string& tool);
// Whether the operation belongs to this family.
bool handles(const std::string& operation);

// Runs an operation with the companion found in `resource_dir`.
Result dispatch(const std::string& resource_dir, const std::string& data_dir, const std::string& operation,
                json input);
// Runs an operation with the given companion invoker.
Result dispatch_with(const std::string& data_dir, const std::string& operation, json input, const Invoker& invoke);

}  // namespace vexa::source_jobs
