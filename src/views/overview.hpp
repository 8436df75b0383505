#pragma once
// The workspace overview's record sections; the agenda adds its "events".
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::domain {

// The overview sections, before the agenda adds "events".
Result overview(Db& db, const std::string& workspace_id, const std::string& today);
// One overview section: `cte` ends in a table named eligible and reads the
// workspace id as ?1 and, when `day` is given, that day as ?2.
Result overview_section(Db& db, const std::string& workspace_id, const std::string& entity, const std::string& cte,
                        const std::string& order_by, const std::vector<std::string>& shown,
                        const std::optional<std::string>& day = std::nullopt);

}  // namespace vexa::domain
