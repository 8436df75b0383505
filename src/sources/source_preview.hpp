#pragma once
// The read side of source import: the account check, the status of a
// source and the frozen preview of what an import would bring in.
#include <functional>
#include <string>

#include "core/json_text.hpp"

namespace vexa::source_jobs {

// Reaches the integration companion: (operation, input) to its value or
// error message. Tests hand in a fake one.
using Invoker = std::function<Result(const std::string& operation, json input)>;

inline constexpr const char* kAccountChanged =
    "Source account changed or needs verification. Check status and preview again.";

// The companion's status reply when it still names the scope's provider
// and account as connected.
Result verified(const Invoker& invoke, const json& scope);

// `sources.status` and `sources.preview`, after the shared entry checked the
// workspace `workspace_id`.
Result sources_status(const std::string& data_dir, const std::string& workspace_id, const json& input,
                      const Invoker& invoke);
Result sources_preview(const std::string& data_dir, const std::string& workspace_id, const json& input,
                       const Invoker& invoke);

}  // namespace vexa::source_jobs
