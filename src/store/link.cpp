// relations.link: links two records through a relation property of the
// first record's entity, once per pair and role, with history per call.
#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "store/domain.hpp"

namespace vexa::domain {

namespace {

// The view's title cut for the history line; empty when it is not text.
std::string short_title(const json& view) {
  auto title = text_member(view, "title");
  return title ? scalar_prefix(*title, 120) : std::string();
}

}  // namespace

Result relations_link(Db& db, const json& input) {
  auto ws = need(input, "workspaceId");
  if (!ws) return fail(ws.error());
  auto from_entity = table(input, "fromEntity");
  if (!from_entity) return fail(from_entity.error());
  auto to_entity = table(input, "toEntity");
  if (!to_entity) return fail(to_entity.error());
  auto from_id = need(input, "fromId");
  if (!from_id) return fail(from_id.error());
  auto to_id = need(input, "toId");
  if (!to_id) return fail(to_id.error());
  // A record can never link to itself. The same id under two different entities is still allowed.
  if (*from_entity == *to_entity && *from_id == *to_id) return fail("self link is invalid");

  // relationFields maps each relation property of fromEntity to its target entity. The candidate
  // roles are the property names whose target equals toEntity.
  const json* relation_fields = member(catalog_ref().at(*from_entity), "relationFields");
  if (!relation_fields || !relation_fields->is_object()) return fail("relation catalog unavailable");
  std::vector<std::string> roles;  // std::map order: ascending bytes
  for (auto it = relation_fields->begin(); it != relation_fields->end(); ++it)
    if (it->is_string() && it->get<std::string>() == *to_entity) roles.push_back(it.key());
  if (roles.empty()) return fail(*from_entity + " cannot link to " + *to_entity);

  // An explicit role must be one of the candidates. A lone candidate is used implicitly. Several
  // candidates without a role fail with the list, for example "role required; choose Band or
  // Venue".
  std::string role;
  if (auto asked = text_member(input, "role")) {
    if (std::find(roles.begin(), roles.end(), *asked) == roles.end())
      return fail("role is not a valid relation property");
    role = *asked;
  } else if (roles.size() == 1) {
    role = roles.front();
  } else {
    std::string choices;
    for (const auto& r : roles) choices += (choices.empty() ? "" : " or ") + r;
    return fail("role required; choose " + choices);
  }

  // Checks that need only the input run first. Then the workspace and both records must exist
  // before the replay lookup or any write.
  if (auto ok = workspace(db, *ws); !ok) return fail(ok.error());
  auto from = get(db, *ws, *from_entity, *from_id);
  if (!from) return fail(from.error());
  auto to = get(db, *ws, *to_entity, *to_id);
  if (!to) return fail(to.error());

  // An idempotent retry returns the stored answer before a transaction is opened, so nothing is
  // written twice.
  auto replayed = replay(db, *ws, "relations.link", input);
  if (!replayed) return fail(replayed.error());
  if (*replayed) return std::move(**replayed);

  auto tx = Tx::begin(db, Tx::Kind::Deferred);
  if (!tx) return fail(tx.error());
  // Relinking an existing pair and role is not an error. The same answer, a new history row and a
  // receipt are still produced.
  auto insert = db.prepare("INSERT OR IGNORE INTO relations VALUES(?1,?2,?3,?4,?5,?6)");
  if (!insert) return fail(insert.error());
  insert->bind_all(*ws, *from_entity, *from_id, role, *to_entity, *to_id);
  if (auto ok = insert->run(); !ok) return fail(ok.error());

  json answer = {{"workspaceId", *ws}, {"fromEntity", *from_entity}, {"fromId", *from_id}, {"role", role},
                 {"toEntity", *to_entity}, {"toId", *to_id},           {"linked", true}};
  // The history text names both ends and their titles, for example "Linked gigs g1 Club night via
  // Venue to contacts c9 Hall". A title is empty when it is not text.
  std::string summary = "Linked " + *from_entity + " " + *from_id + " " + short_title(*from) + " via " + role +
                        " to " + *to_entity + " " + *to_id + " " + short_title(*to);
  if (auto ok = history(db, *ws, "relations.link", *from_entity, *from_id, summary); !ok) return fail(ok.error());
  // The relation row, the history row and the receipt commit together. Any failure before the
  // commit returns early and leaves none of them.
  if (auto ok = receipt(db, *ws, "relations.link", input, answer); !ok) return fail(ok.error());
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return answer;
}

}  // namespace vexa::domain
