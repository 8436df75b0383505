// Turning an imported message or calendar event into a task, gig or contact.
// The checks prove the source is still what the user reviewed and really an
// import of the named account; they run inside the save's transaction.
#include "core/text.hpp"
#include "store/domain.hpp"

namespace vexa::domain {

namespace {

// Returned when the target is not a task, gig or contact, or when the input itself carries source,
// expectedRecord or fieldsMode.
constexpr const char* kNoOverrides =
    "source conversion requires a new task, gig or Gmail contact without source overrides";
constexpr const char* kSourceChanged = "source record changed; reopen it and review a new proposal";
constexpr const char* kMismatch = "source account or provenance mismatch";
constexpr const char* kAddManually = "Email must have one unambiguous sender; add the contact manually";
constexpr const char* kAmbiguous = "Email must have one unambiguous sender";
constexpr const char* kWrongSender = "Review the exact sender email; a different person must be added manually";
constexpr const char* kSeveralContacts =
    "More than one contact matches this sender. Review the existing contacts before saving";
constexpr const char* kLinkedSummary = "Linked reviewed Gmail sender to existing contact";

// Contacts whose source key is the message's own (?2), or that have a relation in either direction
// with the source record (?3 entity, ?4 id); ?1 scopes both the outer and the inner query to the
// workspace.
constexpr const char* kCandidates =
    "SELECT id FROM contacts c WHERE workspace_id=?1 AND (source_key=?2 OR EXISTS(SELECT 1 FROM relations r WHERE "
    "r.workspace_id=?1 AND ((r.from_entity='contacts' AND r.from_id=c.id AND r.to_entity=?3 AND r.to_id=?4) OR "
    "(r.to_entity='contacts' AND r.to_id=c.id AND r.from_entity=?3 AND r.from_id=?4))))";
constexpr const char* kContactEmails = "SELECT id,json_extract(fields_json,'$.Email') FROM contacts WHERE workspace_id=?1";
// OR IGNORE lets an existing identical link add no row, so link_existing can tell a new link from
// a repeat by the change count.
constexpr const char* kLinkContact = "INSERT OR IGNORE INTO relations VALUES(?1,'contacts',?2,?3,?4,?5)";

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The part before '@' must be 1 to 64 bytes of ASCII letters, digits or the listed specials, with
// no dot at either end and no two dots in a row; "a..b" and ".a" fail.
bool valid_local(std::string_view local) {
  if (local.empty() || local.size() > 64) return false;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~.";
  for (char c : local)
    if (!ascii_alnum(c) && kSpecials.find(c) == std::string_view::npos) return false;
  return true;
}

// Needs at least one dot. Each label is 1 to 63 letters, digits or hyphens and starts and ends
// with a letter or digit: "mail.example.com" passes, while "a-.com" and "example.com." fail, the
// last on its empty final label.
bool valid_domain(std::string_view domain) {
  if (domain.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
    if (label.empty() || label.size() > 63 || !ascii_alnum(label.front()) || !ascii_alnum(label.back()))
      return false;
    for (char c : label)
      if (!ascii_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Column 0 of every row as text, in the order the statement yields them.
std::expected<std::vector<std::string>, std::string> ids(Stmt& stmt) {
  std::vector<std::string> out;
  auto read = stmt.each([&] { out.push_back(stmt.text(0)); });
  if (!read) return fail(read.error());
  return out;
}

// Contacts made from this message or linked to it, else every contact that
// already holds the sender's address.
std::expected<std::vector<std::string>, std::string> sender_contacts(Db& db, const std::string& ws,
                                                                     const Conversion& c,
                                                                     const std::string& sender) {
  auto stmt = db.prepare(kCandidates);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(ws, source_key(c.source), c.source_entity, c.source_id);
  auto found = ids(*stmt);
  // A failed query, or any contact tied to this message, is the answer; the scan by address runs
  // only when nothing is tied.
  if (!found || !found->empty()) return found;
  auto scan = db.prepare(kContactEmails);
  if (!scan) return fail(scan.error());
  scan->bind(1, ws);
  std::vector<std::string> out;
  auto read = scan->each([&] {
    if (scan->type(1) != SQLITE_TEXT) return;
    if (contact_email(scan->text(1)) == sender) out.push_back(scan->text(0));
  });
  if (!read) return fail(read.error());
  return out;
}

// Links the message to the one existing contact for its sender and answers
// that contact; its title and fields stay as they are.
Result link_existing(Db& db, const std::string& ws, const Conversion& c, const std::string& contact_id,
                     const json& input) {
  auto stmt = db.prepare(kLinkContact);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(ws, contact_id, c.role, c.source_entity, c.source_id);
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  // Read straight after the insert: 0 means the link was already there.
  bool added = db.changes() > 0;
  auto answer = get(db, ws, "contacts", contact_id);
  if (!answer) return answer;
  (*answer)["sourceProposal"] =
      json{{"outcome", "existing"}, {"sourceEntity", c.source_entity}, {"sourceId", c.source_id}};
  // History is written only for a new link, but the records.save receipt is written either way.
  if (added)
    if (auto ok = history(db, ws, "relations.link", std::string("contacts"), contact_id, kLinkedSummary); !ok)
      return fail(ok.error());
  if (auto ok = receipt(db, ws, "records.save", input, *answer); !ok) return fail(ok.error());
  return answer;
}

}  // namespace

std::optional<std::string> contact_email(std::string_view text) {
  std::string address = ascii_lower(trim(text));
  if (address.size() > 254) return std::nullopt;
  for (char c : address)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  std::size_t at = address.find('@');
  if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) return std::nullopt;
  std::string_view view = address;
  if (!valid_local(view.substr(0, at)) || !valid_domain(view.substr(at + 1))) return std::nullopt;
  return address;
}

// The sender must be at most 320 characters, with no control characters, commas, semicolons or
// parentheses. Any of these fails with kAddManually, so a list of senders never reaches address
// parsing.
Text gmail_sender_email(const json& from) {
  std::string text = trim(from.is_string() ? from.get<std::string>() : std::string());
  if (text.empty() || scalar_count(text) > 320) return fail(kAddManually);
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = next_scalar(text, pos);
    if (is_control(c) || c == ',' || c == ';' || c == '(' || c == ')') return fail(kAddManually);
  }
  std::string candidate = text;
  if (std::size_t open = text.find('<'); open != std::string::npos) {
    if (text.back() != '>') return fail(kAmbiguous);
    std::string_view inner = std::string_view(text).substr(open + 1, text.size() - open - 2);
    if (inner.find_first_of("<>") != std::string_view::npos) return fail(kAmbiguous);
    if (text.find('>') < open) return fail(kAmbiguous);
    candidate = std::string(inner);
  }
  auto address = contact_email(candidate);
  if (!address) return fail(kAddManually);
  return *address;
}

std::expected<std::variant<Conversion, json>, std::string> convert(Db& db, const std::string& ws,
                                                                   const std::string& entity,
                                                                   const std::string& record_id,
                                                                   const json& input, json& fields) {
  if ((entity != "tasks" && entity != "gigs" && entity != "contacts") || member(input, "source") ||
      member(input, "expectedRecord") || member(input, "fieldsMode"))
    return fail(kNoOverrides);
  if (auto key = need(input, "idempotencyKey"); !key) return fail(key.error());
  // The source record's entity decides the provider it must come from: interactions come from
  // gmail and schedule entries from googlecalendar. Any other entity fails.
  const json& request = *member(input, "sourceRecord");
  auto source_entity = need(request, "entity");
  if (!source_entity) return fail(source_entity.error());
  std::string provider;
  if (*source_entity == "interactions") provider = "gmail";
  else if (*source_entity == "schedule") provider = "googlecalendar";
  else return fail("invalid source record type");
  if (entity == "contacts" && *source_entity != "interactions")
    return fail("Contacts can only be reviewed from imported Gmail senders");
  auto source_id = need(request, "id");
  if (!source_id) return fail(source_id.error());
  auto account = need(request, "connectedAccountId");
  if (!account) return fail(account.error());

  auto view = get(db, ws, *source_entity, *source_id);
  if (!view) return fail(view.error());
  const json* snapshot = member(request, "expectedRecord");
  if (!snapshot) return fail("source snapshot required");
  // Each of title, fields and source must be absent from both the snapshot and the current view,
  // or equal in both. A snapshot without "source" fails against a view that has one.
  for (std::string_view key : {"title", "fields", "source"}) {
    const json* seen = member(*snapshot, key);
    const json* now = member(*view, key);
    if (!seen && !now) continue;
    if (!seen || !now || !json_equal(*seen, *now)) return fail(kSourceChanged);
  }

  // This is a copy of the stored source, so marking it derived below leaves the source record
  // itself unchanged. A view with no source gives null, and null fails the kind check.
  json source = view->contains("source") ? (*view)["source"] : json();
  if (text_member(source, "kind") != "import" || text_member(source, "provider") != provider ||
      text_member(source, "connectedAccountId") != *account)
    return fail(kMismatch);
  // Both identifiers must be present, though they are not compared with anything here.
  if (auto v = need(source, "externalId"); !v) return fail(v.error());
  if (auto v = need(source, "collectionId"); !v) return fail(v.error());

  std::optional<std::string> sender;
  if (entity == "contacts") {
    const json* preview = member(source, "preview");
    const json* from = preview ? member(*preview, "from") : nullptr;
    auto address = gmail_sender_email(from ? *from : json());
    if (!address) return fail(address.error());
    auto given = text_member(fields, "Email");
    if (!given || contact_email(*given) != *address) return fail(kWrongSender);
    fields["Email"] = *address;
    sender = *address;
  }
  source["kind"] = "derived";

  // The role is the first relationFields key of the target entity whose value names the source
  // entity. If no key matches, the conversion fails.
  const json* relation_fields = member(catalog_ref().at(entity), "relationFields");
  if (!relation_fields || !relation_fields->is_object()) return fail("relation catalog unavailable");
  std::optional<std::string> role;
  for (auto it = relation_fields->begin(); it != relation_fields->end(); ++it)  // ascending byte order
    if (*it == *source_entity) {
      role = it.key();
      break;
    }
  if (!role) return fail("source relation unavailable");

  // `entity` is one of the three fixed target names checked above.
  auto exists = db.prepare("SELECT EXISTS(SELECT 1 FROM " + entity + " WHERE id=?1)");
  if (!exists) return fail(exists.error());
  exists->bind(1, record_id);
  auto row = exists->step();
  if (!row) return fail(row.error());
  if (*row && exists->int64(0) != 0) return fail("source conversion cannot overwrite an existing record");

  Conversion c{*source_entity, *source_id, *role, std::move(source)};
  // Tasks, gigs and new contacts return the Conversion for the caller to save with.
  if (!sender) return c;
  auto matches = sender_contacts(db, ws, c, *sender);
  if (!matches) return fail(matches.error());
  // Several matching contacts stop the save. None leads to a new contact, and exactly one is
  // linked and returned as its current view instead of a Conversion.
  if (matches->size() > 1) return fail(kSeveralContacts);
  if (matches->empty()) return c;
  auto answer = link_existing(db, ws, c, matches->front(), input);
  if (!answer) return fail(answer.error());
  return std::move(*answer);
}

}  // namespace vexa::domain
