#pragma once
// The workspace store: database, field catalog, the operation dispatcher,
// receipts and history, and the record operations. The module is split over
// several domain_*.cpp files by operation; this header is its one interface.
#include <sys/stat.h>

#include <array>
#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/fd.hpp"
#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::domain {

// The thirteen entities, in catalog and table-creation order.
inline constexpr std::array<std::string_view, 13> kEntities = {
    "tasks",     "interactions", "notes",    "gigs", "finances", "contacts", "companies",
    "documents", "locations",    "schedule", "tags", "profile",  "services"};
bool is_entity(std::string_view name);

using Text = std::expected<std::string, std::string>;

// ---- database (domain.cpp) ----
std::expected<Db, std::string> open(const std::string& data_dir);
// A read-only connection to a vexa.sqlite whose names database_names has
// checked, for reads that must never create the file: the same busy wait as
// open, and, like every connection to the file, the log left in place when
// it closes. The error is the library's message text.
std::expected<Db, std::string> open_read_only(const std::string& database_path);
// A folder as opened (an O_PATH descriptor, so no read access is needed),
// what it was when opened, and the path it has, which holds no link.
struct Folder {
  Fd fd;
  struct stat st;
  std::string path;
};
// The data directory opened without following a link at its name (made
// first, with its parents, when `make` and nothing is there), for work done
// only through the descriptor; `st` receives what was opened.
std::expected<Fd, std::string> open_data_dir(const std::string& data_dir, bool make, struct stat& st);
// The data directory, opened without following a link at its name (made
// first, with its parents, when `make` and nothing is there), with the path
// read back from what was opened rather than resolved from the name again:
// a link swapped in at the name meanwhile cannot lend it its target. Every
// later open under that path refuses a link anywhere on it, so the data
// directory's files are reached only in the folder that was opened. Nothing
// is changed here.
std::expected<Folder, std::string> data_folder(const std::string& data_dir, bool make);
// The folder `name` of `parent` (AT_FDCWD for a path), never a link, made
// private (0700) through the descriptor that is answered; `st` receives what
// was opened.
std::expected<Fd, std::string> private_dir(int parent, const std::string& name, struct stat& st);
// The file `name` of `parent`, created empty when nothing is there, never a
// link, made private (0600) through the descriptor that is answered.
std::expected<Fd, std::string> private_file(int parent, const std::string& name);
// What stands at a database file's name and at the names SQLite opens
// beside it on its own (its journal, log and shared memory) before a
// connection opens it: a FIFO would block the open for ever, and a hard link
// would have SQLite write into another file. A missing file is fine.
Status database_names(const std::string& database_path);
// Flags every connection to a database file in the data directory adds:
// SQLite then refuses a link on the path it is given, and every file it
// opens beside the database is checked as it is opened (core/sqlite).
inline constexpr int kNoFollow = SQLITE_OPEN_NOFOLLOW;

// ---- catalog and argument checks (domain.cpp) ----
json catalog();                 // a fresh copy
const json& catalog_ref();      // the one parsed copy
Result fields_for(const std::string& entity, const json& input);
Text need(const json& input, std::string_view key);
Text table(const json& input, std::string_view key);
bool valid_iso_day(std::string_view text);
// Fails with "workspace not found" unless the workspace row exists.
Status workspace(Db& db, const std::string& workspace_id);

// ---- receipts, history, audit (domain_receipts.cpp) ----
// The input's idempotency key when it is a JSON string.
std::optional<std::string> idempotency_key(const json& input);
std::expected<std::optional<json>, std::string> replay(Db& db, const std::string& workspace_id,
                                                       const std::string& operation, const json& input);
Status receipt(Db& db, const std::string& workspace_id, const std::string& operation, const json& input,
               const json& answer);
Status history(Db& db, const std::string& workspace_id, const std::string& operation,
               const std::optional<std::string>& entity, const std::optional<std::string>& record_id,
               const std::string& summary);
std::string audit_summary(const std::string& entity, const std::string& record_id, const std::string& title,
                          const json& fields);

// ---- workspace and schema (domain_workspace.cpp) ----
Result workspace_create(Db& db, const json& input);
Result workspace_get(Db& db, const json& input);
Result schema_describe(const json& input);

// ---- search folding and contact search (domain_search.cpp) ----
std::string search_fold(std::string_view text);
// search_fold for a scan that folds a text or more per row: the answer goes
// into a buffer the caller reuses, plain ASCII is lowered eight bytes at a
// time, and each piece between spaces that holds other letters goes through
// ICU once per folder, however many rows repeat it.
class SearchFolder {
 public:
  // Sets `out` to search_fold(text).
  void fold(std::string_view text, std::string& out);

 private:
  std::map<std::string, std::string, std::less<>> pieces_;
};
Result search_contacts(Db& db, const std::string& workspace_id, const std::string& query, int64_t offset,
                       int64_t limit);
// The same search through SQLite's ordered statement only, the path
// search_contacts falls back to; tests compare the two.
Result search_contacts_ordered(Db& db, const std::string& workspace_id, const std::string& query, int64_t offset,
                               int64_t limit);
// Typed column reads: null gives nullopt, a value of another storage type
// fails with a column-type message instead of being converted.
std::expected<std::optional<std::string>, std::string> column_text(const Stmt& stmt, int col);
std::expected<std::optional<int64_t>, std::string> column_integer(const Stmt& stmt, int col);

