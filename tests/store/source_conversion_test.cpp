// Reviewing imported messages and calendar events into tasks, gigs and
// contacts, end to end; and the e-mail parsing behind the contact review.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

using testing::Server;
using testing::TempDir;

// The two refusal texts share a prefix, and every case compares whole strings, so a kAmbiguous
// expectation fails if the server appends the "add the contact manually" suffix.
constexpr const char* kAddManually = "Email must have one unambiguous sender; add the contact manually";
constexpr const char* kAmbiguous = "Email must have one unambiguous sender";

// contact_email trims surrounding whitespace and lowercases the address. It answers nullopt for
// anything outside the limits probed here: a local part of at most 64 bytes, a whole address of at
// most 254 bytes, domain labels of at most 63 bytes, a dotted domain with no empty, underscored or
// hyphen-edged labels, no edge or doubled dots in the local part, exactly one "@", and ASCII only.
TEST(ContactEmail, NormalForm) {
  // Each boundary gets a pair: the longest accepted length and one byte over it.
  const std::string label63(63, 'd'), label64(64, 'd');
  const std::string local64(64, 'l'), local65(65, 'l');
  // local 64 + "@" + labels: 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254 bytes.
  const std::string at254 = local64 + "@" + label63 + "." + label63 + "." + std::string(61, 'e');
  // An `out` of nullopt means the input must be refused.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"  Ana.Perez@Example.COM \t", "ana.perez@example.com"},
      {"o'brien+gigs@mail.example.co.uk", "o'brien+gigs@mail.example.co.uk"},
      {"!#$%&'*+-/=?^_`{|}~.x@a.b", "!#$%&'*+-/=?^_`{|}~.x@a.b"},
      {local64 + "@example.com", local64 + "@example.com"},
      {local65 + "@example.com", std::nullopt},
      {at254, at254},
      {at254 + "e", std::nullopt},
      {"ana@" + label63 + ".com", "ana@" + label63 + ".com"},
      {"ana@" + label64 + ".com", std::nullopt},
      {"ana@localhost", std::nullopt},
      {"ana@-example.com", std::nullopt},
      {"ana@example-.com", std::nullopt},
      {"ana@exa_mple.com", std::nullopt},
      {"ana@example..com", std::nullopt},
      {".ana@example.com", std::nullopt},
      {"ana.@example.com", std::nullopt},
      {"an..a@example.com", std::nullopt},
      {"an\"a@example.com", std::nullopt},
      {"ana@b@example.com", std::nullopt},
      {"anaexample.com", std::nullopt},
      {"@example.com", std::nullopt},
      {"an\xC3\xA1@example.com", std::nullopt},
      {"ana@ex ample.com", std::nullopt},
      {"", std::nullopt},
  };
  // The input is printed in brackets so that leading or trailing whitespace shows when a case
  // fails.
  for (const auto& c : cases) EXPECT_EQ(domain::contact_email(c.in), c.out) << "[" << c.in << "]";
}

// gmail_sender_email accepts a bare address or a single "name <address>" form, allowing spaces
// around the address. Lists, comments, tabs, NEL (C2 85), non-string headers, empty or over-long
// input, and addresses that contact_email rejects all get kAddManually. Broken or repeated angle
// brackets get kAmbiguous.
TEST(GmailSender, OneUnambiguousAddress) {
  struct Case {
    // Held as json so null and number headers can be passed as they arrive.
    json from;
    std::string out;  // the address, or the message
    bool ok;
  };
  const std::vector<Case> cases = {
      {"Ana Pérez <Ana@Example.com>", "ana@example.com", true},
      {"  bob@example.com  ", "bob@example.com", true},
      {"\"Bob\" < bob@example.com >", "bob@example.com", true},
      {"ana@example.com, bob@example.com", kAddManually, false},
      {"ana@example.com; bob@example.com", kAddManually, false},
      {"ana@example.com (Ana)", kAddManually, false},
      {"Ana\t<ana@example.com>", kAddManually, false},
      {"Ana\xC2\x85<ana@example.com>", kAddManually, false},
      {"", kAddManually, false},
      {json(), kAddManually, false},
      {json(5), kAddManually, false},
      {std::string(321, 'a'), kAddManually, false},
      {"Ana <ana@example.com", kAmbiguous, false},
      {"Ana <a<b@example.com>", kAmbiguous, false},
      {"Ana <ana@example.com> <b@example.com>", kAmbiguous, false},
      {"An>a <ana@example.com>", kAmbiguous, false},
      {"Ana <>", kAddManually, false},
      {"Ana <ana@" + std::string(64, 'd') + ".com>", kAddManually, false},
  };
  for (const auto& c : cases) {
    auto got = domain::gmail_sender_email(c.from);
    // Each branch wraps the unexpected outcome: a surprise error shows as "<message>", and a
    // surprise address as "<ok address>". Neither can then equal the expected text.
    if (c.ok) EXPECT_EQ(got.value_or("<" + got.error() + ">"), c.out) << c.from.dump();
    else EXPECT_EQ(got.has_value() ? "<ok " + *got + ">" : got.error(), c.out) << c.from.dump();
  }
}

