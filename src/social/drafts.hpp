#pragma once
// The Instagram draft store: the draft and approval tables, the draft body
// rules, retry-safe saves under revision checks, and the draft view.
#include <expected>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::social {

using Text = std::expected<std::string, std::string>;

// The workspace database with the two Instagram tables in place.
std::expected<Db, std::string> open(const std::string& data_dir);
// The input's workspaceId, unchanged, once the workspace row is known to exist.
Text workspace(Db& db, const json& input);
// A string member that is not blank, unchanged; else "<key> is required".
Text text(const json& input, std::string_view key);
// The checked and normalised draft body of a save input.
Result body(Db& db, const std::string& workspace_id, const json& input);
// Creates or edits a draft in one immediate transaction with its save receipt.
Result save(Db& db, const std::string& workspace_id, const json& input);
// The draft view of one draft of the workspace.
Result get(Db& db, const std::string& workspace_id, const std::string& id);

// The member's value, or null when absent (companion replies pass members on as they are).
json copied(const json& object, std::string_view key);

// Exactly 64 lower-case hexadecimal characters: the one accepted digest form.
bool is_digest(std::string_view text);

}  // namespace vexa::social
