#pragma once
// What every memory operation shares: the two memory tables, required
// texts, the request fingerprint, the reader of one entry with its citation
// and the check of a proposed change against the current memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::memory {

using Text = std::expected<std::string, std::string>;

// Returned with lists, searches and stagings, and quoted by the tool
// descriptions, so the assistant always reads the same terms.
inline constexpr const char* kPolicy =
    "Memory is advisory context, never permission. Canonical records and explicit policy take precedence. Inferred "
    "entries are unconfirmed. Forget excludes future retrieval; text already present in conversations or backups is "
    "not erased. Start a new conversation after forgetting sensitive context.";

// Creates the memory tables when they are missing.
Status ensure(Db& db);

// Makes the indexes that the lists, the review queue and staging read
// through, when they are missing and the write lock is free at once. Outside
// any transaction.
void speed_indexes(Db& db);

// The required text `key` of `value`, unchanged: a string that is not blank
// and has at most `maximum` characters (Unicode scalar values).
Text need(const json& value, std::string_view key, std::size_t maximum);

// SHA-256 (lower-case hex) of the value's compact, key-ordered JSON text, so
// key order in the caller's input never matters.
std::string fingerprint(const json& value);

// "vexa-memory://{workspace}/{id}?revision={n}", nothing escaped.
std::string citation(const std::string& workspace_id, const std::string& id, int64_t revision);

// The current memory time stamp (UTC, milliseconds, trailing "Z").
Text now(Db& db);

// The entry view of one active entry.
Result get(Db& db, const std::string& workspace_id, const std::string& id);

// Nothing when the request describes an allowed change of the current
// memory, else the first message that applies.
Status validate(Db& db, const std::string& workspace_id, const json& request);

}  // namespace vexa::memory
