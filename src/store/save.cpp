// records.save: the only writer of records. Everything after the write lock
// is taken lands together or not at all (the Tx guard rolls back on every
// early return).
#include <cstdint>
#include <limits>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "store/domain.hpp"

namespace vexa::domain {

namespace {

constexpr const char* kOperation = "records.save";
// All four limits are byte counts: the trimmed title, the id, and the serialized fields and source
// JSON.
constexpr std::size_t kTitleBytes = 500;
constexpr std::size_t kIdBytes = 200;
constexpr std::size_t kFieldsBytes = 32000;
constexpr std::size_t kSourceBytes = 2000;

constexpr const char* kRecordChanged =
    "record changed since it was opened. Your edits are still here; copy them, then reopen the record and try "
    "again";
constexpr const char* kCurrencyLocked =
    "currency cannot change after monetary records exist; export and convert values explicitly before changing "
    "currency";

// A workspace's profile can have several rows, and only the most recently updated one decides the
// current currency.
constexpr const char* kNewestCurrency =
    "SELECT json_extract(fields_json,'$.Currency') FROM profile WHERE workspace_id=?1 ORDER BY updated_at DESC "
    "LIMIT 1";
// This query adds up the rows with money in all three tables that store money_cents.
constexpr const char* kMoneyRows =
    "SELECT (SELECT count(*) FROM gigs WHERE workspace_id=?1 AND money_cents IS NOT NULL)+(SELECT count(*) FROM "
    "finances WHERE workspace_id=?1 AND money_cents IS NOT NULL)+(SELECT count(*) FROM profile WHERE "
    "workspace_id=?1 AND money_cents IS NOT NULL)";
// OR IGNORE makes the index insert a no-op when an existing record is updated.
constexpr const char* kIndexRow = "INSERT OR IGNORE INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)";
// The WHERE clause on the update means an id that already exists in another workspace is left
// untouched rather than overwritten. updated_at is refreshed only on update.
constexpr const char* kUpsertTail =
    "(id,workspace_id,title,fields_json,source_json,source_key,money_cents,status,occurred_at,rate_type,hours) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT(id) DO UPDATE SET "
    "title=excluded.title,fields_json=excluded.fields_json,source_json=excluded.source_json,source_key=excluded."
    "source_key,money_cents=excluded.money_cents,status=excluded.status,occurred_at=excluded.occurred_at,rate_"
    "type=excluded.rate_type,hours=excluded.hours,updated_at=CURRENT_TIMESTAMP WHERE "
    "workspace_id=excluded.workspace_id";
constexpr const char* kLink = "INSERT INTO relations VALUES(?1,?2,?3,?4,?5,?6)";

// These are the stored columns as raw text, used for the optimistic check, merging and source
// handling. source_key is null for records saved without a key.
struct StoredRow {
  std::string title;
  std::string source_json;
  std::optional<std::string> source_key;
  std::string fields_json;
};

// `entity` has passed domain::table, so it is one of the fixed names.
std::expected<std::optional<StoredRow>, std::string> stored_row(Db& db, const std::string& entity,
                                                                const std::string& ws, const std::string& id) {
  auto stmt =
      db.prepare("SELECT title,source_json,source_key,fields_json FROM " + entity + " WHERE workspace_id=?1 AND id=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(ws, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<StoredRow>();
  return std::optional<StoredRow>(StoredRow{stmt->text(0), stmt->text(1), stmt->text_or_null(2), stmt->text(3)});
}

// Unparsable stored text becomes nullopt, which the callers treat as a mismatch or as no stored
// source.
std::optional<json> parsed(const std::string& text) {
  auto v = parse_json(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// All three of title, fields and source must be supplied and must match the stored values. A
// record that does not exist yet also counts as changed.
Status check_expected(const json& expected, const std::optional<StoredRow>& stored) {
  const json* title = member(expected, "title");
  const json* fields = member(expected, "fields");
  const json* source = member(expected, "source");
  if (!title || !title->is_string() || !fields || !fields->is_object() || !source || !source->is_object())
    return fail("expectedRecord requires title, fields, and source");
  if (!stored || stored->title != title->get<std::string>()) return fail(kRecordChanged);
  auto stored_fields = parsed(stored->fields_json);
  if (!stored_fields || !json_equal(*stored_fields, *fields)) return fail(kRecordChanged);
  auto stored_source = parsed(stored->source_json);
  if (!stored_source || !json_equal(*stored_source, *source)) return fail(kRecordChanged);
  return {};
}

// Only the profile carries the currency; once any money is recorded the
// currency is fixed, since stored cents would silently change meaning.
Status currency_lock(Db& db, const std::string& ws, const json& fields) {
  auto stmt = db.prepare(kNewestCurrency);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, ws);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No profile row, or a null Currency, means there is nothing to lock.
  if (!*row || stmt->is_null(0)) return {};
  std::string current = stmt->text(0);
  auto wanted = text_member(fields, "Currency");
  // An absent Currency counts as a change too. For example, with "EUR" stored, saving "USD" or
  // omitting Currency fails once any gig, finance or profile row has money.
  if (wanted && *wanted == current) return {};
  auto count = db.prepare(kMoneyRows);
  if (!count) return fail(count.error());
  count->bind(1, ws);
  auto counted = count->step();
  if (!counted) return fail(counted.error());
  if (*counted && count->int64(0) > 0) return fail(kCurrencyLocked);
  return {};
}

// These column values are derived from fields for sorting and filtering. Each one stays null when
// its field is missing or unusable.
struct Derived {
  std::optional<int64_t> money_cents;
  std::optional<std::string> status, occurred_at, rate_type;
  std::optional<double> hours;
};

Derived derive(const std::string& entity, const json& fields) {
  Derived d;
  // Any entity other than gigs and finances reads "Default Day Rate". Negative integers are kept,
  // unsigned values above the int64 maximum are dropped, and fractions are ignored.
  std::string_view money = entity == "gigs" ? "Fee" : entity == "finances" ? "Amount" : "Default Day Rate";
  if (const json* m = member(fields, money)) {
    if (m->is_number_unsigned()) {
      if (m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        d.money_cents = static_cast<int64_t>(m->get<uint64_t>());
    } else if (m->is_number_integer()) {
      d.money_cents = m->get<int64_t>();
    }
  }
  d.status = text_member(fields, "Status");
  d.occurred_at = text_member(fields, "Date");
  d.rate_type = text_member(fields, "Rate Type");
  if (const json* h = member(fields, "Hours"); h && h->is_number()) d.hours = h->get<double>();
  return d;
}

// The record already imported under this key, when the save should answer
// it instead of writing a second copy.
std::expected<std::optional<std::string>, std::string> holder_of_key(Db& db, const std::string& entity,
                                                                     const std::string& ws, const std::string& key) {
  auto stmt = db.prepare("SELECT id FROM " + entity + " WHERE workspace_id=?1 AND source_key=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(ws, key);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->text(0));
}

json proposal(const std::string& outcome, const Conversion& c) {
  return json{{"outcome", outcome}, {"sourceEntity", c.source_entity}, {"sourceId", c.source_id}};
}

}  // namespace

// Non-string parts become null, and the order is fixed. For example,
// {"provider":"x","externalId":"9"} gives ["x",null,null,"9"].
std::string source_key(const json& source) {
  auto text_or_null = [&](std::string_view key) {
    const json* v = member(source, key);
    return v && v->is_string() ? *v : json(nullptr);
  };
  return json_text(json::array({text_or_null("provider"), text_or_null("connectedAccountId"),
                                text_or_null("collectionId"), text_or_null("externalId")}));
}

Result records_save(Db& db, const json& input) {
  auto ws = need(input, "workspaceId");
  if (!ws) return fail(ws.error());
  auto entity = table(input, "entity");
  if (!entity) return fail(entity.error());
  auto raw_title = need(input, "title");
  if (!raw_title) return fail(raw_title.error());
  std::string title = trim(*raw_title);
  if (title.size() > kTitleBytes) return fail("title too long");

  bool replace = false;
  // Fields are merged unless "replace" is asked for explicitly. Any other value is rejected.
  if (const json* mode = member(input, "fieldsMode")) {
    if (*mode == "replace") replace = true;
    else if (*mode != "merge") return fail("fieldsMode must be merge or replace");
  }
  if (replace) {
    const json* f = member(input, "fields");
    if (!f || !f->is_object()) return fail("fieldsMode replace requires an object fields");
  }
  // A failure from fields_for is returned as it is.
  auto checked = fields_for(*entity, input);
  if (!checked) return checked;
  json fields = std::move(*checked);

  // The immediate transaction takes the write lock before any read. The stored row, key holder and
  // currency checks therefore see a state that no other writer changes before the commit.
  auto tx = Tx::begin(db, Tx::Kind::Immediate);
  if (!tx) return fail(tx.error());
  if (auto ok = workspace(db, *ws); !ok) return fail(ok.error());
  auto replayed = replay(db, *ws, kOperation, input);
  if (!replayed) return fail(replayed.error());
  if (*replayed) return std::move(**replayed);

  std::string id;
  // A non-string id is ignored and a new UUID is used instead.
  if (const json* given = member(input, "id"); given && given->is_string()) {
    id = given->get<std::string>();
    if (id.empty() || id.size() > kIdBytes) return fail("invalid id");
  } else {
    id = uuid_v4();
  }

  std::optional<Conversion> conversion;
  if (member(input, "sourceRecord")) {
    auto step = convert(db, *ws, *entity, id, input, fields);
    if (!step) return fail(step.error());
    // A conversion can settle the whole save with its own answer, which is committed as it is.
    // Otherwise it supplies the source and link details for the write below.
    if (auto* answer = std::get_if<json>(&*step)) {
      if (auto ok = tx->commit(); !ok) return fail(ok.error());
      return std::move(*answer);
    }
    conversion = std::get<Conversion>(std::move(*step));
  }

  auto stored = stored_row(db, *entity, *ws, id);
  if (!stored) return fail(stored.error());

  if (const json* expected = member(input, "expectedRecord"))
    if (auto ok = check_expected(*expected, *stored); !ok) return fail(ok.error());

  // In merge mode the stored fields are the base and the sent keys overwrite them. For example,
  // stored {"Status":"open","Fee":100} plus sent {"Fee":200} gives {"Status":"open","Fee":200}.
  if (!replace && *stored) {
    auto base = parse_json((*stored)->fields_json);
    if (!base) return fail(base.error());
    if (!base->is_object()) return fail("stored fields must be an object");
    for (auto it = fields.begin(); it != fields.end(); ++it) (*base)[it.key()] = it.value();
    fields = std::move(*base);
  }

  // The currency check runs on the merged fields, so a merge that leaves out Currency keeps the
  // stored value and passes.
  if (*entity == "profile")
    if (auto ok = currency_lock(db, *ws, fields); !ok) return fail(ok.error());

  std::optional<json> stored_source;
  if (*stored) stored_source = parsed((*stored)->source_json);
  json source;
  // The source comes first from the conversion, then from the input, then from the stored record,
  // and otherwise defaults to manual.
  if (conversion) source = conversion->source;
  else if (const json* given = member(input, "source")) source = *given;
  else if (stored_source) source = *stored_source;
  else source = json{{"kind", "manual"}};
  auto kind = text_member(source, "kind");
  if (!kind) return fail("source.kind is required");
  bool manual = *kind == "manual";
  if (manual && stored_source && stored_source->is_object()) {
    auto stored_kind = text_member(*stored_source, "kind");
    // A hand edit over an imported record keeps where it came from.
    if (stored_kind != "manual") source["origin"] = *stored_source;
  }

  std::string fields_text = json_text(fields);
  std::string source_text = json_text(source);
  // The limits apply to the merged and serialized text, so a small edit to a large record can
  // still exceed them.
  if (fields_text.size() > kFieldsBytes || source_text.size() > kSourceBytes)
    return fail("record detail exceeds local limit");

  std::optional<std::string> key;
  if (manual) {
    // A manual save keeps the stored record's key, and a new manual record gets none. Every other
    // kind needs a provider and an externalId and derives its key from the source.
    if (*stored) key = (*stored)->source_key;
  } else {
    if (!text_member(source, "provider")) return fail("source.provider required for import");
    if (!text_member(source, "externalId")) return fail("source.externalId required for import");
    key = source_key(source);
  }
  // Only kind "import" gets importDisposition. Other non-manual kinds still need keys but get no
  // disposition.
  bool is_import = *kind == "import";

  if (key) {
    auto holder = holder_of_key(db, *entity, *ws, *key);
    if (!holder) return fail(holder.error());
    // When another record already holds the key, its data is returned and nothing is written,
    // unless the caller named an id and this is not a conversion.
    if (*holder && **holder != id && (!member(input, "id") || conversion)) {
      auto answer = get(db, *ws, *entity, **holder);
      if (!answer) return answer;
      if (is_import) (*answer)["importDisposition"] = "existing";
      if (conversion) (*answer)["sourceProposal"] = proposal("existing", *conversion);
      // This path stores a receipt and commits, but writes no history row.
      if (auto ok = receipt(db, *ws, kOperation, input, *answer); !ok) return fail(ok.error());
      if (auto ok = tx->commit(); !ok) return fail(ok.error());
      return answer;
    }
  }

  Derived d = derive(*entity, fields);
  {
    // The index row is written before the upsert, in the same transaction.
    auto stmt = db.prepare(kIndexRow);
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(*ws, *entity, id);
    if (auto ok = stmt->run(); !ok) return fail(ok.error());
  }
  {
    auto stmt = db.prepare("INSERT INTO " + *entity + kUpsertTail);
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(id, *ws, title, fields_text, source_text, key, d.money_cents, d.status, d.occurred_at,
                   d.rate_type, d.hours);
    if (auto ok = stmt->run(); !ok) return fail(ok.error());
  }
  if (conversion) {
    auto stmt = db.prepare(kLink);
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(*ws, *entity, id, conversion->role, conversion->source_entity, conversion->source_id);
    if (auto ok = stmt->run(); !ok) return fail(ok.error());
  }

  auto answer = get(db, *ws, *entity, id);
  if (!answer) return answer;
  // "created" is set only when no row existed before. Re-importing into an existing record gets no
  // disposition.
  if (is_import && !*stored) (*answer)["importDisposition"] = "created";
  if (conversion) (*answer)["sourceProposal"] = proposal("created", *conversion);
  // The history summary uses the merged fields, so it shows values the caller did not send.
  if (auto ok = history(db, *ws, kOperation, *entity, id, audit_summary(*entity, id, title, fields)); !ok)
    return fail(ok.error());
  if (auto ok = receipt(db, *ws, kOperation, input, *answer); !ok) return fail(ok.error());
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return answer;
}

}  // namespace vexa::domain
