#pragma once
// Small fixtures shared by tests: a workspace made through the dispatcher,
// and records and relations written straight with SQL.
#include <string>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::testing {

// Creates (or answers) the local workspace in data_dir; answers its id.
std::string make_workspace(const std::string& data_dir, const std::string& name = "Band");

// Writes one record as a save stores it: its record_index row and its
// entity row (created and updated times from the table defaults). Runs on
// the caller's connection, so it joins any transaction the test opened.
// Throws on failure or an unknown entity.
void insert_record(Db& db, const std::string& workspace_id, const std::string& entity, const std::string& id,
                   const std::string& title, const json& fields = json::object(),
                   const json& source = json{{"kind", "manual"}});

// Writes one relations row, from one record to another.
void insert_relation(Db& db, const std::string& workspace_id, const std::string& from_entity,
                     const std::string& from_id, const std::string& role, const std::string& to_entity,
                     const std::string& to_id);

}  // namespace vexa::testing
