// Recognising a gig made from an imported calendar event, and the short
// provenance shown on agenda and overview items.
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

bool is_text(const json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_control(next_scalar(text, pos))) return true;
  }
  return false;
}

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
  auto stmt = db.prepare(kVerifiedSourceSql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(workspace_id, gig_id);
  std::vector<std::string> kept;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto gig = parse_json(stmt->text(1));
    if (!gig) return std::unexpected(gig.error());
    auto schedule = parse_json(stmt->text(2));
    if (!schedule) return std::unexpected(schedule.error());
    if (same_source(*gig, *schedule)) kept.push_back(stmt->text(0));
  }
  // Two matching entries make the gig's source ambiguous: nothing is inherited.
  if (kept.size() != 1) return std::optional<std::string>();
  return std::optional<std::string>(std::move(kept.front()));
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
