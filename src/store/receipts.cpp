/*
 * Provides the idempotency and audit helpers that the mutation handlers share. replay looks up a
 * receipt stored under the input's idempotencyKey for the same workspace and operation: it returns
 * the saved answer when one exists, or nothing when there is no key or no receipt. receipt stores
 * the serialized input and answer under that key after a mutation, and handlers call it before
 * committing. history appends one audit row with a fresh id, and audit_summary builds the text
 * that records.save puts into it. Without an idempotencyKey, replay and receipt do nothing.
 */
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "store/domain.hpp"

namespace vexa::domain {

std::optional<std::string> idempotency_key(const json& input) { return text_member(input, "idempotencyKey"); }

std::expected<std::optional<json>, std::string> replay(Db& db, const std::string& workspace_id,
                                                       const std::string& operation, const json& input) {
  auto key = idempotency_key(input);
  if (!key) return std::optional<json>();
  // The 1 to 200 rule counts bytes of the key, not characters.
  if (key->empty() || key->size() > 200) return fail("idempotencyKey must be 1-200 characters");
  auto stmt = db.prepare(
      "SELECT request_json,result_json FROM mutation_receipts WHERE workspace_id=?1 AND operation=?2 AND "
      "idempotency_key=?3");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, operation, *key);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<json>();
  // Reusing a key is valid only when the serialized input text matches exactly what receipt
  // stored. For example, the same key sent with a changed title fails instead of replaying.
  if (stmt->text(0) != json_text(input)) return fail("idempotency key reused with different input");
  // A stored answer may wrap its input and so nest deeper than a request
  // line may; it is read without the message nesting limit.
  try {
    // This parse can throw, so errors are caught and returned as a failure.
    return std::optional<json>(json::parse(stmt->text(1)));
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Status receipt(Db& db, const std::string& workspace_id, const std::string& operation, const json& input,
               const json& answer) {
  auto key = idempotency_key(input);
  if (!key) return {};
  auto stmt = db.prepare("INSERT INTO mutation_receipts VALUES(?1,?2,?3,?4,?5)");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, operation, *key, json_text(input), json_text(answer));
  return stmt->run();
}

Status history(Db& db, const std::string& workspace_id, const std::string& operation,
               const std::optional<std::string>& entity, const std::optional<std::string>& record_id,
               const std::string& summary) {
  auto stmt =
      db.prepare("INSERT INTO history(id,workspace_id,operation,entity,record_id,summary) VALUES(?1,?2,?3,?4,?5,?6)");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(uuid_v4(), workspace_id, operation, entity, record_id, summary);
  return stmt->run();
}

std::string audit_summary(const std::string& entity, const std::string& record_id, const std::string& title,
                          const json& fields) {
  // For example, a gig might give "Saved gigs g1: Club night; Status booked; Fee 45000 cents". Fee
  // and Amount are printed whatever their JSON type, other names only when they are strings cut to
  // 80 characters, and any other value is skipped.
  std::string out = "Saved " + entity + " " + record_id + ": " + scalar_prefix(title, 120);
  static const std::array<std::string_view, 8> names = {"Status", "Date",      "Due Date",  "Fee",
                                                        "Amount", "Direction", "Rate Type", "Role"};
  for (auto name : names) {
    const json* v = member(fields, name);
    if (!v) continue;
    std::string text;
    if (name == "Fee" || name == "Amount") text = json_text(*v) + " cents";
    else if (v->is_string()) text = scalar_prefix(v->get<std::string>(), 80);
    if (!text.empty()) out += "; " + std::string(name) + " " + text;
  }
  return out;
}

}  // namespace vexa::domain
