#include "memory/review.hpp"

#include "core/uuid.hpp"
#include "memory/store.hpp"

namespace vexa::memory {

namespace {

constexpr const char* kReviewPlace = "Platform / Memory";
constexpr int64_t kPendingCap = 50;

template <typename... Args>
Status write(Db& db, const char* sql, Args&&... args) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(std::forward<Args>(args)...);
  return stmt->run();
}

// A stored result text parsed, or null when it is NULL or not JSON.
json stored_result(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = parse_json(*text);
  return parsed ? std::move(*parsed) : json(nullptr);
}

Result count_pending(Db& db, const std::string& workspace_id) {
  auto stmt =
      db.prepare("SELECT count(*) FROM memory_requests WHERE workspace_id=?1 AND state='pending_user_approval'");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return json(*row ? stmt->int64(0) : 0);
}

// The entry document written by an approval: only these members, never the
// request's own keys nor extra members of `entry` or its `source`.
json entry_document(const json& request, const std::string& action) {
  const json& entry = request.at("entry");
  const json& source = entry.at("source");
  return json{{"kind", entry.at("kind")},
              {"text", entry.at("text")},
              {"state", entry.at("state")},
              {"scope", "workspace"},
              {"source", {{"kind", source.at("kind")}, {"reference", source.at("reference")}}},
              {"supersedes", action == "supersede" ? request.at("id") : json(nullptr)}};
}

int64_t expected_revision(const json& request) {
  const json* expected = member(request, "expectedRevision");
  return expected ? expected->get<int64_t>() : 0;
}

// Applies an approved, freshly revalidated request; answers the result.
Result apply(Db& db, const std::string& workspace_id, const std::string& request_id, const json& request) {
  const std::string action = request.at("action").get<std::string>();
  auto stamp = now(db);
  if (!stamp) return fail(stamp.error());
  auto target = text_member(request, "id");
  std::string memory_id;
  int64_t revision = 1;
  if (action == "forget") {
    memory_id = *target;
    revision = expected_revision(request) + 1;
    if (auto done = write(db,
                         "UPDATE workspace_memory SET entry_json='{}',status='forgotten',revision=?3,updated_at=?4 "
                         "WHERE workspace_id=?1 AND id=?2",
                         workspace_id, memory_id, revision, *stamp);
        !done)
      return fail(done.error());
    // Whatever else was pending for the forgotten entry can never apply now.
    // A pending document that is not JSON names no entry: it is passed over
    // rather than failing the forget.
    if (auto done = write(db,
                         "UPDATE memory_requests SET request_json='{}',state='invalidated',result_json='{}' WHERE "
                         "workspace_id=?1 AND CASE WHEN json_valid(request_json) THEN "
                         "json_extract(request_json,'$.id') END=?2 AND request_id<>?3 AND "
                         "state='pending_user_approval'",
                         workspace_id, memory_id, request_id);
        !done)
      return fail(done.error());
  } else {
    if (action == "save" && target) {
      memory_id = *target;
      revision = expected_revision(request) + 1;
    } else {
      memory_id = uuid_v4();
    }
    if (auto done = write(db,
                         "INSERT INTO workspace_memory(workspace_id,id,revision,entry_json,status,created_at,"
                         "updated_at) VALUES(?1,?2,?3,?4,'active',?5,?5) ON CONFLICT(workspace_id,id) DO UPDATE SET "
                         "revision=excluded.revision,entry_json=excluded.entry_json,updated_at=excluded.updated_at",
                         workspace_id, memory_id, revision, json_text(entry_document(request, action)), *stamp);
        !done)
      return fail(done.error());
    if (action == "supersede") {
      if (auto done = write(db,
                           "UPDATE workspace_memory SET entry_json='{}',status='superseded',revision=revision+1,"
                           "updated_at=?3 WHERE workspace_id=?1 AND id=?2",
                           workspace_id, *target, *stamp);
          !done)
        return fail(done.error());
    }
  }
  return json{{"action", action},
              {"memoryId", memory_id},
              {"requestId", request_id},
              {"revision", revision},
              {"state", "verified"}};
}

}  // namespace

