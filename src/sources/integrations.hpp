#pragma once
// The integration companion bridge: one request to vexa-integrations.
#include <string>

#include "core/json_text.hpp"

namespace vexa::integrations {

Result dispatch(const std::string& resource_dir, const std::string& data_dir, const std::string& operation,
                json input);

}  // namespace vexa::integrations