// source_key keeps provider, account, collection and external id in that order and drops kind. The
// numeric account 7 becomes null.
TEST(SourceKey, CompactArrayWithNonTextIdsAsNull) {
  EXPECT_EQ(domain::source_key({{"provider", "gmail"},
                                {"connectedAccountId", 7},
                                {"collectionId", "INBOX"},
                                {"externalId", "m1"},
                                {"kind", "import"}}),
            R"(["gmail",null,"INBOX","m1"])");
}

// Members initialise in declaration order, so `dir` exists before `ws` and `server` use its path.
// Each test gets its own data directory, workspace and server process.
class Conversion : public ::testing::Test {
 protected:
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  Server server{dir.path()};
  // Gives every proposal a distinct idempotency key, so a repeat is matched by its source and not
  // by a reused key.
  int next_key = 0;

  json save(json a) {
    a["workspaceId"] = ws;
    return server.ok("vexa_records_save", a);
  }
  // Returns the error text; the server call also records a test failure if the save succeeds.
  std::string refuse(json a) {
    a["workspaceId"] = ws;
    return server.error("vexa_records_save", a);
  }
  // An imported message or calendar event; answers the reviewer's
  // sourceRecord for it.
  json imported(const std::string& entity, const std::string& external_id, const std::string& from = "",
                const std::string& account = "acct-1") {
    // "interactions" is treated as a Gmail message. Any other entity becomes a Google Calendar
    // event in collection "primary".
    bool mail = entity == "interactions";
    json source = {{"kind", "import"},
                   {"provider", mail ? "gmail" : "googlecalendar"},
                   {"connectedAccountId", account},
                   {"collectionId", mail ? "INBOX" : "primary"},
                   {"externalId", external_id}};
    // Only messages carry a preview; its `from` is the sender header that contact reviews are
    // checked against.
    if (mail) source["preview"] = {{"from", from}, {"subject", "Hi"}};
    json saved = save({{"entity", entity}, {"title", "Item " + external_id}, {"fields", {{"Date", "2025-05-01"}}},
                       {"source", source}});
    // The answer is a sourceRecord: the stored record's entity, id and account, plus a snapshot of
    // its saved title, fields and source. Saves are refused when this snapshot no longer matches
    // the stored record.
    return {{"entity", entity},
            {"id", saved.at("id")},
            {"connectedAccountId", account},
            {"expectedRecord",
             {{"title", saved.at("title")}, {"fields", saved.at("fields")}, {"source", saved.at("source")}}}};
  }
  json proposal(const std::string& entity, const std::string& title, const json& source_record,
                json fields = json::object()) {
    return {{"entity", entity},
            {"title", title},
            {"fields", fields},
            {"sourceRecord", source_record},
            {"idempotencyKey", "review-" + std::to_string(next_key++)}};
  }
  // Opens the SQLite file on a separate connection for each query and returns column 0 of the
  // first row, so it sees only what the server has committed.
  int64_t count(const std::string& query) {
    auto db = Db::open(dir / "vexa.sqlite");
    auto stmt = db->prepare(query);
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_TRUE(*stmt->step());
    return stmt->int64(0);
  }
};

