#include "fixtures.hpp"

#include <stdexcept>

#include "dispatch/dispatch.hpp"
#include "store/domain.hpp"

namespace vexa::testing {

namespace {

template <typename... Args>
void run(Db& db, const std::string& sql, Args&&... args) {
  auto stmt = db.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error());
  stmt->bind_all(std::forward<Args>(args)...);
  if (auto done = stmt->run(); !done) throw std::runtime_error(done.error());
}

}  // namespace

std::string make_workspace(const std::string& data_dir, const std::string& name) {
  auto made = domain::dispatch(data_dir, "workspace.create", json{{"name", name}});
  if (!made) throw std::runtime_error(made.error());
  return made->at("id").get<std::string>();
}

void insert_record(Db& db, const std::string& workspace_id, const std::string& entity, const std::string& id,
                   const std::string& title, const json& fields, const json& source) {
  if (!domain::is_entity(entity)) throw std::runtime_error("unknown entity: " + entity);
  run(db, "INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)", workspace_id, entity, id);
  run(db, "INSERT INTO " + entity + "(id,workspace_id,title,fields_json,source_json) VALUES(?1,?2,?3,?4,?5)", id,
      workspace_id, title, json_text(fields), json_text(source));
}

void insert_relation(Db& db, const std::string& workspace_id, const std::string& from_entity,
                     const std::string& from_id, const std::string& role, const std::string& to_entity,
                     const std::string& to_id) {
  run(db,
      "INSERT INTO relations(workspace_id,from_entity,from_id,role,to_entity,to_id) VALUES(?1,?2,?3,?4,?5,?6)",
      workspace_id, from_entity, from_id, role, to_entity, to_id);
}

}  // namespace vexa::testing
