#pragma once
// The image tables of the workspace database and the cover reads and writes
// that every record view shows. The media library adds intake and operations.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::artwork {

using Text = std::expected<std::string, std::string>;

// Adds the four image tables when they are missing; runs on every open.
Status ensure(Db& db);
// Whether all four image tables are there, as tables.
bool present(Db& db);

// ---- shared argument checks and clock ----
Text need(const json& arguments, std::string_view key);
Text uuid(const json& arguments, std::string_view key);
// The display text of a library failure (database, JSON, UUID, image, I/O).
std::string err(const std::exception& error);
int64_t now();
Text alt(const json& arguments);

// ---- image store and covers ----
bool table_exists(Db& db, std::string_view table);
// The checked cover target (entity, record id) named by entity and id.
std::expected<std::pair<std::string, std::string>, std::string> target(Db& db, const std::string& workspace_id,
                                                                       const json& arguments);
Result asset(Db& db, const std::string& workspace_id, const std::string& asset_id);
// The record's own cover object, or null.
Result cover(Db& db, const std::string& workspace_id, const std::string& entity, const std::string& record_id);
std::expected<int64_t, std::string> revision(Db& db, const std::string& workspace_id, const std::string& entity,
                                             const std::string& record_id);
// The own cover, the inherited cover of a gig's verified schedule entry, or null,
// for a record that exists with this source.
Result resolved_cover(Db& db, const std::string& workspace_id, const std::string& entity,
                      const std::string& record_id, const json& source);
// The cover rows of one entity in a workspace, read in one statement for a
// caller that needs the cover of many records in one snapshot. Absent when
// that statement fails or its rows are not one per id in the expected
// order: the caller then reads record by record.
class CoverRows {
 public:
  static std::optional<CoverRows> read(Db& db, const std::string& workspace_id, const std::string& entity);
  // What revision and cover answer for the record in the same snapshot.
  int64_t revision(const std::string& record_id) const;
  Result cover(Db& db, const std::string& workspace_id, const std::string& record_id) const;

 private:
  struct Row {
    std::string record_id;
    std::optional<std::string> asset_id;
    std::string alt;
    int64_t revision = 0;
  };
  const Row* find(const std::string& record_id) const;
  std::vector<Row> rows_;  // by record id
};

Result attach(Db& db, const std::string& workspace_id, const json& arguments,
              const std::optional<std::string>& asset_id);

}  // namespace vexa::artwork
