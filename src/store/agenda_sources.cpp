// Recognising a gig made from an imported calendar event, and the short
// provenance shown on agenda and overview items.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "store/agenda_sources.hpp"

#include "core/local_dates.hpp"
#include "core/text.hpp"

namespace vexa {

namespace {

constexpr const char* kVerifiedSourceSql =
    "SELECT s.id,g.source_json,s.source_json FROM relations r JOIN gigs g ON g.workspace_id=r.workspace_id AND "
    "g.id=r.from_id JOIN schedule s ON s.workspace_id=r.workspace_id AND s.id=r.to_id WHERE r.workspace_id=?1 AND "
    "r.from_entity='gigs' AND r.from_id=?2 AND r.role='Schedule' AND r.to_entity='schedule' ORDER BY s.id";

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

// Whether a candidate entry's source text names the gig's event; a text
// that does not parse fails the gig's lookup.
std::expected<bool, std::string> matches(const json& gig_source, const std::string& schedule_source) {
  auto schedule = parse_json(schedule_source);
  if (!schedule) return std::unexpected(schedule.error());
  return agenda::same_source(gig_source, *schedule);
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
  json gig = origin(gig_source), schedule = origin(schedule_source);
  if (!is_text(member(gig, "kind"), "derived") || !is_text(member(schedule, "kind"), "import") ||
      !is_text(member(gig, "provider"), "googlecalendar"))
    return false;
  for (const char* key : {"provider", "connectedAccountId", "collectionId", "externalId"}) {
    const json* mine = member(gig, key);
    const json* theirs = member(schedule, key);
    if (!mine || !mine->is_string() || mine->get_ref<const std::string&>().empty()) return false;
    if (!theirs || !json_equal(*mine, *theirs)) return false;
  }
  return true;
}

std::expected<std::optional<std::string>, std::string> agenda::verified_source(Db& db,
                                                                               const std::string& workspace_id,
                                                                               const std::string& gig_id) {
  auto stmt = db.cached(kVerifiedSourceSql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(workspace_id, gig_id);
  std::vector<std::string> kept;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto gig = parse_json(stmt->text(1));
    if (!gig) return std::unexpected(gig.error());
    auto same = matches(*gig, stmt->text(2));
    if (!same) return std::unexpected(same.error());
    if (*same) kept.push_back(stmt->text(0));
  }
  // Two matching entries make the gig's source ambiguous: nothing is inherited.
  if (kept.size() != 1) return std::optional<std::string>();
  return std::optional<std::string>(std::move(kept.front()));
}

std::optional<agenda::SourceCandidates> agenda::SourceCandidates::read(Db& db, const std::string& workspace_id) {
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
  auto gig = parse_json(gig_source);
  if (!gig) return std::unexpected(gig.error());
  const SourceCandidate* kept = nullptr;
  int count = 0;
  for (auto it = first; it != last; ++it) {
    auto same = matches(*gig, it->schedule_source);
    if (!same) return std::unexpected(same.error());
    if (*same) kept = &*it, ++count;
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
