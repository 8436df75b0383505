#pragma once
// The memory reads: one entry, pages of active entries (all of them or those
// whose text matches a query), the requests awaiting review, and the
// receipt of one request. None of them writes.
#include <string>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::memory {

// memory.get: the entry view named by the input's `id`.
Result read_entry(Db& db, const std::string& workspace_id, const json& input);

// memory.list (search false) and memory.search (search true).
Result list(Db& db, const std::string& workspace_id, const json& input, bool search);

// memory.requests: every pending request, oldest first.
Result pending(Db& db, const std::string& workspace_id);

// memory.receipt: what became of the request named by `requestId`.
Result receipt(Db& db, const std::string& workspace_id, const json& input);

}  // namespace vexa::memory
