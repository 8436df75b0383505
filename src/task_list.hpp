#pragma once
// The tasks list behind records.list (entity tasks with a tasks member).
#include <string>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::task_list {

Result list(Db& db, const std::string& workspace_id, const json& input);

}  // namespace vexa::task_list
