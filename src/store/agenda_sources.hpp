#pragma once
// The agenda-source rules: where a gig or schedule entry came from, and the
// one schedule entry a gig mirrors. The agenda and the record covers share them.
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::agenda {

json origin(const json& source);
bool same_source(const json& gig_source, const json& schedule_source);
// The schedule entry a gig mirrors, when exactly one matches.
std::expected<std::optional<std::string>, std::string> verified_source(Db& db, const std::string& workspace_id,
                                                                       const std::string& gig_id);
// The same for a gig row the caller holds, given its parsed source.
std::expected<std::optional<std::string>, std::string> verified_source(Db& db, const std::string& workspace_id,
                                                                       const std::string& gig_id,
                                                                       const json& gig_source);
json source_summary(const json& source);

// One row behind verified_source: a schedule entry linked from a gig.
struct SourceCandidate {
  std::string gig_id;
  std::string schedule_id;
  std::string schedule_source;
  // The entry's own fields, when its id is text and so names it alone.
  std::optional<std::string> schedule_fields;
};

// The rows behind verified_source for every gig of a workspace, read in one
// statement for a caller that asks about many gigs in one snapshot. Absent
// when that statement fails or its rows are not in the expected order: the
// caller then asks gig by gig.
class SourceCandidates {
 public:
  static std::optional<SourceCandidates> read(Db& db, const std::string& workspace_id);
  // What verified_source answers in the same snapshot for a gig of the
  // workspace whose id is stored as text, given that row's own source text,
  // with the row of the verified entry (nullptr when there is none).
  std::expected<const SourceCandidate*, std::string> verified(const std::string& gig_id,
                                                              std::string_view gig_source) const;

 private:
  std::vector<SourceCandidate> rows_;  // by gig id, then schedule id
};

}  // namespace vexa::agenda
