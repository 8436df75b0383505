#pragma once
// The money list behind records.list (entity finances with a finance member).
#include <string>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::finance_list {

Result list(Db& db, const std::string& workspace_id, const json& input);

}  // namespace vexa::finance_list