Result stage(Db& db, const std::string& workspace_id, const json& input) {
  auto request_id = need(input, "requestId", 100);
  if (!request_id) return fail(request_id.error());
  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());
  auto stmt =
      db.prepare("SELECT request_hash,state,result_json FROM memory_requests WHERE workspace_id=?1 AND request_id=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, *request_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  const std::string hash = fingerprint(input);
  if (*row) {
    // A retry: the same id must carry the same input, and answers the
    // request's current state; the guard rolls back the read.
    if (stmt->text(0) != hash) return fail("Request id already used with a different payload");
    const std::string state = stmt->text(1);
    json answer{{"policy", kPolicy}, {"requestId", *request_id}, {"state", state}};
    if (state != "pending_user_approval") answer["receipt"] = stored_result(stmt->text_or_null(2));
    return answer;
  }
  stmt->reset();
  if (auto valid = validate(db, workspace_id, input); !valid) return fail(valid.error());
  auto pending = count_pending(db, workspace_id);
  if (!pending) return pending;
  if (pending->get<int64_t>() >= kPendingCap) return fail("Review pending memory requests first");

  // The user reviews this document. A `before` sent by the caller is never
  // shown as the entry's past: only the stored entry is.
  json document = input;
  document.erase("before");
  if (auto id = text_member(input, "id")) {
    auto before = get(db, workspace_id, *id);
    if (!before) return fail(before.error());
    document["before"] = std::move(*before);
  }
  if (auto done = write(db,
                       "INSERT INTO memory_requests(workspace_id,request_id,request_json,request_hash,state) "
                       "VALUES(?1,?2,?3,?4,'pending_user_approval')",
                       workspace_id, *request_id, json_text(document), hash);
      !done)
    return fail(done.error());
  if (auto done = tx->commit(); !done) return fail(done.error());
  return json{{"policy", kPolicy},
              {"requestId", *request_id},
              {"reviewIn", kReviewPlace},
              {"state", "pending_user_approval"}};
}

Result review(Db& db, const std::string& workspace_id, const json& input) {
  auto request_id = need(input, "requestId", 100);
  if (!request_id) return fail(request_id.error());
  auto decision = need(input, "decision", 10);
  if (!decision) return fail(decision.error());
  if (*decision != "approve" && *decision != "reject") return fail("Explicit review decision required");

  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());
  auto stmt =
      db.prepare("SELECT request_json,state,result_json FROM memory_requests WHERE workspace_id=?1 AND request_id=?2");
  if (!stmt) return fail("Memory request not found in this workspace");
  stmt->bind_all(workspace_id, *request_id);
  auto row = stmt->step();
  if (!row || !*row) return fail("Memory request not found in this workspace");
  if (stmt->text(1) != "pending_user_approval") {
    // Already decided: answer what was decided, whatever is asked now.
    auto stored = stmt->text_or_null(2);
    if (!stored) return fail("Missing memory receipt");
    return parse_json(*stored);
  }
  const std::string document = stmt->text(0);
  stmt->reset();

  // A rejection needs only the request's id and state, so even a damaged
  // document can always be turned down.
  json result{{"requestId", *request_id}, {"state", "rejected"}};
  if (*decision == "approve") {
    auto request = parse_json(document);
    if (!request) return fail(request.error());
    // The proposal is checked again against memory as it is now.
    if (auto valid = validate(db, workspace_id, *request); !valid) return fail(valid.error());
    auto applied = apply(db, workspace_id, *request_id, *request);
    if (!applied) return applied;
    result = std::move(*applied);
  }
  if (auto done = write(db,
                       "UPDATE memory_requests SET request_json='{}',state=?3,result_json=?4 WHERE workspace_id=?1 "
                       "AND request_id=?2",
                       workspace_id, *request_id, result.at("state").get<std::string>(), json_text(result));
      !done)
    return fail(done.error());
  if (auto done = tx->commit(); !done) return fail(done.error());
  return result;
}

}  // namespace vexa::memory
