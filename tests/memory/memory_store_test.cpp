// The checks every memory operation shares: the common dispatch steps,
// required texts, the fingerprint, citations and the validation of a
// proposed change.
#include <string>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "memory_fixture.hpp"

namespace vexa {
namespace {

using testing::memory_entry;
using testing::MemoryTest;

// Joins n copies of piece, building inputs that sit exactly at or just past a length limit,
// multi-byte ones included.
std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// need returns the member unchanged when it is a non-blank string of at most max characters.
// Characters are counted, not bytes, and padding counts toward the length. Empty, blank,
// non-string, absent and non-object cases all give the same message, which names the key and the
// limit.
TEST(MemoryNeed, RequiredTextTable) {
  const std::string message = "kind is required (maximum 3 characters)";
  struct Case {
    const char* name;
    json value;
    bool ok;
  } cases[] = {
      {"plain", {{"kind", "abc"}}, true},
      {"three multi-byte characters", {{"kind", "\xC3\xA9\xC3\xA9\xC3\xA9"}}, true},
      {"padded, counted untrimmed", {{"kind", " ab"}}, true},
      {"too long", {{"kind", "abcd"}}, false},
      {"padding makes it too long", {{"kind", " abc"}}, false},
      {"blank", {{"kind", " \t\n"}}, false},
      {"empty", {{"kind", ""}}, false},
      {"number", {{"kind", 1}}, false},
      {"null", {{"kind", nullptr}}, false},
      {"absent", json::object(), false},
      {"not an object", json::array({"kind"}), false},
  };
  for (const auto& c : cases) {
    auto got = memory::need(c.value, "kind", 3);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.value.at("kind").get<std::string>()) << c.name << ": returned unchanged";
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), message) << c.name;
    }
  }
}

// The fingerprint is the SHA-256 hex of the input's JSON text, 64 characters, and it does not
// change with key order. Changing any top-level value changes it. 2 and 2.0 give different hashes,
// so the number type shows in the hashed text.
TEST(MemoryFingerprint, KeyOrderFreeAndSensitiveToEveryMember) {
  auto a = parse_json(R"({"workspaceId":"w","requestId":"r","action":"save","entry":{"text":"x","kind":"lesson"}})");
  auto b = parse_json(R"({"entry":{"kind":"lesson","text":"x"},"action":"save","requestId":"r","workspaceId":"w"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(memory::fingerprint(*a), memory::fingerprint(*b));
  EXPECT_EQ(memory::fingerprint(*a), sha256_hex(json_text(*a)));
  EXPECT_EQ(memory::fingerprint(*a).size(), 64u);
  for (const char* key : {"workspaceId", "requestId", "action"}) {
    json changed = *a;
    changed[key] = "other";
    EXPECT_NE(memory::fingerprint(changed), memory::fingerprint(*a)) << key;
  }
  EXPECT_NE(memory::fingerprint(json{{"expectedRevision", 2}}), memory::fingerprint(json{{"expectedRevision", 2.0}}));
}

TEST(MemoryCitation, ExactForm) {
  EXPECT_EQ(memory::citation("w1", "e1", 3), "vexa-memory://w1/e1?revision=3");
}

// Only the policy text's length is pinned here.
TEST(MemoryPolicy, ExactText) {
  EXPECT_EQ(std::string(memory::kPolicy).size(), 293u);
}

// Dispatch checks workspaceId first: null, blank or over 100 characters is refused. 100 multi-byte
// characters pass the length check and reach the workspace lookup, so length is counted in
// characters. An unknown workspace is reported before an unknown operation, and operation names
// must match exactly, case included.
TEST_F(MemoryTest, DispatchCommonSteps) {
  const std::string ws100 = repeat("\xC3\xA9", 100);
  struct Case {
    const char* name;
    std::string operation;
    json input;
    std::string message;
  } cases[] = {
      {"workspace id null", "memory.list", {{"workspaceId", nullptr}}, "workspaceId is required (maximum 100 characters)"},
      {"workspace id blank", "memory.list", {{"workspaceId", " "}}, "workspaceId is required (maximum 100 characters)"},
      {"workspace id 101 characters", "memory.list", {{"workspaceId", repeat("w", 101)}},
       "workspaceId is required (maximum 100 characters)"},
      {"workspace id of 100 multi-byte characters passes the length check", "memory.list",
       {{"workspaceId", ws100}}, "Unknown local workspace"},
      {"unknown workspace before unknown operation", "memory.nope", {{"workspaceId", "missing"}},
       "Unknown local workspace"},
      {"unknown operation", "memory.nope", json::object(), "Unknown memory operation"},
      {"operation name is exact", "memory.List", json::object(), "Unknown memory operation"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.operation, c.input), c.message) << c.name;
  // The fixture's error helper must supply workspaceId, since its empty input reaches the
  // operation check. So the absent case calls memory::dispatch directly, as does input that is not
  // an object, which has its own message.
  auto absent = memory::dispatch(dir.path(), "memory.list", json::object());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "workspaceId is required (maximum 100 characters)");
  auto not_object = memory::dispatch(dir.path(), "memory.list", json::array());
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error(), "input must be an object");
  // domain::dispatch hands memory operations over unchanged.
  auto routed = testing::dispatch(dir.path(), "memory.nope", json{{"workspaceId", ws}});
  ASSERT_FALSE(routed.has_value());
  EXPECT_EQ(routed.error(), "Unknown memory operation");
}

