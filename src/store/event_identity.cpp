// What kind of event a gig or schedule entry is, and where it came from, in
// one small bounded object.
#include "store/event_identity.hpp"

#include "core/text.hpp"
#include "store/agenda_sources.hpp"

namespace vexa {

namespace {

constexpr std::size_t kRawTypeLimit = 160;
constexpr std::size_t kSourceRefLimit = 512;

bool long_text(const json* value, std::size_t limit) {
  return value && value->is_string() && scalar_count(value->get_ref<const std::string&>()) > limit;
}

json copied(const json& object, const char* key) {
  const json* value = member(object, key);
  return value ? *value : json(nullptr);
}

}  // namespace

// Reads "Work kind" only when it is text; a missing or non-text value reaches kind_of as nullopt
// and gives "unclassified" for gigs.
std::string event_identity::kind(const std::string& entity, const json& fields) {
  auto work_kind = text_member(fields, "Work kind");
  return kind_of(entity, work_kind ? std::optional<std::string_view>(*work_kind) : std::nullopt);
}

// Matches are exact: a gig whose work kind is "performance" in lower case is "unclassified". A
// schedule entry is "calendar_event" whatever its work kind.
std::string event_identity::kind_of(std::string_view entity, const std::optional<std::string_view>& work_kind) {
  if (entity == "schedule") return "calendar_event";
  if (work_kind == "Performance") return "performance";
  if (work_kind == "Crew / work") return "crew_work";
  if (work_kind == "Other") return "other";
  return "unclassified";
}

json event_identity::project(const std::string& entity, const json& fields, const json& source) {
  if (entity != "gigs" && entity != "schedule") return nullptr;
  json origin = agenda::origin(source);
  bool ref_truncated = false;
  // Any of the four members longer than 512 sets the flag, even when provider is absent, so
  // sourceRef can be null while sourceRefTruncated is true.
  for (const char* key : {"provider", "kind", "collectionId", "externalId"})
    if (long_text(member(origin, key), kSourceRefLimit)) ref_truncated = true;
  json source_ref = nullptr;
  // An over-long reference is left out whole, never shown cut.
  if (text_member(origin, "provider") && !ref_truncated)
    source_ref = json{{"collectionId", copied(origin, "collectionId")},
                      {"externalId", copied(origin, "externalId")},
                      {"kind", copied(origin, "kind")},
                      {"provider", copied(origin, "provider")}};
  // Type is kept as its first 160 scalars. A 200-scalar Type gives those 160 and rawTypeTruncated
  // true; a non-text Type leaves rawType null.
  json raw_type = nullptr;
  bool raw_type_truncated = false;
  if (auto type = text_member(fields, "Type")) {
    raw_type = scalar_prefix(*type, kRawTypeLimit);
    raw_type_truncated = scalar_count(*type) > kRawTypeLimit;
  }
  // A gig with any text "Work kind" is "explicit_work_kind", even one kind_of does not recognise,
  // which gives recordKind "unclassified".
  std::string basis = entity == "schedule"            ? "calendar_entity"
                      : text_member(fields, "Work kind") ? "explicit_work_kind"
                                                         : "unset";
  return json{{"classificationBasis", basis},
              {"rawType", raw_type},
              {"rawTypeTruncated", raw_type_truncated},
              {"recordKind", kind(entity, fields)},
              {"sourceRef", source_ref},
              {"sourceRefTruncated", ref_truncated}};
}

}  // namespace vexa
