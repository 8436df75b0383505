// The record view: records.get, its compact form and the save-receipt lookup.
#include <algorithm>

#include "core/text.hpp"
#include "store/covers.hpp"
#include "store/domain.hpp"
#include "store/event_identity.hpp"

namespace vexa::domain {

namespace {

// Title and field limits here and in bounded are counted with scalar_count, so they are lengths in
// Unicode scalars, not bytes.
constexpr std::size_t kTitleCut = 120;
// One budget shared by all string fields of a compact view; with a 512 cut per field, six fields
// use 3072 of it and a seventh gets at most 428.
constexpr std::size_t kFieldBudget = 3500;
constexpr std::size_t kFieldCut = 512;
constexpr std::size_t kCompactRelations = 10;
// Upper bound, in bytes of json_text, on an expectedInput given to a save-receipt lookup.
constexpr std::size_t kExpectedInputBytes = 65536;

// False when the key is absent or its value is not a string, so a number 5 never equals the text
// "5".
bool text_equals(const json& object, std::string_view key, const std::string& expected) {
  const json* v = member(object, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// D: whether an earlier records.save under this key was stored, never writing.
Result save_receipt(Db& db, const json& input, const std::string& workspace_id, const std::string& entity,
                    const std::string& id) {
  // The workspace is checked first, so an unknown workspace fails before any receipt arguments are
  // read.
  if (auto ok = workspace(db, workspace_id); !ok) return fail(ok.error());
  const json* lookup = member(input, "saveReceipt");
  static const json kNone = nullptr;
  // With no saveReceipt object, the lookups below are given a null value rather than a null
  // pointer.
  const json& receipt_args = lookup ? *lookup : kNone;
  auto key = need(receipt_args, "idempotencyKey");
  if (!key) return fail(key.error());
  const json* expected = member(receipt_args, "expectedInput");
  if (!expected || !expected->is_object()) return fail("expected save input required");
  // The expected input must name exactly this request's workspace, entity, id and idempotency key,
  // so a receipt cannot be read through another record's scope; oversized inputs fail here, before
  // replay runs.
  if (!text_equals(*expected, "workspaceId", workspace_id) || !text_equals(*expected, "entity", entity) ||
      !text_equals(*expected, "id", id) || !text_equals(*expected, "idempotencyKey", *key) ||
      json_text(*expected).size() > kExpectedInputBytes)
    return fail("save receipt scope mismatch");
  // replay is only read here; an empty answer means no save was stored under this input and
  // becomes receiptFound false, not an error.
  auto stored = replay(db, workspace_id, "records.save", *expected);
  if (!stored) return fail(stored.error());
  if (!*stored) return json{{"receiptFound", false}};
  return json{{"receiptFound", true}, {"record", std::move(**stored)}};
}

}  // namespace

// ------------------------------------------------------------ relation items

std::expected<std::vector<RelationRow>, std::string> relation_rows(Stmt& stmt, std::size_t limit) {
  // Steps at most `limit` rows and can leave the statement unfinished. Each of the five columns
  // becomes a JSON string when it is text and null otherwise, integers included.
  std::vector<RelationRow> rows;
  while (rows.size() < limit) {
    auto more = stmt.step();
    if (!more) return fail(more.error());
    if (!*more) break;
    RelationRow row;
    for (int col = 0; col < 5; ++col)
      row[col] = stmt.type(col) == SQLITE_TEXT ? json(stmt.text(col)) : json(nullptr);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result relation_item(Db& db, const std::string& workspace_id, const RelationRow& row, const KnownTitle* known) {
  json item = {{"fromEntity", row[0]}, {"fromId", row[1]}, {"role", row[2]}, {"toEntity", row[3]},
               {"toId", row[4]}};
  // The same checks and title lookup run for both ends: from uses columns 0 and 1, to uses columns
  // 3 and 4.
  for (auto [end, entity_col, id_col] : {std::tuple{"from", 0, 1}, std::tuple{"to", 3, 4}}) {
    const json& entity = row[entity_col];
    const json& id = row[id_col];
    // A non-text endpoint fails the whole item instead of being skipped.
    if (!entity.is_string()) return fail("invalid relation entity");
    if (!id.is_string()) return fail("invalid relation id");
    const auto& name = entity.get_ref<const std::string&>();
    // The table name reaches SQL only after matching the fixed entity list.
    if (!is_entity(name)) return fail("invalid relation entity");
    std::string title;
    // When the endpoint is the record being viewed, its title is taken from `known`, which saves
    // one query per link.
    if (known && name == known->entity && id.get_ref<const std::string&>() == known->id) {
      title = known->title;
    } else {
      auto stmt = db.cached("SELECT title FROM " + name + " WHERE workspace_id=?1 AND id=?2");
      if (!stmt) return fail(stmt.error());
      stmt->bind_all(workspace_id, id.get_ref<const std::string&>());
      auto found = stmt->step();
      if (!found) return fail(found.error());
      // A link whose endpoint row no longer exists makes the item, and so the whole view, fail.
      if (!*found) return fail("relation endpoint missing");
      title = stmt->text(0);
    }
    item[std::string(end) + "Title"] = scalar_prefix(title, kTitleCut);
    item[std::string(end) + "TitleTruncated"] = scalar_count(title) > kTitleCut;
  }
  return item;
}

// Only when preparing fails and idx_relations_to is missing is every " INDEXED BY
// idx_relations_to" cut out and the prepare retried. When the index exists, the first error is
// returned unchanged.
std::expected<Stmt, std::string> prepare_relations(Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (stmt || has_index(db, "idx_relations_to")) return stmt;
  std::string plain(sql);
  constexpr std::string_view kNamed = " INDEXED BY idx_relations_to";
  // The search resumes at the erase point, so back-to-back hints are all removed.
  for (auto at = plain.find(kNamed); at != std::string::npos; at = plain.find(kNamed, at)) plain.erase(at, kNamed.size());
  return db.prepare(plain);
}

std::expected<int64_t, std::string> relation_count(Db& db, const std::string& workspace_id,
                                                   const std::string& entity, const std::string& id) {
  auto stmt = prepare_relations(db, kRelationCount);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, entity, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A statement that yields no row counts as 0 links.
  return *row ? stmt->int64(0) : 0;
}

// ------------------------------------------------------------------- views

Result get(Db& db, const std::string& workspace_id, const std::string& entity, const std::string& id) {
  // Callers validate the entity; this guard keeps any other text out of SQL.
  if (!is_entity(entity)) return fail("unknown entity: " + entity);
  // entity is concatenated into SQL only because is_entity accepted it above; id is bound.
  auto record = db.prepare("SELECT title,fields_json,source_json,created_at,updated_at FROM " + entity +
                           " WHERE workspace_id=?1 AND id=?2");
  if (!record) return fail(record.error());
  record->bind_all(workspace_id, id);
  auto found = record->step();
  if (!found) return fail(found.error());
  if (!*found) return fail("record not found");
  std::string title = record->text(0), fields_text = record->text(1), source_text = record->text(2),
              created = record->text(3), updated = record->text(4);

  auto list = prepare_relations(db, kRelationList);
  if (!list) return fail(list.error());
  list->bind_all(workspace_id, entity, id);
  // At most kRelationCut links are turned into items. Whether more exist is decided below.
  auto rows = relation_rows(*list, kRelationCut);
  if (!rows) return fail(rows.error());
  json relations = json::array();
  // Lets links from the record to itself reuse the title already read.
  const KnownTitle self{entity, id, title};
  for (const auto& row : *rows) {
    auto item = relation_item(db, workspace_id, row, &self);
    if (!item) return item;
    relations.push_back(std::move(*item));
  }
  // Links are unique rows and the list above is every link at either end,
  // a link to itself once, so a list short of the cut is the whole count.
  auto count = rows->size() < static_cast<std::size_t>(kRelationCut)
                   ? std::expected<int64_t, std::string>(static_cast<int64_t>(rows->size()))
                   : relation_count(db, workspace_id, entity, id);
  if (!count) return fail(count.error());

  auto fields = parse_json(fields_text);
  if (!fields) return fail(fields.error());
  auto source = parse_json(source_text);
  if (!source) return fail(source.error());
  json identity = event_identity::project(entity, *fields, *source);
  auto cover = artwork::resolved_cover(db, workspace_id, entity, id, *source);
  // A failed cover lookup is passed on as the whole result, error included.
  if (!cover) return cover;
  auto cover_revision = artwork::revision(db, workspace_id, entity, id);
  if (!cover_revision) return fail(cover_revision.error());

  return json{{"id", id},
              {"workspaceId", workspace_id},
              {"entity", entity},
              {"title", title},
              {"fields", std::move(*fields)},
              {"source", std::move(*source)},
              {"createdAt", created},
              {"updatedAt", updated},
              {"relations", std::move(relations)},
              {"relationCount", *count},
              {"relationsTruncated", *count > kRelationCut},
              {"identity", std::move(identity)},
              {"cover", std::move(*cover)},
              {"coverRevision", *cover_revision}};
}

json bounded(json view, bool full) {
  // The full detail skips all trimming and has no truncatedFields member.
  if (full) return view;
  json truncated = json::array();
  if (auto it = view.find("fields"); it != view.end() && it->is_object()) {
    // One budget over all text fields, spent in key order, so the compact
    // view stays small however many long fields a record has.
    std::size_t budget = kFieldBudget;
    // Non-string fields are kept whole. Once the budget is spent, allow is 0, so each later
    // non-empty string field becomes empty and is listed as truncated.
    for (auto& [name, value] : it->items()) {
      if (!value.is_string()) continue;
      const auto& stored = value.get_ref<const std::string&>();
      std::size_t allow = std::min(budget, kFieldCut);
      std::string kept = scalar_prefix(stored, allow);
      std::size_t kept_length = scalar_count(kept);
      budget -= std::min(budget, kept_length);
      // Truncation is judged by bytes, so a field is listed only if its prefix is shorter than the
      // stored text.
      if (kept.size() < stored.size()) truncated.push_back(name);
      value = std::move(kept);
    }
  }
  if (auto it = view.find("source"); it != view.end()) {
    // The compact source keeps only these three keys, each present, with null where the source
    // lacks it.
    json reduced = json::object();
    for (const char* key : {"kind", "provider", "externalId"}) {
      const json* v = member(*it, key);
      reduced[key] = v ? *v : json(nullptr);
    }
    *it = std::move(reduced);
  }
  // Keeps the first ten of the relations already cut by get. Otherwise the flag get computed is
  // left as it is.
  if (auto it = view.find("relations"); it != view.end() && it->is_array() && it->size() > kCompactRelations) {
    it->erase(it->begin() + kCompactRelations, it->end());
    view["relationsTruncated"] = true;
  }
  // Always present in the compact view, as an empty array when nothing was cut.
  view["truncatedFields"] = std::move(truncated);
  return view;
}

Result records_get(Db& db, const json& input) {
  auto workspace_id = need(input, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto entity = table(input, "entity");
  if (!entity) return fail(entity.error());
  auto id = need(input, "id");
  if (!id) return fail(id.error());
  // A receipt lookup takes the place of the view and runs before any snapshot is opened.
  if (input.contains("saveReceipt")) return save_receipt(db, input, *workspace_id, *entity, *id);
  // The view's reads share one snapshot instead of one read each; if the
  // transaction cannot start, the reads go one by one as before.
  std::optional<Tx> snapshot;
  // A snapshot opens only when no transaction is active; an outer transaction already gives one.
  // It lives until this function returns, so it covers every read in get.
  if (!db.in_transaction())
    if (auto tx = Tx::begin(db, Tx::Kind::Deferred)) snapshot.emplace(std::move(*tx));
  auto view = get(db, *workspace_id, *entity, *id);
  if (!view) return view;
  const json* detail = member(input, "detail");
  // Only the string "full" selects the full view. A missing detail or any other value gives the
  // compact one.
  return bounded(std::move(*view), detail && detail->is_string() && *detail == "full");
}

}  // namespace vexa::domain