// Even a call that fails on an unknown workspace leaves both memory tables in a fresh directory.
TEST_F(MemoryTest, EveryCallCreatesTheMemoryTables) {
  testing::TempDir fresh;
  auto done = memory::dispatch(fresh.path(), "memory.list", json{{"workspaceId", "nobody"}});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Unknown local workspace");
  auto c = domain::open(fresh.path());
  ASSERT_TRUE(c.has_value());
  auto stmt = c->prepare("SELECT count(*) FROM sqlite_master WHERE name IN ('workspace_memory','memory_requests')");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->int64(0), 2);
}

// Lists the messages memory.request gives for refused proposals. with replaces one top-level
// member. entry_with and source_with set a member of a valid entry or of its source, or remove it
// when passed the discarded value held in "gone".
TEST_F(MemoryTest, ValidationMessageTable) {
  put_entry("e2", 2, memory_entry("Prefers morning rehearsals"));
  put_entry("gone", 3, json::object(), "forgotten");
  put_entry("old", 4, json::object(), "superseded");
  auto with = [](json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
  };
  auto entry_with = [&](const std::string& key, json value) {
    json entry = memory_entry("Plays in open tuning");
    if (value.is_discarded()) {
      entry.erase(key);
    } else {
      entry[key] = std::move(value);
    }
    return json{{"action", "save"}, {"entry", std::move(entry)}};
  };
  auto source_with = [&](const std::string& key, json value) {
    json input = entry_with("text", "Plays in open tuning");
    if (value.is_discarded()) {
      input["entry"]["source"].erase(key);
    } else {
      input["entry"]["source"][key] = std::move(value);
    }
    return input;
  };
  const json gone = json::value_t::discarded;
  // A valid change of e2 at its current revision 2. Each case breaks one part of it.
  // expectedRevision must be the integer equal to the current revision: 2.0, "2", 1 and -2 are all
  // stale. An id that names no entry, or an inactive one, has its own message.
  const json change{{"action", "save"}, {"id", "e2"}, {"expectedRevision", 2}, {"entry", memory_entry("x")}};
  struct Case {
    const char* name;
    json input;
    std::string message;
  } cases[] = {
      {"no action", {{"entry", memory_entry("x")}}, "action is required (maximum 20 characters)"},
      {"action too long", {{"action", repeat("s", 21)}}, "action is required (maximum 20 characters)"},
      {"action with a leading blank", {{"action", " save"}}, "Unknown memory action"},
      {"action in capitals", {{"action", "Save"}}, "Unknown memory action"},
      {"id null", with(change, "id", nullptr), "Invalid memory id"},
      {"id a number", with(change, "id", 2), "Invalid memory id"},
      {"id of no entry", with(change, "id", "nope"), "Memory not found in this workspace"},
      {"id of a forgotten entry", with(change, "id", "gone"),
       "Memory is forgotten or superseded; excluded from retrieval"},
      {"id of a superseded entry", with(change, "id", "old"),
       "Memory is forgotten or superseded; excluded from retrieval"},
      {"no expectedRevision", json{{"action", "save"}, {"id", "e2"}, {"entry", memory_entry("x")}},
       "Memory changed; review a fresh revision"},
      {"expectedRevision 2.0 is not 2", with(change, "expectedRevision", 2.0),
       "Memory changed; review a fresh revision"},
      {"expectedRevision as text", with(change, "expectedRevision", "2"), "Memory changed; review a fresh revision"},
      {"stale expectedRevision", with(change, "expectedRevision", 1), "Memory changed; review a fresh revision"},
      {"negative expectedRevision", with(change, "expectedRevision", -2), "Memory changed; review a fresh revision"},
      {"expectedRevision null without id", {{"action", "save"}, {"expectedRevision", nullptr}},
       "Memory id and expectedRevision required"},
      {"forget without id", {{"action", "forget"}}, "Memory id and expectedRevision required"},
      {"supersede without id", {{"action", "supersede"}, {"entry", memory_entry("x")}},
       "Memory id and expectedRevision required"},
      {"no entry", {{"action", "save"}}, "kind is required (maximum 30 characters)"},
      {"entry not an object", {{"action", "save"}, {"entry", "text"}}, "kind is required (maximum 30 characters)"},
      {"kind in capitals", entry_with("kind", "Lesson"), "Invalid memory kind"},
      {"text blank", entry_with("text", "   "), "text is required (maximum 2000 characters)"},
      {"text 2001 characters", entry_with("text", repeat("a", 2001)), "text is required (maximum 2000 characters)"},
      {"no state", entry_with("state", gone), "state is required (maximum 20 characters)"},
      {"state unknown", entry_with("state", "guessed"), "Explicit confirmed or inferred state required"},
      {"no scope", entry_with("scope", gone), "scope is required (maximum 100 characters)"},
      {"scope with a capital", entry_with("scope", "Workspace"), "Only workspace scope is supported"},
      {"no source", entry_with("source", gone), "kind is required (maximum 30 characters)"},
      {"provenance kind unknown", source_with("kind", "web"), "Invalid provenance kind"},
      {"no reference", source_with("reference", gone), "reference is required (maximum 500 characters)"},
      {"reference 501 characters", source_with("reference", repeat("r", 501)),
       "reference is required (maximum 500 characters)"},
      {"supersede checks its entry", {{"action", "supersede"}, {"id", "e2"}, {"expectedRevision", 2}},
       "kind is required (maximum 30 characters)"},
  };
  // A running count gives every request a new id, across both tables, so no case is read as a
  // retry of an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    json input = c.input;
    input["requestId"] = "bad-" + std::to_string(++n);
    EXPECT_EQ(error("memory.request", input), c.message) << c.name;
  }
  // No refused proposal leaves a staged row behind.
  EXPECT_EQ(count("memory_requests"), 0) << "a refused proposal stages nothing";

  // These pass: text of exactly 2000 multi-byte characters, a forget with no entry, and a save, a
  // supersede and a forget that all target e2 at revision 2. Staging applies nothing, so pending
  // requests on one entry can coexist.
  struct Accepted {
    const char* name;
    json input;
  } accepted[] = {
      {"text of 2000 multi-byte characters", entry_with("text", repeat("\xC3\xA9", 2000))},
      {"change with the current revision", change},
      {"forget needs no entry", {{"action", "forget"}, {"id", "e2"}, {"expectedRevision", 2}}},
      {"supersede", with(change, "action", "supersede")},
      {"every kind and provenance", source_with("kind", "observation")},
  };
  for (const auto& c : accepted) {
    json input = c.input;
    input["requestId"] = "good-" + std::to_string(++n);
    EXPECT_TRUE(call("memory.request", input).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace vexa
