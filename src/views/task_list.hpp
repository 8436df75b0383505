#pragma once
// The tasks list behind records.list (entity tasks with a tasks member).
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/local_dates.hpp"
#include "core/sqlite.hpp"
#include "core/tz.hpp"

namespace vexa::task_list {

Result list(Db& db, const std::string& workspace_id, const json& input);

}  // namespace vexa::task_list
