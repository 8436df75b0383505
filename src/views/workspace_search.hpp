#pragma once
// Grouped text search over people, gigs, finances and tasks.
#include <string>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::workspace_search {

Result search(Db& db, const std::string& workspace_id, const json& input);

}  // namespace vexa::workspace_search
