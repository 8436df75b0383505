// gigs.summary: a gig's fee against the expenses and payments linked to it.
// Odd money data is never an error; it shows as null figures and in
// incompleteFields.
#include "store/domain.hpp"

namespace vexa::domain {

namespace {

using Cents = std::optional<int64_t>;

// Finance ids linked to the gig in either direction. DISTINCT keeps a finance linked both ways,
// gig to finance and finance to gig, to a single id, so it is summed once.
constexpr const char* kLinkedFinances =
    "SELECT DISTINCT CASE WHEN from_entity='gigs' THEN to_id ELSE from_id END FROM relations WHERE workspace_id=?1 "
    "AND ((from_entity='gigs' AND from_id=?2 AND to_entity='finances') OR (to_entity='gigs' AND to_id=?2 AND "
    "from_entity='finances'))";

// The Currency of the most recently updated profile row of the workspace. No row or a non-text
// value leaves the currency null.
constexpr const char* kProfileCurrency =
    "SELECT json_extract(fields_json,'$.Currency') FROM profile WHERE workspace_id=?1 ORDER BY updated_at DESC "
    "LIMIT 1";

// A field as signed 64-bit cents: only a JSON integer that fits counts.
Cents cents_field(const json& view, std::string_view name) {
  // A float such as 120.5, a string such as "1200" or an unsigned value above INT64_MAX gives
  // nullopt rather than a converted number.
  const json* fields = member(view, "fields");
  const json* v = fields ? member(*fields, name) : nullptr;
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<int64_t>();
}

std::optional<std::string> text_field(const json& view, std::string_view name) {
  const json* fields = member(view, "fields");
  return fields ? text_member(*fields, name) : std::nullopt;
}

// Either side missing, or a sum past int64 range, gives nullopt, so a single unknown amount leaves
// the whole total unknown.
Cents add(Cents a, Cents b) {
  int64_t out;
  if (!a || !b || __builtin_add_overflow(*a, *b, &out)) return std::nullopt;
  return out;
}

Cents subtract(Cents a, Cents b) {
  int64_t out;
  if (!a || !b || __builtin_sub_overflow(*a, *b, &out)) return std::nullopt;
  return out;
}

json cents_json(Cents c) { return c ? json(*c) : json(nullptr); }

}  // namespace

Result gigs_summary(Db& db, const json& input) {
  auto ws = need(input, "workspaceId");
  if (!ws) return fail(ws.error());
  auto gig_id = need(input, "gigId");
  if (!gig_id) return fail(gig_id.error());
  // A missing gig or a failed read is answered as get reports it, before any figure is computed.
  auto gig = get(db, *ws, "gigs", *gig_id);
  if (!gig) return gig;

  // It can hold the same name more than once, one "finance.Amount" for each linked finance without
  // a usable amount.
  json incomplete = json::array();
  Cents fee = cents_field(*gig, "Fee");
  if (!fee) incomplete.push_back("gig.Fee");

  std::vector<std::string> finance_ids;
  {
    auto stmt = db.prepare(kLinkedFinances);
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(*ws, *gig_id);
    auto read = stmt->each([&] { finance_ids.push_back(stmt->text(0)); });
    if (!read) return fail(read.error());
  }

  // Both totals start at zero, so a gig with no linked finances still has complete expenses and
  // paid figures.
  Cents expenses = 0, paid = 0;
  for (const auto& id : finance_ids) {
    auto finance = get(db, *ws, "finances", id);
    if (!finance) return finance;
    Cents amount = cents_field(*finance, "Amount");
    auto direction = text_field(*finance, "Direction");
    if (direction == "Expense") {
      expenses = add(expenses, amount);  // once missing, stays missing
      if (!amount) incomplete.push_back("finance.Amount");
    } else if (direction == "Income") {
      auto status = text_field(*finance, "Status");
      if (status == "Paid") {
        paid = add(paid, amount);
        if (!amount) incomplete.push_back("finance.Amount");
      } else if (status != "Expected" && status != "Invoiced" && status != "Overdue") {
        incomplete.push_back("finance.Status");
      }
    } else {
      incomplete.push_back("finance.Direction");
    }
  }

  json currency = nullptr;
  {
    auto stmt = db.prepare(kProfileCurrency);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, *ws);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row && stmt->type(0) == SQLITE_TEXT) currency = stmt->text(0);
  }
  bool accepted = false;
  // Only these four exact codes are accepted; "usd" or a null currency adds "profile.Currency".
  if (currency.is_string())
    for (std::string_view code : {"USD", "CAD", "EUR", "GBP"}) accepted = accepted || currency.get<std::string>() == code;
  if (!accepted) incomplete.push_back("profile.Currency");

  // For fee 50000, expenses 12000 and paid 20000, net is 38000 and balance due is 30000; a missing
  // fee makes both null.
  Cents net = subtract(fee, expenses);
  Cents balance = subtract(fee, paid);
  // An overflowing net or balance leaves incompleteFields untouched, so every
  // figure is checked here, not only the inputs.
  bool complete = incomplete.empty() && accepted && fee && expenses && paid && net && balance;
  return json{{"gig", std::move(*gig)},
              {"currency", std::move(currency)},
              {"feeCents", cents_json(fee)},
              {"expensesCents", cents_json(expenses)},
              {"netCents", cents_json(net)},
              {"paidCents", cents_json(paid)},
              {"balanceDueCents", cents_json(balance)},
              {"financialsComplete", complete},
              {"incompleteFields", std::move(incomplete)}};
}

}  // namespace vexa::domain
