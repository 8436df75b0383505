#pragma once
// The engine behind every social.* operation: opens the workspace database,
// checks the workspace, routes the operation and reaches the integration
// companion only through the invoker it is given.
#include <functional>
#include <string>

#include "core/json_text.hpp"

namespace vexa::social {

// One companion call: (companion operation, JSON input) -> value or message.
using Invoker = std::function<Result(const std::string& operation, json input)>;

Result dispatch_with(const std::string& data_dir, const std::string& operation, const json& input,
                     const Invoker& invoke);

}  // namespace vexa::social
