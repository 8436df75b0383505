#pragma once
// Staging a memory change for the user's review, and carrying out the
// user's decision. These are the only memory operations that write.
#include <string>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::memory {

// memory.request: stores the proposal as a pending request, or answers the
// state of an earlier identical one.
Result stage(Db& db, const std::string& workspace_id, const json& input);

// memory.review: approves or rejects one pending request, or answers the
// stored result of one already reviewed.
Result review(Db& db, const std::string& workspace_id, const json& input);

}  // namespace vexa::memory
