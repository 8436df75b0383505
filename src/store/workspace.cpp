/*
 * Creates, reads and describes workspaces. workspace_create runs inside one immediate transaction:
 * it returns the earliest existing workspace if there is one, and otherwise inserts a new one with
 * a fresh uuid and a history row. workspace_get reads a workspace by id, or the earliest one when
 * no id is given. schema_describe reports an entity's catalog fields and turns its relation map
 * into a list.
 */
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "store/domain.hpp"

namespace vexa::domain {

namespace {
json workspace_value(Stmt& row) {
  return json{{"id", row.text(0)}, {"name", row.text(1)}, {"createdAt", row.text(2)}};
}
}  // namespace

Result workspace_create(Db& db, const json& input) {
  auto name = need(input, "name");
  if (!name) return fail(name.error());
  std::string trimmed = trim(*name);
  // The limit applies after trimming and counts bytes, so "  abc  " is stored as "abc".
  if (trimmed.size() > 200) return fail("name too long");
  // Read, insert and history row in one immediate transaction, so two
  // processes on an empty database cannot both create a local workspace.
  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());
  auto stmt = db.prepare("SELECT id,name FROM workspaces ORDER BY created_at,rowid LIMIT 1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // Once any workspace exists, it is returned with existing true and the requested name is
  // ignored.
  if (*row) return json{{"existing", true}, {"id", stmt->text(0)}, {"name", stmt->text(1)}};
  std::string id = uuid_v4();
  auto insert = db.prepare("INSERT INTO workspaces(id,name) VALUES(?1,?2)");
  if (!insert) return fail(insert.error());
  if (auto ok = insert->bind_all(id, trimmed).run(); !ok) return fail(ok.error());
  if (auto ok = history(db, id, "workspace.create", std::nullopt, std::nullopt, "Workspace created"); !ok)
    return fail(ok.error());
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return json{{"existing", false}, {"id", id}, {"name", trimmed}};
}

Result workspace_get(Db& db, const json& input) {
  auto id = text_member(input, "workspaceId");
  // Without workspaceId the oldest workspace is chosen, ties broken by rowid, the same pick
  // workspace_create makes.
  auto stmt = id ? db.prepare("SELECT id,name,created_at FROM workspaces WHERE id=?1")
                 : db.prepare("SELECT id,name,created_at FROM workspaces ORDER BY created_at,rowid LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (id) stmt->bind(1, *id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // An unknown id answers null, not a failure.
  if (!*row) return json(nullptr);
  return workspace_value(*stmt);
}

Result schema_describe(const json& input) {
  auto entity = table(input, "entity");
  if (!entity) return fail(entity.error());
  const json& entry = catalog_ref().at(*entity);
  const json* relation_fields = member(entry, "relationFields");
  if (!relation_fields || !relation_fields->is_object()) return fail("relation catalog unavailable");
  json list = json::array();
  // Each key/value of the relation object becomes {"name": key, "targetEntity": value}, in the
  // object's iteration order.
  for (auto it = relation_fields->begin(); it != relation_fields->end(); ++it)
    list.push_back(json{{"name", it.key()}, {"targetEntity", it.value()}});
  return json{{"entity", *entity}, {"fields", entry.at("fields")}, {"relationFields", std::move(list)}};
}

}  // namespace vexa::domain
