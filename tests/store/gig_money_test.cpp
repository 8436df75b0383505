// A gig's money summary over fees, linked finances and the profile currency
// written with SQL, odd and overflowing amounts included.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/domain.hpp"
#include "e2e.hpp"
#include "fixtures.hpp"

namespace vexa {
namespace {

using testing::TempDir;

// A finance record and the relation directions that tie it to the gig. Both flags together cover
// the case where the gig counts a finance only once.
struct Finance {
  json fields;
  bool from_gig = true;  // gig -> finance link
  bool to_gig = false;   // finance -> gig link
};

// fields is JSON text, parsed when the fixture is built. updated_at decides which profile counts
// as the latest.
struct Profile {
  std::string fields, updated_at;
};

// Writes the record_index row and then the entity row, reusing the id as the title. A failed
// ASSERT here returns from this helper only.
void insert(Db& db, const std::string& ws, const std::string& entity, const std::string& id, const json& fields,
            const std::string& updated_at = "2024-01-01 00:00:00") {
  auto index = db.prepare("INSERT INTO record_index(workspace_id,entity,id) VALUES(?1,?2,?3)");
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE(index->bind_all(ws, entity, id).run());
  // entity is one of the fixed names used below.
  auto row = db.prepare("INSERT INTO " + entity +
                        "(id,workspace_id,title,fields_json,source_json,updated_at) VALUES(?1,?2,?1,?3,'{}',?4)");
  ASSERT_TRUE(row) << row.error();
  ASSERT_TRUE(row->bind_all(id, ws, json_text(fields), updated_at).run()) << id;
}

void link(Db& db, const std::string& ws, const std::string& from_entity, const std::string& from_id,
          const std::string& role, const std::string& to_entity, const std::string& to_id) {
  testing::insert_relation(db, ws, from_entity, from_id, role, to_entity, to_id);
}

// A data directory holding one gig "gig", its finances and profiles.
std::string fixture(const TempDir& dir, const json& gig_fields, const std::vector<Finance>& finances,
                    const std::vector<Profile>& profiles) {
  // fixture returns a value, so gtest ASSERT cannot be used here. A failed open is thrown instead.
  std::string ws = testing::make_workspace(dir.path());
  auto db = domain::open(dir.path());
  if (!db) throw std::runtime_error(db.error());
  insert(*db, ws, "gigs", "gig", gig_fields);
  // Finances get ids "f0", "f1" and so on in list order, and each is linked in the directions its
  // flags ask for.
  for (std::size_t i = 0; i < finances.size(); ++i) {
    std::string id = "f" + std::to_string(i);
    insert(*db, ws, "finances", id, finances[i].fields);
    if (finances[i].from_gig) link(*db, ws, "gigs", "gig", "Finances", "finances", id);
    if (finances[i].to_gig) link(*db, ws, "finances", id, "Gig", "gigs", "gig");
  }
  // A finance of another gig never counts.
  insert(*db, ws, "gigs", "other", {{"Fee", 1}});
  // Adds an expense of 999 on gig "other". If it leaked into the summary, every expected expense
  // total would be off by 999.
  insert(*db, ws, "finances", "elsewhere", {{"Direction", "Expense"}, {"Amount", 999}});
  link(*db, ws, "gigs", "other", "Finances", "finances", "elsewhere");
  for (std::size_t i = 0; i < profiles.size(); ++i)
    insert(*db, ws, "profile", "p" + std::to_string(i), parse_json(profiles[i].fields).value(), profiles[i].updated_at);
  return ws;
}

// Expenses are always "Paid". A null amount leaves Amount out rather than storing null.
json expense(json amount) {
  json f = {{"Direction", "Expense"}, {"Status", "Paid"}};
  if (!amount.is_null()) f["Amount"] = amount;
  return f;
}

json income(const char* status, json amount) {
  json f = {{"Direction", "Income"}, {"Status", status}};
  if (!amount.is_null()) f["Amount"] = amount;
  return f;
}

const std::vector<Profile> kUsd = {{R"({"Currency":"USD"})", "2024-01-01 00:00:00"}};

TEST(GigMoney, SummariesOfCompleteAndIncompleteData) {
  // A default json is null. It marks both "no Fee field" and an expected null figure.
  const json null;
  struct Case {
    const char* name;
    json fee;  // null: no Fee field
    std::vector<Finance> finances;
    std::vector<Profile> profiles;
    // fee, expenses, net, paid, balance due
    std::vector<json> figures;
    bool complete;
    std::vector<std::string> incomplete;
    // Most cases expect USD, which comes from kUsd.
    json currency = "USD";
  };
  const int64_t max = INT64_MAX;
  // In "expense and payments", net is 100000 - 20000 = 80000. Paid counts only the 30000 "Paid"
  // income, which is linked finance->gig only. The balance is fee minus paid, 100000 - 30000 =
  // 70000, not net minus paid. "Invoiced" and "Overdue" incomes add nothing and do not mark the
  // summary incomplete. A non-integer or text fee counts as missing. An unknown amount nulls only
  // the figures that depend on it.
  const std::vector<Case> cases = {
      {"fee only", 50000, {}, kUsd, {50000, 0, 50000, 0, 50000}, true, {}},
      {"expense and payments",
       100000,
       {{expense(20000)}, {income("Paid", 30000), false, true}, {income("Invoiced", null)}, {income("Overdue", 5)}},
       kUsd,
       {100000, 20000, 80000, 30000, 70000},
       true,
       {}},
      {"missing fee", null, {}, kUsd, {null, 0, null, 0, null}, false, {"gig.Fee"}},
      {"fractional fee", 500.5, {}, kUsd, {null, 0, null, 0, null}, false, {"gig.Fee"}},
      {"text fee", "500", {}, kUsd, {null, 0, null, 0, null}, false, {"gig.Fee"}},
      {"expense without amount",
       50000,
       {{expense(null)}, {expense(100)}},
       kUsd,
       {50000, null, null, 0, 50000},
       false,
       {"finance.Amount"}},
      {"paid income without amount", 50000, {{income("Paid", null)}}, kUsd, {50000, 0, 50000, null, null}, false,
       {"finance.Amount"}},
      {"linked both ways counts once", 50000, {{expense(1000), true, true}}, kUsd, {50000, 1000, 49000, 0, 50000},
       true, {}},
      {"lower-case status", 50000, {{income("paid", 10)}}, kUsd, {50000, 0, 50000, 0, 50000}, false,
       {"finance.Status"}},
      {"no status", 50000, {{{{"Direction", "Income"}, {"Amount", 10}}}}, kUsd, {50000, 0, 50000, 0, 50000}, false,
       {"finance.Status"}},
      {"refund", 50000, {{{{"Direction", "Refund"}, {"Amount", 10}}}}, kUsd, {50000, 0, 50000, 0, 50000}, false,
       {"finance.Direction"}},
      {"unsupported currency",
       50000,
       {{expense(null)}},
       {{R"({"Currency":"JPY"})", "2024-01-01 00:00:00"}},
       {50000, null, null, 0, 50000},
       false,
       {"finance.Amount", "profile.Currency"},
       "JPY"},
      {"no profile", 50000, {}, {}, {50000, 0, 50000, 0, 50000}, false, {"profile.Currency"}, null},
      {"latest profile wins",
       50000,
       {},
       {{R"({"Currency":"JPY"})", "2023-01-01 00:00:00"}, {R"({"Currency":"EUR"})", "2024-06-01 00:00:00"}},
       {50000, 0, 50000, 0, 50000},
       true,
       {},
       "EUR"},
      // Overflows null the figure without naming a field; the summary is
      // still not complete.
      {"net overflows", max, {{expense(-1)}}, kUsd, {max, -1, null, 0, max}, false, {}},
      {"balance overflows", -2, {{income("Paid", max)}}, kUsd, {-2, 0, -2, max, null}, false, {}},
      {"expense sum overflows", 1, {{expense(max)}, {expense(max)}}, kUsd, {1, null, null, 0, 1}, false, {}},
  };
  // Same order as Case::figures.
  const char* keys[] = {"feeCents", "expensesCents", "netCents", "paidCents", "balanceDueCents"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps records from one case out of the next.
    TempDir dir;
    json gig_fields = json::object();
    if (!c.fee.is_null()) gig_fields["Fee"] = c.fee;
    std::string ws = fixture(dir, gig_fields, c.finances, c.profiles);
    auto answer = testing::dispatch(dir.path(), "gigs.summary", {{"workspaceId", ws}, {"gigId", "gig"}});
    ASSERT_TRUE(answer) << answer.error();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(answer->at(keys[i]), c.figures[i]) << keys[i];
    EXPECT_EQ(answer->at("financialsComplete"), c.complete);
    // Compared as a whole array, so order matters, for example "finance.Amount" before
    // "profile.Currency".
    EXPECT_EQ(answer->at("incompleteFields"), json(c.incomplete));
    EXPECT_EQ(answer->at("currency"), c.currency);
    EXPECT_EQ(answer->at("gig").at("id"), "gig");
  }
}

// Runs the same summary through the "vexa_gigs_summary" server tool, whose answer also holds the
// gig's fields.
TEST(GigMoney, ToolAndErrors) {
  TempDir dir;
  std::string ws = fixture(dir, {{"Fee", 50000}}, {}, kUsd);
  testing::Server server(dir.path());
  json summary = server.ok("vexa_gigs_summary", {{"workspaceId", ws}, {"gigId", "gig"}});
  EXPECT_EQ(summary.at("balanceDueCents"), 50000);
  EXPECT_EQ(summary.at("gig").at("fields").at("Fee"), 50000);

  struct Case {
    json input;
    std::string message;
  };
  // The "elsewhere" id is a finance, so a lookup by gigId finds only gigs. A wrong workspace gives
  // the same "record not found" message.
  const std::vector<Case> cases = {
      {{{"gigId", "gig"}}, "workspaceId is required"},
      {{{"workspaceId", ws}}, "gigId is required"},
      {{{"workspaceId", ws}, {"gigId", "missing"}}, "record not found"},
      {{{"workspaceId", ws}, {"gigId", "elsewhere"}}, "record not found"},  // a finance, not a gig
      {{{"workspaceId", "other"}, {"gigId", "gig"}}, "record not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(server.error("vexa_gigs_summary", c.input), c.message) << c.input;
}

}  // namespace
}  // namespace vexa
