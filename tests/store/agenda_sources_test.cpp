/*
 * Checks the agenda rules that tie a gig to the schedule entry it came from. same_source compares
 * two source objects, origin unwraps a manual source, and source_summary keeps only the source
 * members that pass validation. The VerifiedSource fixture writes raw index, record and relation
 * rows into a real workspace database. Each lookup is checked three ways: by the single-gig
 * verified_source query, by the batch SourceCandidates reader, and by the overload that is handed
 * the gig's parsed source. All three must give the same answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "views/agenda.hpp"
#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

// Builds a Google Calendar source of kind "derived" with the four identity members. update lets
// changes override or add members, so derived({{"externalId","e2"}}) differs from derived() only
// in externalId.
json derived(json changes = json::object()) {
  json source = {{"kind", "derived"},      {"provider", "googlecalendar"}, {"connectedAccountId", "a1"},
                 {"collectionId", "c1"},   {"externalId", "e1"}};
  source.update(changes);
  return source;
}

// Takes derived's members with the same changes, then forces kind to "import" after the update, so
// changes can never set the kind.
json imported(json changes = json::object()) {
  json source = derived(changes);
  source["kind"] = "import";
  return source;
}

// By these cases, same_source holds only when the gig side is derived and the schedule side is
// import, either directly or through a manual source's origin. The provider must be
// googlecalendar. connectedAccountId, collectionId and externalId must be equal non-empty strings,
// compared without trimming.
TEST(AgendaSources, SameSource) {
  // A manual gig whose origin is a derived source stands in for that origin, and the schedule is
  // matched against it.
  json manual_with_origin = {{"kind", "manual"}, {"origin", derived()}};
  struct Case {
    const char* name;
    json gig;
    json schedule;
    bool same;
  } cases[] = {
      {"four members equal", derived(), imported(), true},
      {"other externalId", derived(), imported({{"externalId", "e2"}}), false},
      {"empty account on both", derived({{"connectedAccountId", ""}}), imported({{"connectedAccountId", ""}}), false},
      {"account not trimmed", derived({{"connectedAccountId", "a1 "}}), imported(), false},
      {"number on both", derived({{"externalId", 7}}), imported({{"externalId", 7}}), false},
      {"manual gig with derived origin", manual_with_origin, imported(), true},
      {"manual schedule with import origin", derived(), json{{"kind", "manual"}, {"origin", imported()}}, true},
      {"manual gig without origin", json{{"kind", "manual"}}, imported(), false},
      {"gmail provider", derived({{"provider", "gmail"}}), imported({{"provider", "gmail"}}), false},
      {"gig imported, not derived", imported(), imported(), false},
      {"schedule derived, not imported", derived(), derived(), false},
      {"not objects", json("derived"), json(nullptr), false},
  };
  // Each failing case reports its name, so one bad row in the table does not hide the others.
  for (auto& c : cases) EXPECT_EQ(agenda::same_source(c.gig, c.schedule), c.same) << c.name;

  // Both sides lack collectionId: being equal by absence still does not count as a match.
  json gig = derived(), schedule = imported();
  gig.erase("collectionId");
  schedule.erase("collectionId");
  EXPECT_FALSE(agenda::same_source(gig, schedule)) << "collectionId missing on both";
}

// origin returns a manual source's origin member, or null when it has none. Any other value comes
// back unchanged, whether it is an object of another kind or not an object at all.
TEST(AgendaSources, Origin) {
  EXPECT_EQ(agenda::origin(json{{"kind", "manual"}}), json(nullptr));
  EXPECT_EQ(agenda::origin(json{{"kind", "manual"}, {"origin", "x"}}), json("x"));
  EXPECT_EQ(agenda::origin(json{{"kind", "import"}, {"origin", "x"}}), (json{{"kind", "import"}, {"origin", "x"}}));
  EXPECT_EQ(agenda::origin(json(42)), json(42));
}

class VerifiedSource : public ::testing::Test {
 protected:
  // Creates a workspace in the temporary directory and opens the domain database there. A failed
  // ASSERT in SetUp skips the test body.
  void SetUp() override {
    workspace_ = testing::make_workspace(dir_.path());
    auto opened = domain::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
  }

  // Writes the record_index row first and then the entity row. The entity name is spliced into the
  // SQL as a table name, so it must be a real table such as gigs or schedule.
  void record(const std::string& entity, const std::string& id, const json& source) {
    exec("INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)", entity, id);
    std::string sql = "INSERT INTO " + entity +
                      "(id,workspace_id,title,fields_json,source_json) VALUES(?1,?2,'t','{}',?3)";
    auto stmt = db_.prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error();
    // A string source is stored as it stands, which lets a test store text that is not JSON. Any
    // other value is serialised with json_text.
    stmt->bind_all(id, workspace_, source.is_string() ? source.get<std::string>() : json_text(source));
    auto done = stmt->run();
    ASSERT_TRUE(done) << done.error();
  }

  // Relations are directed: a link from a schedule entry to a gig is a different row from a link
  // in the other direction, as the g-reverse case depends on.
  void link(const std::string& from_entity, const std::string& from, const std::string& role,
            const std::string& to_entity, const std::string& to) {
    testing::insert_relation(db_, workspace_, from_entity, from, role, to_entity, to);
  }

  // Binds the workspace as ?1 and a and b as ?2 and ?3, so sql must use exactly those three
  // parameters.
  void exec(const std::string& sql, const std::string& a, const std::string& b) {
    auto stmt = db_.prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error();
    stmt->bind_all(workspace_, a, b);
    auto done = stmt->run();
    ASSERT_TRUE(done) << done.error();
  }

  // Flattens the lookup into one string: the schedule id, "none", or "error: " plus the message. A
  // plain EXPECT_EQ can then compare any of the three outcomes.
  std::string verified(const std::string& gig) {
    auto found = agenda::verified_source(db_, workspace_, gig);
    if (!found) return "error: " + found.error();
    return found->value_or("none");
  }

  // Every gig of the workspace asked about through the rows read at once
  // answers as when asked about alone.
  void expect_batch_agrees() {
    // Reads the workspace's candidate rows once. verified then answers for each gig from those
    // rows, given the gig's stored source text.
    auto all = agenda::SourceCandidates::read(db_, workspace_);
    ASSERT_TRUE(all);
    auto gigs = db_.prepare("SELECT id,source_json FROM gigs WHERE workspace_id=?1");
    ASSERT_TRUE(gigs);
    gigs->bind(1, workspace_);
    int asked = 0;
    while (*gigs->step()) {
      std::string id = gigs->text(0);
      auto found = all->verified(id, gigs->text(1));
      // The batch answer is an expected holding an optional whose value carries schedule_id. It is
      // flattened to the same three forms that verified produces.
      std::string batched = !found ? "error: " + found.error() : *found ? (*found)->schedule_id : "none";
      EXPECT_EQ(batched, verified(id)) << id;
      // And the record view's way, given the gig's own source.
      if (auto source = parse_json(gigs->text(1))) {
        auto held = agenda::verified_source(db_, workspace_, id, *source);
        EXPECT_EQ(!held ? "error: " + held.error() : held->value_or("none"), verified(id)) << id;
      }
      ++asked;
    }
    // Guards against a vacuous pass when the query finds no gigs at all.
    EXPECT_GT(asked, 0);
  }

  // Members are destroyed in reverse order, so db_ goes before dir_.
  testing::TempDir dir_;
  std::string workspace_;
  Db db_;
};

// Each gig tests one rule. Only gig-to-schedule links under the role "Schedule" count, and the
// linked entry must pass same_source. Exactly one match is needed: g-two's two matches give none,
// and g-one's second link, which points at another calendar, is ignored.
TEST_F(VerifiedSource, ExactlyOneMatchingScheduleLink) {
  record("gigs", "g-one", derived());
  record("gigs", "g-two", derived({{"externalId", "e2"}}));
  record("gigs", "g-none", derived({{"externalId", "e3"}}));
  record("gigs", "g-other-role", derived({{"externalId", "e4"}}));
  record("gigs", "g-reverse", derived({{"externalId", "e5"}}));
  record("schedule", "s-a", imported());
  record("schedule", "s-b", imported({{"collectionId", "c9"}}));
  record("schedule", "s-c", imported({{"externalId", "e2"}}));
  record("schedule", "s-d", imported({{"externalId", "e2"}}));
  record("schedule", "s-e", imported({{"externalId", "e4"}}));
  record("schedule", "s-f", imported({{"externalId", "e5"}}));

  link("gigs", "g-one", "Schedule", "schedule", "s-a");     // matches
  link("gigs", "g-one", "Schedule", "schedule", "s-b");     // linked but another calendar
  link("gigs", "g-two", "Schedule", "schedule", "s-c");     // two matches: ambiguous
  link("gigs", "g-two", "Schedule", "schedule", "s-d");
  link("gigs", "g-other-role", "Related", "schedule", "s-e");
  link("schedule", "s-f", "Schedule", "gigs", "g-reverse");

  EXPECT_EQ(verified("g-one"), "s-a");
  EXPECT_EQ(verified("g-two"), "none");
  EXPECT_EQ(verified("g-none"), "none");
  EXPECT_EQ(verified("g-other-role"), "none");
  EXPECT_EQ(verified("g-reverse"), "none");
  // A gig that was never recorded gives none, not an error.
  EXPECT_EQ(verified("g-missing"), "none");
  expect_batch_agrees();
}

TEST_F(VerifiedSource, StoredSourceThatIsNotJsonFails) {
  record("gigs", "g", derived());
  // json("{not json") is a JSON string, so record stores its text unparsed.
  record("schedule", "s", json("{not json"));
  link("gigs", "g", "Schedule", "schedule", "s");
  // A linked entry whose source cannot be parsed makes the lookup fail rather than being skipped.
  auto found = agenda::verified_source(db_, workspace_, "g");
  ASSERT_FALSE(found);
  EXPECT_FALSE(found.error().empty());
  expect_batch_agrees();
}

// Entries are read in id order, so of two broken ones the first by id
// gives the error; a link whose entry row is gone is passed over.
TEST_F(VerifiedSource, EntriesAreReadInIdOrder) {
  record("gigs", "g", derived());
  record("schedule", "s-2", json("[1,"));
  record("schedule", "s-1", json("{x"));
  // s-0 gets an index row but no schedule row: this is the link whose entry row is gone.
  exec("INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)", "schedule", "s-0");
  link("gigs", "g", "Schedule", "schedule", "s-2");
  link("gigs", "g", "Schedule", "schedule", "s-1");
  link("gigs", "g", "Schedule", "schedule", "s-0");
  // s-1 sorts before s-2 by id, so its parse error is the one reported, even though s-2 was linked
  // first.
  EXPECT_EQ(verified("g"), "error: " + parse_json("{x").error());
  expect_batch_agrees();

  // h links to the missing s-0 and to a valid t. The missing one is passed over and t matches.
  record("gigs", "h", derived());
  record("schedule", "t", imported());
  link("gigs", "h", "Schedule", "schedule", "s-0");
  link("gigs", "h", "Schedule", "schedule", "t");
  EXPECT_EQ(verified("h"), "t");
  expect_batch_agrees();
}

// By these cases, source_summary keeps only kind, provider and observedAt, and only when each is
// non-empty text without C0 or C1 control characters. kind is kept at 32 characters and dropped at
// 33. A provider of 160 two-byte scalars is kept. observedAt needs both a time and an offset. A
// manual source with an object origin is summarised from that origin. A text origin is ignored,
// and the manual source's own members are kept.
TEST(AgendaSources, SourceSummary) {
  const json full = {{"kind", "import"}, {"provider", "googlecalendar"}, {"observedAt", "2024-05-01T10:00:00Z"}};
  struct Case {
    const char* name;
    json source;
    json summary;
  } cases[] = {
      {"all three", full, full},
      {"extra members dropped", json{{"kind", "import"}, {"externalId", "e1"}}, json{{"kind", "import"}}},
      {"observedAt without time",
       json{{"kind", "import"}, {"provider", "googlecalendar"}, {"observedAt", "2024-05-01"}},
       json{{"kind", "import"}, {"provider", "googlecalendar"}}},
      {"observedAt without offset", json{{"observedAt", "2024-05-01T10:00:00"}}, json::object()},
      {"kind of 33", json{{"kind", std::string(33, 'k')}}, json::object()},
      {"kind of 32", json{{"kind", std::string(32, 'k')}}, json{{"kind", std::string(32, 'k')}}},
      {"provider with line feed", json{{"provider", "google\ncalendar"}}, json::object()},
      {"provider with C1 control", json{{"provider", "google\u0085"}}, json::object()},
      {"provider of 160 scalars",
       json{{"provider", [] { std::string s; for (int i = 0; i < 160; ++i) s += "\u00e9"; return s; }()}},
       json{{"provider", [] { std::string s; for (int i = 0; i < 160; ++i) s += "\u00e9"; return s; }()}}},
      {"empty and non-text", json{{"kind", ""}, {"provider", 3}}, json::object()},
      {"manual with origin object", json{{"kind", "manual"}, {"origin", full}}, full},
      {"manual with origin text", json{{"kind", "manual"}, {"origin", "x"}, {"provider", "p"}},
       json{{"kind", "manual"}, {"provider", "p"}}},
      {"not an object", json("import"), json::object()},
      {"null", json(nullptr), json::object()},
  };
  // Compares serialised text, so member order and value types must match exactly, not just equal
  // as JSON.
  for (auto& c : cases) EXPECT_EQ(json_text(agenda::source_summary(c.source)), json_text(c.summary)) << c.name;
}

}  // namespace
}  // namespace vexa
