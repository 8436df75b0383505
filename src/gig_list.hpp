#pragma once
// The gigs list behind records.list (entity gigs with a gigs member).
#include <string>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::gig_list {

Result list(Db& db, const std::string& workspace_id, const json& input);

}  // namespace vexa::gig_list