TEST_F(Conversion, TaskFromMessageIsDerivedLinkedAndMadeOnce) {
  json message = imported("interactions", "m1", "Ana <ana@example.com>");
  json task = save(proposal("tasks", "Reply to Ana", message));
  // The derived task copies the import's source exactly, with only kind switched from "import" to
  // "derived".
  json expected_source = message["expectedRecord"]["source"];
  expected_source["kind"] = "derived";
  EXPECT_EQ(task.at("source"), expected_source);
  EXPECT_FALSE(task.contains("importDisposition"));
  EXPECT_EQ(task.at("sourceProposal"),
            json({{"outcome", "created"}, {"sourceEntity", "interactions"}, {"sourceId", message["id"]}}));
  ASSERT_EQ(task.at("relations").size(), 1u);
  json link = task["relations"][0];
  EXPECT_EQ(link["fromEntity"], "tasks");
  EXPECT_EQ(link["fromId"], task["id"]);
  // The relation role is the source entity's name with a capital, here "Interactions".
  EXPECT_EQ(link["role"], "Interactions");
  EXPECT_EQ(link["toEntity"], "interactions");
  EXPECT_EQ(link["toId"], message["id"]);

  // A second proposal with a new key and title finds the first task and leaves its title
  // unchanged.
  json again = save(proposal("tasks", "Reply again", message));
  EXPECT_EQ(again.at("id"), task.at("id"));
  EXPECT_EQ(again.at("title"), "Reply to Ana");
  EXPECT_EQ(again.at("sourceProposal").at("outcome"), "existing");
  // Naming a fresh id does not make a second task from the same message.
  json named = proposal("tasks", "Third", message);
  named["id"] = "fresh-id";
  EXPECT_EQ(save(named).at("id"), task.at("id"));
  // Three proposal saves leave one task, one link and one history entry, but three receipts: one
  // per keyed save, including the two answered "existing". The imported save carried no key and
  // left no receipt.
  EXPECT_EQ(count("SELECT count(*) FROM tasks"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM relations"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE entity='tasks'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM mutation_receipts"), 3);

  json event = imported("schedule", "e1");
  json gig = save(proposal("gigs", "Festival", event));
  // A calendar event converts into a gig with role "Schedule".
  EXPECT_EQ(gig.at("relations")[0].at("role"), "Schedule");
  EXPECT_EQ(gig.at("source").at("kind"), "derived");
}

// Each refusal must leave the record, relation and receipt tables unchanged. A valid proposal
// afterwards must still create its task.
TEST_F(Conversion, RefusalsWriteNothing) {
  json message = imported("interactions", "m1", "Ana <ana@example.com>");
  json event = imported("schedule", "e1");
  json other_account = imported("interactions", "m2", "Ana <ana@example.com>", "acct-2");
  std::string existing_task = save({{"entity", "tasks"}, {"title", "Existing"}}).at("id");
  // A hand edit makes the message manual: it is no longer the reviewed import.
  json edited = imported("interactions", "m3", "Ana <ana@example.com>");
  // The hand edit replaces the source with a manual one. The snapshot is updated to match, so the
  // refusal comes from provenance and not from a changed snapshot.
  json hand = save({{"entity", "interactions"},
                    {"title", "Item m3"},
                    {"id", edited["id"]},
                    {"source", {{"kind", "manual"}}}});
  edited["expectedRecord"]["source"] = hand["source"];

  // Takes `p` by value, so the base proposals stay unmodified for the other cases.
  auto with = [&](json p, const std::string& key, json value) {
    p[key] = std::move(value);
    return p;
  };
  json changed = message;
  // Only the snapshot's date differs from what is stored.
  changed["expectedRecord"]["fields"]["Date"] = "2025-05-02";
  json no_snapshot = message;
  no_snapshot.erase("expectedRecord");
  json missing_record = with(message, "id", "nope");
  json wrong_type = with(message, "entity", "notes");
  json no_account = message;
  no_account.erase("connectedAccountId");
  json task = proposal("tasks", "Do it", message);
  json no_key = task;
  no_key.erase("idempotencyKey");
  // Covers a disallowed target entity and the presence of `source`, `expectedRecord` or
  // `fieldsMode` keys; even a null value counts as present.
  const std::string overrides =
      "source conversion requires a new task, gig or Gmail contact without source overrides";

  struct Case {
    const char* name;
    json input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"into notes", proposal("notes", "N", message), overrides},
      {"with source null", with(task, "source", nullptr), overrides},
      {"with expectedRecord", with(task, "expectedRecord", nullptr), overrides},
      {"with fieldsMode", with(task, "fieldsMode", "merge"), overrides},
      {"without key", no_key, "idempotencyKey is required"},
      {"unknown source type", proposal("tasks", "T", wrong_type), "invalid source record type"},
      {"contact from event", proposal("contacts", "C", event),
       "Contacts can only be reviewed from imported Gmail senders"},
      {"no account", proposal("tasks", "T", no_account), "connectedAccountId is required"},
      {"missing source record", proposal("tasks", "T", missing_record), "record not found"},
      {"no snapshot", proposal("tasks", "T", no_snapshot), "source snapshot required"},
      {"snapshot field differs", proposal("tasks", "T", changed),
       "source record changed; reopen it and review a new proposal"},
      {"other account", proposal("tasks", "T", with(other_account, "connectedAccountId", "acct-1")),
       "source account or provenance mismatch"},
      {"hand-edited message", proposal("tasks", "T", edited), "source account or provenance mismatch"},
      {"existing id", with(proposal("tasks", "T", message), "id", existing_task),
       "source conversion cannot overwrite an existing record"},
      {"contact without sender email", proposal("contacts", "Ana", message),
       "Review the exact sender email; a different person must be added manually"},
      {"contact with another email", proposal("contacts", "Ana", message, {{"Email", "anna@example.com"}}),
       "Review the exact sender email; a different person must be added manually"},
  };
  // The baseline includes every imported, plain and hand-edited record made above.
  int64_t records = count("SELECT count(*) FROM record_index");
  for (const auto& c : cases) EXPECT_EQ(refuse(c.input), c.message) << c.name;
  EXPECT_EQ(count("SELECT count(*) FROM record_index"), records);
  EXPECT_EQ(count("SELECT count(*) FROM relations"), 0);
  // The earlier plain saves carried no idempotency key, so zero here shows that no refused keyed
  // proposal stored a receipt.
  EXPECT_EQ(count("SELECT count(*) FROM mutation_receipts"), 0);
  EXPECT_EQ(save(proposal("tasks", "T", message)).at("sourceProposal").at("outcome"), "created");
}

