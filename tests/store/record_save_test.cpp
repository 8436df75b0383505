// records.save end to end on the real server, with the stored rows checked
// through SQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

using testing::Server;
using testing::TempDir;

// Compared verbatim, so any change of wording fails every stale-record case.
constexpr const char* kChanged =
    "record changed since it was opened. Your edits are still here; copy them, then reopen the record and try "
    "again";
// The text expected for every step the currency lock refuses.
constexpr const char* kCurrency =
    "currency cannot change after monetary records exist; export and convert values explicitly before changing "
    "currency";

// Members initialize in declaration order: the directory, then the workspace made in it, then the
// server started on it. Moving server above ws would start it before the workspace exists.
class RecordSave : public ::testing::Test {
 protected:
  TempDir dir;
  std::string ws = testing::make_workspace(dir.path());
  Server server{dir.path()};

  // The fixture workspace is added only when missing, so cases can send another or an unknown
  // workspaceId.
  json args(json a) {
    if (!a.contains("workspaceId")) a["workspaceId"] = ws;
    return a;
  }
  // save expects success and returns the tool result. refuse expects an error and returns its
  // text.
  json save(const json& a) { return server.ok("vexa_records_save", args(a)); }
  std::string refuse(const json& a) { return server.error("vexa_records_save", args(a)); }
  json read(const std::string& entity, const std::string& id) {
    return server.ok("vexa_records_get", {{"workspaceId", ws}, {"entity", entity}, {"id", id}, {"detail", "full"}});
  }

  // One value of a query on the live database (NULL as json null).
  json sql(const std::string& query, const std::vector<std::string>& params = {}) {
    auto db = Db::open(dir / "vexa.sqlite");
    EXPECT_TRUE(db) << db.error();
    auto stmt = db->prepare(query);
    EXPECT_TRUE(stmt) << stmt.error();
    // Parameters are bound as text from 1, matching ?1, ?2 in the queries.
    for (std::size_t i = 0; i < params.size(); ++i) stmt->bind(static_cast<int>(i + 1), params[i]);
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << query;
    // The column's storage type picks the json type, so tests tell null, integer, real and text
    // apart. Hours stored as real 2.0 compares equal only to json 2.0.
    switch (stmt->type(0)) {
      case SQLITE_NULL: return nullptr;
      case SQLITE_INTEGER: return stmt->int64(0);
      case SQLITE_FLOAT: return stmt->real(0);
      default: return stmt->text(0);
    }
  }
  // Requires an integer result; get throws for null or text.
  int64_t count(const std::string& query, const std::vector<std::string>& params = {}) {
    return sql(query, params).get<int64_t>();
  }
};

// Pads a text member so the object's compact JSON is exactly `bytes` long.
json padded(json object, const std::string& key, std::size_t bytes) {
  // The empty value is set first so that the size is measured with the key present. For
  // {"Priority":""}, which is 15 bytes, a target of 32000 adds 31985 x's. bytes must be at least
  // that empty size.
  object[key] = "";
  object[key] = std::string(bytes - json_text(object).size(), 'x');
  return object;
}

