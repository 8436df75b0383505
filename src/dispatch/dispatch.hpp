#pragma once
// The one entry of the workspace operations: the store's own, the views that
// read it (agenda, Today, overview, search, the entity lists) and memory.
#include <string>

#include "core/json_text.hpp"

namespace vexa::domain {

Result dispatch(const std::string& data_dir, const std::string& operation, json input);

}  // namespace vexa::domain
