#pragma once
// The combined agenda of gigs and schedule entries around a local day.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"
#include "core/tz.hpp"
#include "store/agenda_sources.hpp"

namespace vexa::agenda {

// How a page reads its rows. Quick checks stored texts without building
// them where it can and reads each row's mirror and cover for the whole
// workspace in one statement; Exact parses every text and asks the database
// row by row. Both answer the same, failures included: Exact is what Quick
// falls back to where it cannot vouch for its reading, and stays callable so
// tests can hold the two side by side.
enum class Path { Quick, Exact };

// The one reading behind every agenda page: listed entries from today on,
// and with last_day only those that start on or before it. Runs inside its
// own read transaction, so the connection must not be in one already.
Result range(Db& db, const std::string& workspace_id, const std::string& today, const std::string& time_zone,
             const std::optional<std::string>& record_kind, uint64_t offset, uint64_t limit,
             std::optional<tz::Day> last_day, Path path = Path::Quick);

Result list(Db& db, const std::string& workspace_id, const std::string& today, const std::string& time_zone,
            const std::optional<std::string>& record_kind, uint64_t offset, uint64_t limit);
// The upcoming events of the workspace overview.
Result overview(Db& db, const std::string& workspace_id, const std::string& today, const std::string& time_zone);
// The entries overlapping one Monday-to-Sunday week (the Today calendar).
Result week(Db& db, const std::string& workspace_id, const std::string& week_start, tz::Day week_end,
            const std::string& time_zone);

}  // namespace vexa::agenda
