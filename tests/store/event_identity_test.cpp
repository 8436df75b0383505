/*
 * Table-driven tests for event_identity::kind and event_identity::project. kind turns a gig's
 * "Work kind" text into a record kind, while "schedule" records are always calendar events.
 * project builds the identity object for "gigs" and "schedule" records, with the classification
 * basis, a length-capped raw type and a source reference. It returns null for the other entities
 * tried here. Each table row feeds one call and compares the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/event_identity.hpp"

namespace vexa {
namespace {

// "Work kind" must match exactly, including case and trailing spaces. A non-text value, a missing
// field or null fields all give "unclassified". The "schedule" entity ignores the field, but
// "tasks" is still classified by it.
TEST(EventIdentity, Kind) {
  struct Case {
    const char* entity;
    json fields;
    const char* kind;
  } cases[] = {
      {"gigs", json{{"Work kind", "Performance"}}, "performance"},
      {"gigs", json{{"Work kind", "Crew / work"}}, "crew_work"},
      {"gigs", json{{"Work kind", "Other"}}, "other"},
      {"gigs", json{{"Work kind", "performance"}}, "unclassified"},
      {"gigs", json{{"Work kind", "Other "}}, "unclassified"},
      {"gigs", json{{"Work kind", 1}}, "unclassified"},
      {"gigs", json::object(), "unclassified"},
      {"gigs", json(nullptr), "unclassified"},
      {"schedule", json{{"Work kind", "Other"}}, "calendar_event"},
      {"tasks", json{{"Work kind", "Performance"}}, "performance"},
  };
  for (auto& c : cases)
    EXPECT_EQ(event_identity::kind(c.entity, c.fields), c.kind) << c.entity << " " << c.fields.dump();
}

// The basis is "explicit_work_kind" whenever the field exists, even with an unknown or empty
// value. The raw type cap of 160 counts Unicode scalars, not bytes: "é" plus 160 't' is 161
// scalars, so it is cut to "é" plus 159 't' and flagged truncated.
TEST(EventIdentity, ProjectNamesKindBasisAndType) {
  struct Case {
    const char* name;
    const char* entity;
    json fields;
    json expected;  // only the members checked
  } cases[] = {
      {"performance", "gigs", json{{"Work kind", "Performance"}},
       json{{"recordKind", "performance"}, {"classificationBasis", "explicit_work_kind"}}},
      {"lower case work kind", "gigs", json{{"Work kind", "performance"}},
       json{{"recordKind", "unclassified"}, {"classificationBasis", "explicit_work_kind"}}},
      {"empty work kind still explicit", "gigs", json{{"Work kind", ""}},
       json{{"classificationBasis", "explicit_work_kind"}}},
      {"no work kind", "gigs", json::object(), json{{"recordKind", "unclassified"}, {"classificationBasis", "unset"}}},
      {"schedule ignores work kind", "schedule", json{{"Work kind", "Other"}},
       json{{"recordKind", "calendar_event"}, {"classificationBasis", "calendar_entity"}}},
      {"type of 160", "gigs", json{{"Type", std::string(160, 't')}},
       json{{"rawType", std::string(160, 't')}, {"rawTypeTruncated", false}}},
      {"type of 161 scalars", "gigs", json{{"Type", "\u00e9" + std::string(160, 't')}},
       json{{"rawType", "\u00e9" + std::string(159, 't')}, {"rawTypeTruncated", true}}},
      {"numeric type", "gigs", json{{"Type", 5}}, json{{"rawType", nullptr}, {"rawTypeTruncated", false}}},
  };
  for (auto& c : cases) {
    json got = event_identity::project(c.entity, c.fields, json{{"kind", "manual"}});
    ASSERT_TRUE(got.is_object()) << c.name;
    // Besides these members, the object carries sourceRef and sourceRefTruncated, which the
    // SourceRef test reads.
    EXPECT_EQ(got.size(), 6u) << c.name;
    for (auto& [key, value] : c.expected.items()) EXPECT_EQ(got[key], value) << c.name << " " << key;
  }
  for (const char* entity : {"tasks", "notes", "contacts"})
    EXPECT_TRUE(event_identity::project(entity, json::object(), json::object()).is_null()) << entity;
}

// A manual source gets a reference only from its origin, and a missing collectionId becomes null.
// Any text member over 512 characters drops the whole reference and sets the flag, even when the
// reference would be null anyway. Non-text members are copied without a length check.
TEST(EventIdentity, SourceRef) {
  const json ref_e1 = {{"collectionId", nullptr}, {"externalId", "e1"}, {"kind", "import"}, {"provider", "googlecalendar"}};
  auto imported = [](std::string external) {
    return json{{"kind", "import"}, {"provider", "googlecalendar"}, {"collectionId", "c1"}, {"externalId", external}};
  };
  struct Case {
    const char* name;
    json source;
    json ref;
    bool truncated;
  } cases[] = {
      {"manual without origin", json{{"kind", "manual"}}, nullptr, false},
      {"manual with origin",
       json{{"kind", "manual"}, {"origin", {{"kind", "import"}, {"provider", "googlecalendar"}, {"externalId", "e1"}}}},
       ref_e1, false},
      {"externalId of 512", imported(std::string(512, 'x')),
       json{{"collectionId", "c1"}, {"externalId", std::string(512, 'x')}, {"kind", "import"}, {"provider", "googlecalendar"}},
       false},
      {"externalId of 513", imported(std::string(513, 'x')), nullptr, true},
      {"provider not text", json{{"kind", "import"}, {"provider", 1}, {"externalId", "e1"}}, nullptr, false},
      {"long member without provider", json{{"kind", std::string(513, 'k')}}, nullptr, true},
      {"long non-text never counts",
       json{{"provider", "p"}, {"externalId", json::array({std::string(600, 'x')})}},
       json{{"collectionId", nullptr}, {"externalId", json::array({std::string(600, 'x')})}, {"kind", nullptr},
            {"provider", "p"}},
       false},
      {"source not an object", json("import"), nullptr, false},
  };
  for (auto& c : cases) {
    // Empty fields and the "gigs" entity leave the source as the only input that shapes sourceRef.
    json got = event_identity::project("gigs", json::object(), c.source);
    EXPECT_EQ(json_text(got["sourceRef"]), json_text(c.ref)) << c.name;
    EXPECT_EQ(got["sourceRefTruncated"], c.truncated) << c.name;
  }
}

}  // namespace
}  // namespace vexa
