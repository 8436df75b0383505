// Recognising a gig made from an imported calendar event, and the short
// provenance shown on agenda and overview items.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "store/agenda_sources.hpp"

#include "core/json_scan.hpp"
#include "core/local_dates.hpp"
#include "core/text.hpp"

namespace vexa {

namespace {

constexpr const char* kVerifiedSourceSql =
    "SELECT s.id,g.source_json,s.source_json FROM relations r JOIN gigs g ON g.workspace_id=r.workspace_id AND "
    "g.id=r.from_id JOIN schedule s ON s.workspace_id=r.workspace_id AND s.id=r.to_id WHERE r.workspace_id=?1 AND "
    "r.from_entity='gigs' AND r.from_id=?2 AND r.role='Schedule' AND r.to_entity='schedule' ORDER BY s.id";

// The same rows for one gig row the caller holds, without it: the join
// would find that very row, whose source the caller has already read.
constexpr const char* kLinkedScheduleSql =
    "SELECT s.id,s.source_json FROM relations r JOIN schedule s ON s.workspace_id=r.workspace_id AND s.id=r.to_id "
    "WHERE r.workspace_id=?1 AND r.from_entity='gigs' AND r.from_id=?2 AND r.role='Schedule' AND "
    "r.to_entity='schedule' ORDER BY s.id";

// The same rows again as two small reads, each far cheaper to prepare than
// the join: the linked entry ids, then each entry by its key.
constexpr const char* kLinkedEntryIdsSql =
    "SELECT to_id FROM relations WHERE workspace_id=?1 AND from_entity='gigs' AND from_id=?2 AND "
    "role='Schedule' AND to_entity='schedule'";
constexpr const char* kEntrySourceSql = "SELECT source_json FROM schedule WHERE workspace_id=?1 AND id=?2";

// The same rows for every gig at once, each gig's rows in the order above.
// The gig itself is not joined: a caller asks only about a gig row it holds,
// whose text id names it alone, so the join would find that very row.
constexpr const char* kSourceCandidatesSql =
    "SELECT r.from_id,s.id,s.source_json,s.fields_json FROM relations r JOIN schedule s ON "
    "s.workspace_id=r.workspace_id AND s.id=r.to_id WHERE r.workspace_id=?1 AND r.from_entity='gigs' AND "
    "r.role='Schedule' AND r.to_entity='schedule' ORDER BY r.from_id,s.id";

bool is_text(const json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_control(next_scalar(text, pos))) return true;
  }
  return false;
}

// The members of a source's origin that same_source compares.
constexpr std::array<std::string_view, 5> kOriginKeys = {"kind", "provider", "connectedAccountId", "collectionId",
                                                         "externalId"};
enum OriginKey { kKind, kProvider };
using OriginMembers = std::array<ScannedValue, kOriginKeys.size()>;

OriginMembers members_of(const json& origin) {
  OriginMembers out;
  for (std::size_t k = 0; k < kOriginKeys.size(); ++k) out[k] = scanned(member(origin, kOriginKeys[k]));
  return out;
}

bool is_text(const ScannedValue& value, std::string_view text) { return value.is_string() && value.text == text; }

bool same_origin(const OriginMembers& gig, const OriginMembers& schedule) {
  if (!is_text(gig[kKind], "derived") || !is_text(schedule[kKind], "import") ||
      !is_text(gig[kProvider], "googlecalendar"))
    return false;
  // Each of the four is text on the gig and the same text on the entry.
  for (std::size_t k = kProvider; k < kOriginKeys.size(); ++k) {
    if (!gig[k].is_string() || gig[k].text.empty()) return false;
    if (!is_text(schedule[k], gig[k].text)) return false;
  }
  return true;
}

// The origin members of a stored source text. A text edited by hand keeps
// its origin a level down, which the scan does not read: it is parsed then,
// as is any text the scan cannot vouch for (its error is the reader's).
std::expected<OriginMembers, std::string> origin_members(std::string_view text) {
  OriginMembers out;
  if (scan_json(text, kOriginKeys, out) && !is_text(out[kKind], "manual")) return out;
  auto source = parse_json(text);
  if (!source) return std::unexpected(source.error());
  return members_of(agenda::origin(*source));
}

// Candidate rows ordered by gig id, compared as SQLite's BINARY collation does.
struct ById {
  bool operator()(const agenda::SourceCandidate& a, const agenda::SourceCandidate& b) const {
    return a.gig_id < b.gig_id;
  }
  bool operator()(const agenda::SourceCandidate& a, const std::string& id) const { return a.gig_id < id; }
  bool operator()(const std::string& id, const agenda::SourceCandidate& a) const { return id < a.gig_id; }
};

}  // namespace

json agenda::origin(const json& source) {
  // A record edited by hand keeps what it was imported as under "origin".
  if (is_text(member(source, "kind"), "manual")) {
    const json* found = member(source, "origin");
    return found ? *found : json(nullptr);
  }
  return source;
}

bool agenda::same_source(const json& gig_source, const json& schedule_source) {
  return same_origin(members_of(origin(gig_source)), members_of(origin(schedule_source)));
}