TEST_F(Conversion, ContactsMatchTheOneSender) {
  // Made from the message: the Email is normalised to the sender's text.
  json ana_mail = imported("interactions", "m1", "Ana Pérez <Ana@Example.com>");
  // The Email field is given with padding and capitals; it is stored in contact_email's normal
  // form, and other fields are kept.
  json ana = save(proposal("contacts", "Ana", ana_mail, {{"Email", "  ANA@example.COM "}, {"Role", "Promoter"}}));
  EXPECT_EQ(ana.at("fields"), json({{"Email", "ana@example.com"}, {"Role", "Promoter"}}));
  EXPECT_EQ(ana.at("sourceProposal").at("outcome"), "created");
  EXPECT_EQ(ana.at("relations")[0].at("role"), "Interactions");
  // The same message again finds the contact made from it.
  json ana_again = save(proposal("contacts", "Ana P", ana_mail, {{"Email", "ana@example.com"}}));
  EXPECT_EQ(ana_again.at("id"), ana.at("id"));
  EXPECT_EQ(ana_again.at("sourceProposal").at("outcome"), "existing");
  EXPECT_EQ(count("SELECT count(*) FROM relations"), 1);

  // A contact typed in by hand holds the sender's address: link, don't copy.
  std::string bob = save({{"entity", "contacts"}, {"title", "Bob"}, {"fields", {{"Email", "BOB@example.com"}}}})
                        .at("id");
  json bob_mail = imported("interactions", "m2", "bob@example.com");
  // Both rounds answer "existing" with Bob's own title and Email. The first round adds the link,
  // and the second finds it, so only one link history entry appears.
  for (int round = 0; round < 2; ++round) {
    json linked = save(proposal("contacts", "Robert", bob_mail, {{"Email", "bob@example.com"}}));
    EXPECT_EQ(linked.at("id"), bob) << round;
    EXPECT_EQ(linked.at("title"), "Bob") << round;
    EXPECT_EQ(linked.at("fields"), json({{"Email", "BOB@example.com"}})) << round;
    EXPECT_EQ(linked.at("sourceProposal"),
              json({{"outcome", "existing"}, {"sourceEntity", "interactions"}, {"sourceId", bob_mail["id"]}}))
        << round;
  }
  // One link for Ana and one for Bob.
  EXPECT_EQ(count("SELECT count(*) FROM relations"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE operation='relations.link'"), 1);

  // Two contacts share the sender's address: the reviewer must choose.
  for (const char* name : {"Cara", "Cara twin"})
    save({{"entity", "contacts"}, {"title", name}, {"fields", {{"Email", "cara@example.com"}}}});
  json cara_mail = imported("interactions", "m3", "Cara <cara@example.com>");
  int64_t contacts = count("SELECT count(*) FROM contacts");
  EXPECT_EQ(refuse(proposal("contacts", "Cara", cara_mail, {{"Email", "cara@example.com"}})),
            "More than one contact matches this sender. Review the existing contacts before saving");
  EXPECT_EQ(count("SELECT count(*) FROM contacts"), contacts);
  EXPECT_EQ(count("SELECT count(*) FROM relations"), 2);
  // Four keyed saves succeeded (Ana twice, Bob twice); the refused Cara proposal adds no receipt.
  EXPECT_EQ(count("SELECT count(*) FROM mutation_receipts"), 4);

  // A sender list can never become a contact.
  json list_mail = imported("interactions", "m4", "a@example.com, b@example.com");
  // Refused with gmail_sender_email's message, even though the Email field names one listed
  // address.
  EXPECT_EQ(refuse(proposal("contacts", "A", list_mail, {{"Email", "a@example.com"}})), kAddManually);
}

}  // namespace
}  // namespace vexa