// ---- record view helpers (domain_view.cpp) ----
// The view unchanged when full, else the compact view made from it.
json bounded(json view, bool full);
// The most relations one read lists: the full view's cut and the largest
// page of records.relations.
inline constexpr int64_t kRelationCut = 100;
// Both ends of a record's links, each read through its own index (the key
// for outgoing links, idx_relations_to for incoming ones; without statistics
// the planner would rather walk the whole workspace through the covering
// key, so the second is named). A link from the record to itself is one row,
// as with a single OR over both ends.
inline constexpr const char* kRelationList =
    "SELECT from_entity,from_id,role,to_entity,to_id FROM relations WHERE workspace_id=?1 AND from_entity=?2 AND "
    "from_id=?3 UNION SELECT from_entity,from_id,role,to_entity,to_id FROM relations INDEXED BY idx_relations_to "
    "WHERE workspace_id=?1 AND to_entity=?2 AND to_id=?3 ORDER BY 1,2,3,4,5 LIMIT 100";
inline constexpr const char* kRelationCount =
    "SELECT (SELECT count(*) FROM relations WHERE workspace_id=?1 AND from_entity=?2 AND from_id=?3)+(SELECT "
    "count(*) FROM relations INDEXED BY idx_relations_to WHERE workspace_id=?1 AND to_entity=?2 AND to_id=?3 AND "
    "NOT (from_entity=?2 AND from_id=?3))";
// One page of records.relations, both ends read the same way.
inline constexpr const char* kRelationPage =
    "SELECT from_entity,from_id,role,to_entity,to_id FROM relations WHERE workspace_id=?1 AND from_entity=?2 AND "
    "from_id=?3 AND (?4=0 OR (from_entity,from_id,role,to_entity,to_id)>(?5,?6,?7,?8,?9)) UNION SELECT "
    "from_entity,from_id,role,to_entity,to_id FROM relations INDEXED BY idx_relations_to WHERE workspace_id=?1 AND "
    "to_entity=?2 AND to_id=?3 AND (?4=0 OR (from_entity,from_id,role,to_entity,to_id)>(?5,?6,?7,?8,?9)) ORDER BY "
    "1,2,3,4,5 LIMIT ?10";
// Prepares one of the three statements above. Where the index is missing
// (an open could not make it while another process held the write lock),
// the same statement without naming it: the same rows in the same order.
std::expected<Stmt, std::string> prepare_relations(Db& db, std::string_view sql);
// One relations row: from_entity, from_id, role, to_entity, to_id, each a
// JSON string when the column holds text, else null.
using RelationRow = std::array<json, 5>;
// Steps a statement whose first five columns are a relations row, keeping at
// most `limit` rows.
std::expected<std::vector<RelationRow>, std::string> relation_rows(Stmt& stmt, std::size_t limit);
// A record whose title the caller has already read in the same snapshot.
struct KnownTitle {
  const std::string& entity;
  const std::string& id;
  const std::string& title;
};
// The relation item of a row, with the title of each end; an end that is
// the known record takes its title without reading it again.
Result relation_item(Db& db, const std::string& workspace_id, const RelationRow& row,
                     const KnownTitle* known = nullptr);
// The number of relations with the record at either end.
std::expected<int64_t, std::string> relation_count(Db& db, const std::string& workspace_id,
                                                   const std::string& entity, const std::string& id);

// ---- record save and source conversion (domain_save.cpp, domain_convert.cpp) ----
// The source key of a non-manual source: compact JSON of [provider,
// connectedAccountId, collectionId, externalId], a non-text member as null.
// One provider item has the same key in every entity table.
std::string source_key(const json& source);
// The normal form of a contact's e-mail address (trimmed, ASCII lower case),
// or none when the text is not a plain address.
std::optional<std::string> contact_email(std::string_view text);
// The one sender address of a message's From value, in normal form.
Text gmail_sender_email(const json& from);
// What a save that turns an imported record into a new one carries on with.
struct Conversion {
  std::string source_entity, source_id, role;
  json source;  // the imported record's source with kind "derived"
};
// The conversion checks of a save, inside its transaction. Either the
// conversion, or the final answer when a reviewed sender was linked to an
// existing contact (link, history and receipt already written: commit it).
// May put the sender address into `fields`.
std::expected<std::variant<Conversion, json>, std::string> convert(Db& db, const std::string& workspace_id,
                                                                   const std::string& entity,
                                                                   const std::string& record_id,
                                                                   const json& input, json& fields);

// ---- record operations (each in its own domain_*.cpp) ----
Result records_get(Db& db, const json& input);
// The full view of one record, as records.get detail "full" answers it.
Result get(Db& db, const std::string& workspace_id, const std::string& entity, const std::string& id);
Result relation_page(Db& db, const json& input);
Result records_save(Db& db, const json& input);
// The entity lists above the store that take records.list over when the
// input carries their member (gigs, tasks, finance).
using EntityList = Result (*)(Db& db, const std::string& workspace_id, const json& input);
struct ListViews {
  EntityList gigs, tasks, finances;
};
Result records_list(Db& db, const json& input, const ListViews& views);
Result relations_link(Db& db, const json& input);
Result gigs_summary(Db& db, const json& input);
Result history_list(Db& db, const json& input);
Result backup_create(Db& db, const std::string& data_dir, const json& input);
Result backup_restore(Db& db, const std::string& data_dir, const json& input);
}  // namespace vexa::domain