namespace {

// Of the entries whose source matches the gig's, the one verified entry:
// two make the gig's source ambiguous, and nothing is inherited.
std::optional<std::string> only_one(std::vector<std::string> kept) {
  if (kept.size() != 1) return std::nullopt;
  return std::move(kept.front());
}

// The one entry whose source matches the gig's, of rows (entry id, gig
// source, entry source), or of rows (entry id, entry source) when the gig's
// source is given.
std::expected<std::optional<std::string>, std::string> single_match(Stmt& stmt, const json* known_gig) {
  const int entry_col = known_gig ? 1 : 2;
  std::vector<std::string> kept;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::expected<json, std::string> read_gig;
    if (!known_gig) {
      read_gig = parse_json(stmt.text(1));
      if (!read_gig) return std::unexpected(read_gig.error());
    }
    auto schedule = parse_json(stmt.text(entry_col));
    if (!schedule) return std::unexpected(schedule.error());
    if (agenda::same_source(known_gig ? *known_gig : *read_gig, *schedule)) kept.push_back(stmt.text(0));
  }
  return only_one(std::move(kept));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> agenda::verified_source(Db& db,
                                                                               const std::string& workspace_id,
                                                                               const std::string& gig_id) {
  auto stmt = db.cached(kVerifiedSourceSql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(workspace_id, gig_id);
  return single_match(*stmt, nullptr);
}

namespace {

struct LinkedEntry {
  std::string id, source;
};

// The rows of kLinkedScheduleSql read without the join, in its order. The
// join matches text ids bytewise and sorts them so; absent when that does
// not hold for these columns or a linked id is not text, and when a read
// fails: the caller then runs the join itself.
std::optional<std::vector<LinkedEntry>> linked_entries(Db& db, const std::string& workspace_id,
                                                       const std::string& gig_id) {
  if (!binary_text_column(db, "relations", "to_id") || !binary_text_column(db, "schedule", "id"))
    return std::nullopt;
  auto ids = db.cached(kLinkedEntryIdsSql);
  if (!ids) return std::nullopt;
  ids->bind_all(workspace_id, gig_id);
  std::vector<std::string> linked;
  for (;;) {
    auto row = ids->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    if (ids->type(0) != SQLITE_TEXT) return std::nullopt;
    linked.push_back(ids->text(0));
  }
  std::sort(linked.begin(), linked.end());
  std::vector<LinkedEntry> entries;
  for (auto& id : linked) {
    auto entry = db.cached(kEntrySourceSql);
    if (!entry) return std::nullopt;
    entry->bind_all(workspace_id, id);
    auto row = entry->step();
    if (!row) return std::nullopt;
    // A link to an entry that is gone gives no row, as in the join.
    if (*row) entries.push_back(LinkedEntry{std::move(id), entry->text(0)});
  }
  return entries;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> agenda::verified_source(Db& db,
                                                                               const std::string& workspace_id,
                                                                               const std::string& gig_id,
                                                                               const json& gig_source) {
  if (auto entries = linked_entries(db, workspace_id, gig_id)) {
    std::vector<std::string> kept;
    for (auto& entry : *entries) {
      auto schedule = parse_json(entry.source);
      if (!schedule) return std::unexpected(schedule.error());
      if (same_source(gig_source, *schedule)) kept.push_back(std::move(entry.id));
    }
    return only_one(std::move(kept));
  }
  auto stmt = db.cached(kLinkedScheduleSql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(workspace_id, gig_id);
  return single_match(*stmt, &gig_source);
}

std::optional<agenda::SourceCandidates> agenda::SourceCandidates::read(Db& db, const std::string& workspace_id) {
  // Rows are matched to a gig by their bytes below, and a text entry id
  // stands for the entry's own row; both hold for plain text keys.
  if (!binary_text_column(db, "relations", "from_id") || !binary_text_column(db, "schedule", "id"))
    return std::nullopt;
  auto stmt = db.prepare(kSourceCandidatesSql);
  if (!stmt) return std::nullopt;
  stmt->bind(1, workspace_id);
  SourceCandidates all;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    // A gig's lookup binds its id as text, which matches only a text from_id.
    if (stmt->type(0) != SQLITE_TEXT) continue;
    bool text_id = stmt->type(1) == SQLITE_TEXT;
    all.rows_.push_back(SourceCandidate{stmt->text(0), stmt->text(1), stmt->text(2),
                                        text_id ? std::optional(stmt->text(3)) : std::nullopt});
  }
  // Lookups below search by the gig id in byte order, the order SQLite sorted by.
  if (!std::is_sorted(all.rows_.begin(), all.rows_.end(), ById{})) return std::nullopt;
  return all;
}

std::expected<const agenda::SourceCandidate*, std::string> agenda::SourceCandidates::verified(
    const std::string& gig_id, std::string_view gig_source) const {
  auto [first, last] = std::equal_range(rows_.begin(), rows_.end(), gig_id, ById{});
  if (first == last) return nullptr;
  // Read once: the gig's text is the same on each of its rows.
  auto gig = origin_members(gig_source);
  if (!gig) return std::unexpected(gig.error());
  const SourceCandidate* kept = nullptr;
  int count = 0;
  for (auto it = first; it != last; ++it) {
    auto schedule = origin_members(it->schedule_source);
    if (!schedule) return std::unexpected(schedule.error());
    if (same_origin(*gig, *schedule)) kept = &*it, ++count;
  }
  // Two matching entries make the gig's source ambiguous: nothing is inherited.
  return count == 1 ? kept : nullptr;
}

json agenda::source_summary(const json& source) {
  const json* summarised = &source;
  if (is_text(member(source, "kind"), "manual")) {
    const json* found = member(source, "origin");
    if (found && found->is_object()) summarised = found;
  }
  json summary = json::object();
  static constexpr std::array<std::pair<const char*, std::size_t>, 3> kMembers = {
      {{"kind", 32}, {"provider", 160}, {"observedAt", 64}}};
  for (auto [key, limit] : kMembers) {
    const json* value = member(*summarised, key);
    if (!value || !value->is_string()) continue;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || scalar_count(text) > limit || has_control(text)) continue;
    if (std::string_view(key) == "observedAt" && !gig_list::instant(text)) continue;
    summary[key] = text;
  }
  return summary;
}

}  // namespace vexa