TEST_F(RecordSave, RefusalsWriteNothing) {
  // The existing record supplies a real id for the expectedRecord case and the baseline counts
  // checked at the end.
  std::string existing = save({{"entity", "tasks"}, {"title", "Existing"}}).at("id");
  int64_t rows_before = count("SELECT count(*) FROM record_index");
  struct Case {
    const char* name;
    json input;
    std::string message;
  };
  // Bounds traced: the title is trimmed before its 501 bytes are refused. Entity names are
  // case-sensitive, and a null fieldsMode is refused rather than defaulted. Oversize fields and
  // source share one message. An expectedRecord on an unknown id answers kChanged, not "not
  // found".
  const std::vector<Case> cases = {
      {"blank title", {{"entity", "tasks"}, {"title", " \t "}}, "title is required"},
      {"title 501 bytes", {{"entity", "tasks"}, {"title", "  " + std::string(501, 'a') + "  "}}, "title too long"},
      {"unknown entity", {{"entity", "Tasks"}, {"title", "T"}}, "unknown entity: Tasks"},
      {"unknown workspace", {{"workspaceId", "nope"}, {"entity", "tasks"}, {"title", "T"}}, "workspace not found"},
      {"fieldsMode case", {{"entity", "tasks"}, {"title", "T"}, {"fieldsMode", "Merge"}},
       "fieldsMode must be merge or replace"},
      {"fieldsMode null", {{"entity", "tasks"}, {"title", "T"}, {"fieldsMode", nullptr}},
       "fieldsMode must be merge or replace"},
      {"replace without fields", {{"entity", "tasks"}, {"title", "T"}, {"fieldsMode", "replace"}},
       "fieldsMode replace requires an object fields"},
      {"empty id", {{"entity", "tasks"}, {"title", "T"}, {"id", ""}}, "invalid id"},
      {"id 201 bytes", {{"entity", "tasks"}, {"title", "T"}, {"id", std::string(201, 'i')}}, "invalid id"},
      {"expectedRecord incomplete",
       {{"entity", "tasks"}, {"title", "T"}, {"id", existing}, {"expectedRecord", {{"title", "Existing"}}}},
       "expectedRecord requires title, fields, and source"},
      {"expectedRecord on a new id",
       {{"entity", "tasks"},
        {"title", "T"},
        {"id", "new-id"},
        {"expectedRecord", {{"title", "T"}, {"fields", json::object()}, {"source", {{"kind", "manual"}}}}}},
       kChanged},
      {"source null", {{"entity", "tasks"}, {"title", "T"}, {"source", nullptr}}, "source.kind is required"},
      {"source kind number", {{"entity", "tasks"}, {"title", "T"}, {"source", {{"kind", 1}}}},
       "source.kind is required"},
      {"calendar without provider", {{"entity", "tasks"}, {"title", "T"}, {"source", {{"kind", "calendar"}}}},
       "source.provider required for import"},
      {"import without external id",
       {{"entity", "tasks"}, {"title", "T"}, {"source", {{"kind", "import"}, {"provider", "gmail"}}}},
       "source.externalId required for import"},
      {"fields 32,001 bytes",
       {{"entity", "tasks"}, {"title", "T"}, {"fields", padded(json::object(), "Priority", 32001)}},
       "record detail exceeds local limit"},
      {"source 2,001 bytes",
       {{"entity", "tasks"}, {"title", "T"}, {"source", padded({{"kind", "manual"}}, "note", 2001)}},
       "record detail exceeds local limit"},
      {"unknown field", {{"entity", "tasks"}, {"title", "T"}, {"fields", {{"Fee", 1}}}}, "unknown tasks field: Fee"},
  };
  // After every refusal, the index rows, the tasks and the single save entry from the setup record
  // are unchanged.
  for (const auto& c : cases) EXPECT_EQ(refuse(c.input), c.message) << c.name;
  EXPECT_EQ(count("SELECT count(*) FROM record_index"), rows_before);
  EXPECT_EQ(count("SELECT count(*) FROM tasks"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE operation='records.save'"), 1);
}

TEST_F(RecordSave, AcceptsBoundsAndTrimsTitle) {
  json trimmed = save({{"entity", "tasks"}, {"title", "  Rehearsal  "}});
  EXPECT_EQ(trimmed.at("title"), "Rehearsal");
  EXPECT_EQ(sql("SELECT title FROM tasks WHERE id=?1", {trimmed.at("id")}), "Rehearsal");
  EXPECT_EQ(trimmed.at("source"), json({{"kind", "manual"}}));
  // The default source is manual, and a manual record stores a NULL source_key.
  EXPECT_TRUE(sql("SELECT source_key FROM tasks WHERE id=?1", {trimmed.at("id")}).is_null());

  std::string title500 = std::string(498, 'a') + "\xC3\xA9";  // 500 bytes, 499 characters
  EXPECT_EQ(save({{"entity", "tasks"}, {"title", title500}}).at("title"), title500);
  std::string id200(200, 'i');
  EXPECT_EQ(save({{"entity", "tasks"}, {"title", "T"}, {"id", id200}}).at("id"), id200);
  // A non-string or null id is ignored and a new one generated. It is 36 characters with '4' at
  // index 14, the version digit in a v4 UUID's text form.
  for (json id : {json(7), json(nullptr)}) {
    std::string made = save({{"entity", "tasks"}, {"title", "T"}, {"id", id}}).at("id");
    EXPECT_EQ(made.size(), 36u) << id;
    EXPECT_EQ(made[14], '4') << id;
  }
  // Exactly at the limits, 32000 bytes of fields and 2000 of source, the save is accepted and
  // echoed back.
  json big = padded(json::object(), "Priority", 32000);
  EXPECT_EQ(save({{"entity", "tasks"}, {"title", "T"}, {"fields", big}}).at("fields"), big);
  json source = padded({{"kind", "manual"}}, "note", 2000);
  EXPECT_EQ(save({{"entity", "tasks"}, {"title", "T"}, {"source", source}}).at("source"), source);
}

TEST_F(RecordSave, MergeKeepsUnnamedFieldsAndReplaceDropsThem) {
  std::string id = save({{"entity", "gigs"}, {"title", "Gig"}, {"fields", {{"Hours", 1}, {"Guest List Spots", 2}}}})
                       .at("id");
  // Under merge, Hours is kept, Guest List Spots is updated, and a null Requirements is stored as
  // a null value rather than removing the key.
  json change = {{"Guest List Spots", 3}, {"Requirements", nullptr}};
  json merged = save({{"entity", "gigs"}, {"title", "Gig"}, {"id", id}, {"fields", change}});
  EXPECT_EQ(merged.at("fields"), json({{"Hours", 1}, {"Guest List Spots", 3}, {"Requirements", nullptr}}));
  // Under replace, the stored fields become exactly the sent object, so Hours is gone.
  json replaced = save({{"entity", "gigs"}, {"title", "Gig"}, {"id", id}, {"fields", change}, {"fieldsMode", "replace"}});
  EXPECT_EQ(replaced.at("fields"), change);
  json emptied =
      save({{"entity", "gigs"}, {"title", "Gig"}, {"id", id}, {"fields", json::object()}, {"fieldsMode", "replace"}});
  EXPECT_EQ(emptied.at("fields"), json::object());
  // The column holds compact JSON text, "{}" for an emptied record.
  EXPECT_EQ(sql("SELECT fields_json FROM gigs WHERE id=?1", {id}), "{}");
}

TEST_F(RecordSave, ExpectedRecordComparesByContent) {
  json fields = {{"Hours", 2}, {"Status", "Confirmed"}, {"Requirements", "PA"}};
  json saved = save({{"entity", "gigs"}, {"title", "Gig"}, {"fields", fields}});
  std::string id = saved.at("id");
  // The snapshot holds the three parts expectedRecord requires, equal to what was stored.
  json snapshot = {{"title", "Gig"}, {"fields", fields}, {"source", {{"kind", "manual"}}}};
  struct Case {
    const char* name;
    json expected;
    bool accepted;
  };
  json as_float = snapshot;
  as_float["fields"]["Hours"] = 2.0;
  json other_kind = snapshot;
  other_kind["source"]["kind"] = "import";
  json other_title = snapshot;
  other_title["title"] = "Gig ";
  // Comparison is by typed value and exact text: integer 2 differs from 2.0, and a trailing blank
  // in the title is not trimmed away. Only identical content is accepted.
  const std::vector<Case> cases = {
      {"integer written as 2.0", as_float, false},
      {"source kind differs", other_kind, false},
      {"title differs by a blank", other_title, false},
      {"same content", snapshot, true},
  };
  for (const auto& c : cases) {
    json input = {{"entity", "gigs"}, {"title", "Gig"}, {"id", id}, {"expectedRecord", c.expected}};
    if (c.accepted) EXPECT_EQ(save(input).at("id"), id) << c.name;
    else EXPECT_EQ(refuse(input), kChanged) << c.name;
  }
  // Members in another order are the same record: the text sent here lists
  // them out of order on purpose.
  std::string line = R"({"jsonrpc":"2.0","id":99,"method":"tools/call","params":{"name":"vexa_records_save",)"
                     R"("arguments":{"workspaceId":")" +
                     ws + R"(","entity":"gigs","title":"Gig","id":")" + id +
                     R"(","expectedRecord":{"source":{"kind":"manual"},"fields":{"Status":"Confirmed",)"
                     R"("Requirements":"PA","Hours":2},"title":"Gig"}}}})";
  // A raw request line bypasses the fixture's json building, so the member order sent is exactly
  // as written. isError false means the reordered expectation matched.
  server.send_line(line);
  json answer = json::parse(*server.read_line());
  EXPECT_FALSE(answer.at("result").at("isError").get<bool>()) << answer.dump();
}

TEST_F(RecordSave, CurrencyIsLockedOnceMoneyExists) {
  std::string profile = "me";
  // Every profile step targets the one record "me". mode picks merge or replace.
  auto profile_save = [&](json fields, const char* mode = "merge") {
    return json{{"entity", "profile"}, {"title", "Me"}, {"id", profile}, {"fields", fields}, {"fieldsMode", mode}};
  };
  struct Step {
    const char* name;
    json input;
    std::string message;  // empty: accepted
  };
  // The steps run in order and build on each other. Currency changes freely until a gig with a fee
  // exists. After that, a merge without Currency keeps USD and passes, a replace would drop it and
  // is refused, and a new profile without currency is refused too.
  const std::vector<Step> steps = {
      {"first currency", profile_save({{"Currency", "USD"}}), ""},
      {"change without money", profile_save({{"Currency", "EUR"}}), ""},
      {"change back", profile_save({{"Currency", "USD"}}), ""},
      {"a gig with a fee", {{"entity", "gigs"}, {"title", "Paid gig"}, {"fields", {{"Fee", 90000}}}}, ""},
      {"change with money", profile_save({{"Currency", "EUR"}}), kCurrency},
      {"merge edit keeps currency", profile_save({{"Invoice Prefix", "INV"}}), ""},
      {"replace drops currency", profile_save({{"Invoice Prefix", "INV"}}, "replace"), kCurrency},
      {"new profile without currency",
       {{"entity", "profile"}, {"title", "Other"}, {"fields", {{"Invoice Prefix", "X"}}}},
       kCurrency},
      {"same currency again", profile_save({{"Currency", "USD"}}), ""},
  };
  for (const auto& s : steps) {
    if (s.message.empty()) save(s.input);
    else EXPECT_EQ(refuse(s.input), s.message) << s.name;
  }
  // The final state: USD kept and only the one profile row, since the second profile was refused.
  EXPECT_EQ(sql("SELECT json_extract(fields_json,'$.Currency') FROM profile WHERE id='me'"), "USD");
  EXPECT_EQ(count("SELECT count(*) FROM profile"), 1);
}

TEST_F(RecordSave, DerivesQueryColumnsFromFinalFields) {
  struct Case {
    const char* name;
    std::string entity;
    json fields;
    json money, status, occurred, rate, hours;
  };
  // Traced: a gig maps Fee, Status, Date, Rate Type and Hours, with integer 2 stored as real 2.0.
  // A finance maps Amount. A profile maps Default Day Rate, not the hourly rate. A task's Due Date
  // does not fill occurred_at.
  const std::vector<Case> cases = {
      {"gig",
       "gigs",
       {{"Fee", 900}, {"Status", "Confirmed"}, {"Date", "2025-06-14"}, {"Rate Type", "Flat"}, {"Hours", 2}},
       900, "Confirmed", "2025-06-14", "Flat", 2.0},
      {"gig without fee", "gigs", {{"Hours", 1.5}}, nullptr, nullptr, nullptr, nullptr, 1.5},
      {"finance", "finances", {{"Amount", 1250}, {"Date", "2025-01-02"}}, 1250, nullptr, "2025-01-02", nullptr,
       nullptr},
      {"profile day rate", "profile", {{"Default Day Rate", 40000}, {"Default Hourly Rate", 5000}}, 40000, nullptr,
       nullptr, nullptr, nullptr},
      {"task due date is not a date", "tasks", {{"Due Date", "2025-03-01"}, {"Status", "Done"}}, nullptr, "Done",
       nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string id = save({{"entity", c.entity}, {"title", c.name}, {"fields", c.fields}}).at("id");
    std::string where = " FROM " + c.entity + " WHERE id=?1";
    EXPECT_EQ(sql("SELECT money_cents" + where, {id}), c.money) << c.name;
    EXPECT_EQ(sql("SELECT status" + where, {id}), c.status) << c.name;
    EXPECT_EQ(sql("SELECT occurred_at" + where, {id}), c.occurred) << c.name;
    EXPECT_EQ(sql("SELECT rate_type" + where, {id}), c.rate) << c.name;
    EXPECT_EQ(sql("SELECT hours" + where, {id}), c.hours) << c.name;
  }
  // Derived from the merged fields, not only the ones sent.
  std::string gig = save({{"entity", "gigs"}, {"title", "G"}, {"fields", {{"Fee", 700}}}}).at("id");
  // This save sends only Hours, yet money_cents stays 700 from the merged Fee. typeof shows
  // integer hours stored as real.
  save({{"entity", "gigs"}, {"title", "G"}, {"id", gig}, {"fields", {{"Hours", 3}}}});
  EXPECT_EQ(sql("SELECT money_cents FROM gigs WHERE id=?1", {gig}), 700);
  EXPECT_EQ(sql("SELECT typeof(hours) FROM gigs WHERE id=?1", {gig}), "real");

  // Stored values the catalog would refuse (written by another program) still
  // reach the columns only when they qualify: money only as a signed 64-bit
  // integer, hours only as a number.
  struct Stored {
    const char* fields;
    json money, hours;
  };
  // Traced: a fractional Fee, a string Fee and one past INT64_MAX all leave money_cents null.
  // INT64_MAX itself is kept. A string Hours gives null, while a negative fee and fractional hours
  // pass.
  const std::vector<Stored> stored = {
      {R"({"Fee":900.5})", nullptr, nullptr},
      {R"({"Fee":"900"})", nullptr, nullptr},
      {R"({"Fee":9223372036854775808})", nullptr, nullptr},
      {R"({"Fee":9223372036854775807,"Hours":"2"})", INT64_MAX, nullptr},
      {R"({"Fee":-250,"Hours":0.25})", -250, 0.25},
  };
  for (const auto& s : stored) {
    {
      auto db = Db::open(dir / "vexa.sqlite");
      ASSERT_TRUE(db);
      auto stmt = db->prepare("UPDATE gigs SET fields_json=?1 WHERE id=?2");
      ASSERT_TRUE(stmt);
      // Writing fields_json directly skips save's field checks. The save below sends no fields, so
      // it merges with this stored text and derives the columns again.
      stmt->bind_all(std::string(s.fields), gig);
      ASSERT_TRUE(stmt->run());
    }
    save({{"entity", "gigs"}, {"title", "G"}, {"id", gig}});
    EXPECT_EQ(sql("SELECT money_cents FROM gigs WHERE id=?1", {gig}), s.money) << s.fields;
    EXPECT_EQ(sql("SELECT hours FROM gigs WHERE id=?1", {gig}), s.hours) << s.fields;
  }
}

TEST_F(RecordSave, ImportsOnceAndKeepsProvenanceUnderHandEdits) {
  json source = {{"kind", "import"},
                 {"provider", "gmail"},
                 {"connectedAccountId", "acct-1"},
                 {"collectionId", 42},
                 {"externalId", "msg-1"},
                 {"preview", {{"from", "Ana <ana@example.com>"}}}};
  json import = {{"entity", "interactions"}, {"title", "Hello"}, {"source", source}};
  // Repeating the identical import returns the existing record and writes no second row or history
  // entry.
  json first = save(import);
  EXPECT_EQ(first.at("importDisposition"), "created");
  std::string id = first.at("id");
  json again = save(import);
  EXPECT_EQ(again.at("importDisposition"), "existing");
  EXPECT_EQ(again.at("id"), id);
  EXPECT_EQ(count("SELECT count(*) FROM interactions"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE operation='records.save'"), 1);
  // The stored key is a JSON array of provider, account and externalId with a null in the third
  // place. The preview does not appear in it.
  const std::string key = R"(["gmail","acct-1",null,"msg-1"])";
  EXPECT_EQ(sql("SELECT source_key FROM interactions WHERE id=?1", {id}), key);

  // The same item imported as another entity is its own record.
  EXPECT_EQ(save({{"entity", "schedule"}, {"title", "Hello"}, {"source", source}}).at("importDisposition"),
            "created");

  // Naming the id makes this an edit with no importDisposition. History now counts three saves:
  // the first import, the schedule import and this edit.
  json named = import;
  named["id"] = id;
  named["title"] = "Hello again";
  EXPECT_FALSE(save(named).contains("importDisposition"));
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE operation='records.save'"), 3);

  json manual = {{"kind", "manual"}, {"origin", "ignored"}};
  json edited = save({{"entity", "interactions"}, {"title", "Edited"}, {"id", id}, {"source", manual}});
  EXPECT_FALSE(edited.contains("importDisposition"));
  // The manual source drops the origin sent and keeps the earlier import source as its origin.
  // source_key is left unchanged.
  EXPECT_EQ(edited.at("source"), json({{"kind", "manual"}, {"origin", source}}));
  EXPECT_EQ(sql("SELECT source_key FROM interactions WHERE id=?1", {id}), key);
  // Without a source the stored one stays, origin and all.
  EXPECT_EQ(save({{"entity", "interactions"}, {"title", "Again"}, {"id", id}}).at("source"), edited.at("source"));

  // A derived source with an externalId is not handled as an import, so no disposition comes back.
  json derived = source;
  derived["kind"] = "derived";
  derived["externalId"] = "msg-2";
  EXPECT_FALSE(save({{"entity", "tasks"}, {"title", "D"}, {"source", derived}}).contains("importDisposition"));
}

TEST_F(RecordSave, ReplaysTheStoredAnswer) {
  json input = {{"entity", "gigs"}, {"title", "Gig"}, {"fields", {{"Hours", 1}}}, {"idempotencyKey", "k-1"}};
  json first = save(input);
  // Change the record meanwhile: a replay still answers the first view.
  save({{"entity", "gigs"}, {"title", "Changed"}, {"id", first.at("id")}});
  json again = save(input);
  // Compared as text, so a replay must match the first answer exactly, even after the change.
  // History counts 2: the first save and the change.
  EXPECT_EQ(json_text(again), json_text(first));
  EXPECT_EQ(count("SELECT count(*) FROM gigs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE operation='records.save'"), 2);

  // With the same key, any change in the input is refused, including 1 versus 1.0 and an id that
  // would otherwise be refused.
  json other_title = input;
  other_title["title"] = "Gig 2";
  json other_number = input;
  other_number["fields"]["Hours"] = 1.0;
  json other_id = input;
  other_id["id"] = "";  // refused for the key before the id is looked at
  for (const json& changed : {other_title, other_number, other_id})
    EXPECT_EQ(refuse(changed), "idempotency key reused with different input") << changed.dump();
  // One receipt only: the change carried no key, and refusals store none.
  EXPECT_EQ(count("SELECT count(*) FROM mutation_receipts"), 1);
}

TEST_F(RecordSave, FailureAfterTheLockLeavesNothingBehind) {
  json source = {{"kind", "import"}, {"provider", "gmail"}, {"collectionId", "INBOX"}, {"externalId", "m-9"}};
  // holder takes the import's source key and belongs to the fixture workspace.
  std::string holder = save({{"entity", "tasks"}, {"title", "Holder"}, {"source", source}}).at("id");
  // A second workspace, so that an id of the first one is foreign to it.
  {
    auto db = Db::open(dir / "vexa.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO workspaces(id,name) VALUES('ws-2','Other')"));
  }
  struct Case {
    const char* name;
    json input;
    std::string message;
    std::string workspace;
  };
  // Both cases carry an idempotency key and fail only inside the write. The counts after each show
  // that no receipt, history row or index row remains.
  const std::vector<Case> cases = {
      {"id of another workspace",
       {{"workspaceId", "ws-2"}, {"entity", "tasks"}, {"title", "Steal"}, {"id", holder}, {"idempotencyKey", "a"}},
       "record not found", "ws-2"},
      {"source key held by another id",
       {{"entity", "tasks"}, {"title", "Dup"}, {"id", "dup"}, {"source", source}, {"idempotencyKey", "b"}},
       "UNIQUE constraint failed: tasks.workspace_id, tasks.source_key", ws},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refuse(c.input), c.message) << c.name;
    // The fixture workspace keeps only holder's index row, and ws-2 has none.
    EXPECT_EQ(count("SELECT count(*) FROM record_index WHERE workspace_id=?1", {c.workspace}),
              c.workspace == ws ? 1 : 0)
        << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM mutation_receipts"), 0) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM history WHERE operation='records.save'"), 1) << c.name;
  }
  // The steal attempt left holder's title as it was.
  EXPECT_EQ(sql("SELECT title FROM tasks WHERE id=?1", {holder}), "Holder");
}

}  // namespace
}  // namespace vexa
