/*
 * Rebuilds arrears from flat database rows, where issues, payments and write-offs are mixed, and
 * serves them as listings that can be written as JSON. arrearsDetailsIn does the folding: it scans
 * a list for one account and arrears number, and the grouping code above it calls it once for each
 * distinct pair. The listings come in two forms, one that collects a whole result and one that
 * hands over an account at a time through a callback. Read failures are logged, then returned
 * wrapped. The amounts of one listing share one currency code, taken from its first row.
 */
#include "arrears/arrears.h"

#include <algorithm>
#include <optional>

#include "clog/clog.h"
#include "core/context.h"
#include "database/customers.h"

namespace arrears {
namespace {

// The list stays a vector searched from the front, not a set, because its order of first
// appearance is what the caller needs.
bool inCustList(const std::vector<std::string>& list, std::string_view account) {
  return std::find(list.begin(), list.end(), account) != list.end();
}

bool inArrList(const std::vector<int64_t>& list, int64_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string Display(const std::optional<currency::Money>& m) {
  // A NULL amount shows as the text of a default Money, which carries no currency code from the
  // list; the sums in arrearsDetailsIn instead count it as zero in the list's code.
  return m ? m->Display() : currency::Money().Display();
}

// The currency of a list's amounts: its first row's (none for a NULL amount).
std::string CodeOf(const database::Arrears& list) {
  return list.empty() || !list.front().Amount ? std::string() : list.front().Amount->Currency();
}

// The details of each arrear of one account's rows, by arrears number in the
// order of first appearance, the amounts in code.
std::vector<customersWithArrears> accountDetails(const database::Arrears& rows,
                                                 std::string_view code, bool details) {
  std::vector<int64_t> numbers;
  for (const auto& row : rows) {
    if (!inArrList(numbers, row.ArrearsID)) numbers.push_back(row.ArrearsID);
  }
  std::vector<customersWithArrears> out;
  out.reserve(numbers.size());
  // All rows belong to one account, so the first row names it. The empty check protects front();
  // with no rows there are no numbers either, and the blank name goes unused.
  const std::string account = rows.empty() ? std::string() : rows.front().Account;
  for (int64_t n : numbers) out.push_back(arrearsDetailsIn(rows, code, account, n, details));
  return out;
}

}  // namespace

void arrearsPayment::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  // Written even at its zero time, unlike the fields below, which are left out when empty. The pay
  // plan goes out under the key "type".
  w.Field("created", Created);
  core::OmitEmpty(w, "trans", Trans);
  core::OmitEmpty(w, "type", PayPlan);
  core::OmitEmpty(w, "amount", Amount);
  w.EndObject();
}

void customersWithArrears::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  core::OmitEmpty(w, "account", Account);
  core::OmitEmpty(w, "arrears_id", ArrearsID);
  // Both dates are always written, so an arrear without an issuing row shows the zero time here
  // while its type, pay plan and issued amount are left out.
  w.Field("issued_date", Created);
  w.Field("start_date", StartDate);
  core::OmitEmpty(w, "arrears_type", Type);
  core::OmitEmpty(w, "pay_plan", PayPlan);
  core::OmitEmpty(w, "arrears_amount", Arrears);
  core::OmitEmpty(w, "paid_amount", Paid);
  core::OmitEmpty(w, "outstanding_amount", Outstanding);
  if (!Payments.empty()) {
    w.Key("payments").BeginArray();
    for (const auto& p : Payments) p.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

void CustomersWithArrearsSummery::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  core::OmitEmpty(w, "account", Account);
  core::OmitEmpty(w, "arrears_id", ID);
  core::OmitEmpty(w, "arrears_amount", Arrears);
  w.Field("start_date", StartDate);
  core::OmitEmpty(w, "arrears_type", Type);
  w.EndObject();
}

std::string CustomersWithArrearsSummery::LogObject() const {
  // Reuses WriteJson with a log writer, so a field added there also reaches the log.
  core::JsonWriter w = core::JsonWriter::ForLog();
  WriteJson(w);
  return w.Take();
}

void Data::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  core::OmitEmpty(w, "records_imported", Imported);
  if (!Customers.empty()) {
    w.Key("customers").BeginObject();
    // Iterating the map gives the accounts in byte order, whatever order the rows came in.
    for (const auto& [account, list] : Customers) {
      w.Key(account).BeginArray();
      for (const auto& c : list) c.WriteJson(w);
      w.EndArray();
    }
    w.EndObject();
  }
  if (!CustomersSummery.empty()) {
    w.Key("customers_summery").BeginArray();
    for (const auto& s : CustomersSummery) s.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

customersWithArrears arrearsDetails(const database::Arrears& list, std::string_view account,
                                    int64_t arrears_id, bool details) {
  // The code comes from the first row of the whole list, which may belong to another account or
  // arrear, so that every arrear taken from one list is shown in the same currency.
  return arrearsDetailsIn(list, CodeOf(list), account, arrears_id, details);
}

customersWithArrears arrearsDetailsIn(const database::Arrears& list, std::string_view code,
                                      std::string_view account, int64_t arrears_id, bool details) {
  customersWithArrears out;
  // Starting from zero in the given code gives an arrear without payments a paid text in the right
  // currency.
  currency::Money paid(0, code);
  std::optional<currency::Money> issued;
  for (const auto& row : list) {
    // Both must match: groupArrears keeps the numbers per account, so the same number under two
    // accounts makes two separate arrears.
    if (row.Account != account || row.ArrearsID != arrears_id) continue;
    out.Account = row.Account;
    out.ArrearsID = row.ArrearsID;
    const currency::Money amount = row.Amount.value_or(currency::Money(0, code));
    // Any pay plan other than these two marks an issuing row, an empty one included. Its amount is
    // set aside in issued and must not reach the paid sum, hence the continue.
    if (row.PayPlan != database::kPayPlanPayment && row.PayPlan != database::kPayPlanWriteOff) {
      out.Created = row.Created;
      out.StartDate = row.StartDate;
      out.Type = row.Type;
      out.PayPlan = row.PayPlan;
      out.Arrears = Display(row.Amount);
      issued = amount;
      continue;
    }
    // details decides only whether the payments are listed; the sums below are the same either
    // way.
    if (details) {
      out.Payments.push_back(
          arrearsPayment{row.Created, row.Transaction, row.PayPlan, Display(row.Amount)});
    }
    // One portal's rows share its currency; a sum that fails keeps the last good one.
    if (auto sum = paid.Add(amount)) paid = *sum;
  }
  out.Paid = paid.Display();
  // Debts are negative and payments positive, so adding gives what is left: issued -100.00 with a
  // payment of 30.00 and a write-off of 20.00 has paid 50.00 and outstanding -50.00.
  currency::Money outstanding = paid;
  if (issued) {
    if (auto sum = issued->Add(paid)) outstanding = *sum;
  }
  out.Outstanding = outstanding.Display();
  return out;
}

std::map<std::string, std::vector<customersWithArrears>> groupArrears(const core::Context& ctx,
                                                                      const database::Arrears& list,
                                                                      bool details) {
  // accounts remembers the order of first appearance, which the sorted map ids loses; the log
  // entry and the loop that builds the result follow it. The returned map is sorted again by
  // account.
  std::vector<std::string> accounts;
  std::map<std::string, std::vector<int64_t>> ids;
  for (const auto& row : list) {
    if (!inCustList(accounts, row.Account)) accounts.push_back(row.Account);
    auto& numbers = ids[row.Account];
    if (!inArrList(numbers, row.ArrearsID)) numbers.push_back(row.ArrearsID);
  }
  const auto& log = clog::From(ctx);
  // Lists of the database's rows: their size and first entries only.
  log.LogLazy(clog::Level::kDebug, "customer and arrears ID list", [&] {
    core::JsonWriter m = core::JsonWriter::ForLog();
    m.BeginObject();
    size_t listed = 0;
    for (const auto& [account, numbers] : ids) {
      // The count is compared before it is raised, so exactly kListHead accounts are written; with
      // a limit of 3, the fourth stops the loop.
      if (listed++ == clog::kListHead) break;
      m.Key(clog::AtMost(account, clog::kCutText))
          .Raw(clog::JsonHead(numbers.size(), clog::kListHead,
                              [&](size_t i) { return std::to_string(numbers[i]); }));
    }
    m.EndObject();
    return std::vector<clog::Field>{
        clog::Count("customer_count", accounts.size()),
        clog::Raw("customer_list",
                  clog::TextsHead(accounts.size(), [&](size_t i) { return accounts[i]; })),
        clog::Raw("arrear_ids", m.Take())};
  });
  std::map<std::string, std::vector<customersWithArrears>> out;
  for (const auto& account : accounts) {
    auto& entries = out[account];
    // The whole list is passed, not just the account's rows, so that the currency is the same for
    // every account. Each call scans it again from the start.
    for (int64_t n : ids[account]) entries.push_back(arrearsDetails(list, account, n, details));
  }
  return out;
}

core::Result<Data> ListAccountsWithArrears(const core::Context& ctx, db::Database& h,
                                           std::string_view portal) {
  const auto& log = clog::From(ctx);
  log.Debug("getting list of accounts that have out standing arrears balances",
            {clog::StrCut("portal", portal)});
  auto totals = database::GetAllArrearsBalances(h, portal);
  if (!totals) {
    log.Error("failed fetching list of accounts with arrears balances",
              {clog::Err(totals.error())});
    return core::Fail(core::Wrap(totals.error(), "failed fetching accounts with arrears"));
  }
  log.LogLazy(clog::Level::kDebug, "GetAllArrearsBalances returned", [&] {
    return std::vector<clog::Field>{clog::Count("arrears_count", totals->size()),
                                    clog::Raw("arrears", clog::LogHead(*totals))};
  });
  Data out;
  for (const auto& t : *totals) {
    // Only the account and its total are known here, so the arrears number, type and start date
    // keep their defaults.
    CustomersWithArrearsSummery s;
    s.Account = t.Account;
    s.Arrears = t.Amount.Display();
    out.CustomersSummery.push_back(std::move(s));
  }
  return out;
}

core::Status ListAccountsWithArrearsEach(
    const core::Context& ctx, db::Database& h, std::string_view portal,
    const std::function<core::Status(const CustomersWithArrearsSummery&)>& each) {
  const auto& log = clog::From(ctx);
  log.Debug("getting list of accounts that have out standing arrears balances",
            {clog::StrCut("portal", portal)});
  bool from_each = false;  // each failed: its failure goes back unchanged
  // One summary is reused for every account: each must copy what it wants to keep, since the next
  // row overwrites the account and amount.
  CustomersWithArrearsSummery s;
  auto st = database::ForEachArrearsBalance(h, portal, [&](const database::ArrearsTotal& t) {
    s.Account = t.Account;
    s.Arrears = t.Amount.Display();
    auto done = each(s);
    // Separates the two ways the read can end in failure: one raised by each was not a failed
    // fetch, so it is neither logged nor wrapped below.
    from_each = !done;
    return done;
  });
  if (!st && !from_each) {
    log.Error("failed fetching list of accounts with arrears balances", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed fetching accounts with arrears"));
  }
  return st;
}

core::Status CustomerArrearsByTypeEach(
    const core::Context& ctx, db::Database& h, std::string_view portal, std::string_view coa,
    bool details,
    const std::function<core::Status(const std::string&, const std::vector<customersWithArrears>&)>&
        each) {
  const auto& log = clog::From(ctx);
  log.Info("getting list of arrears for customers by arrears type",
           {clog::StrCut("portal", portal), clog::StrCut("type", coa)});
  auto type = database::GetArrearsTypeByCOA(h, portal, coa);
  if (!type) {
    log.Error("failed to find matching arrears type for given coa",
              {clog::StrCut("coa", coa), clog::Err(type.error())});
    return core::Fail(core::Wrap(type.error(), "failed to find arrears type by COA"));
  }
  log.LogLazy(clog::Level::kDebug, "GetArrearsTypeByCOA returned", [&] {
    return std::vector<clog::Field>{clog::Raw("arrears_type", type->LogObject())};
  });
  // Every amount in the currency of the first row read, as for the whole list.
  std::optional<std::string> code;
  bool from_each = false;  // each failed: its failure goes back unchanged
  auto st = database::ForEachAccountArrearsOfType(
      h, portal, type->ArrearsType, [&](const database::Arrears& rows) -> core::Status {
        // Set once, by the first account's rows. The optional tells "not read yet" from "read, but
        // without a code": if the first amount is NULL, the code stays empty for all later
        // accounts too.
        if (!code) code = CodeOf(rows);
        // Needs at least one row in each call, as front() is read unchecked. The details are a
        // temporary that lives only until each returns.
        auto done = each(rows.front().Account, accountDetails(rows, *code, details));
        from_each = !done;
        return done;
      });
  if (!st && !from_each) {
    log.Error("failed fetching list of arrears for given arrears type coa",
              {clog::StrCut("coa", coa), clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to find arrears type by COA"));
  }
  return st;
}

core::Result<Data> GetAllArrearsForCust(const core::Context& ctx, db::Database& h,
                                        std::string_view portal, std::string_view key,
                                        bool details) {
  const auto& log = clog::From(ctx);
  log.Info("getting list of arrears for customer",
           {clog::StrCut("portal", portal), clog::StrCut("customer", key)});
  // The key may be an account or a contract number, so it is resolved to a customer first and the
  // arrears are read for that customer.
  auto c = database::GetCustomer(h, portal, key);
  if (!c) {
    log.Error("failed looking up customer account information", {clog::Err(c.error())});
    return core::Fail(core::Wrap(c.error(), "failed to lookup customer"));
  }
  auto list = database::GetAllArrearsForCust(h, portal, *c);
  if (!list) {
    log.Error("failed looking up arrears for customer account", {clog::Err(list.error())});
    return core::Fail(core::Wrap(list.error(), "failed to lookup customer arrears"));
  }
  log.LogLazy(clog::Level::kDebug, "GetAllArrearsForCust returned", [&] {
    return std::vector<clog::Field>{clog::Count("arrears_count", list->size()),
                                    clog::Raw("arrears", clog::LogHead(*list))};
  });
  Data out;
  // A customer without arrears is not an error: the map stays empty and the result is written as
  // {}.
  out.Customers = groupArrears(ctx, *list, details);
  return out;
}

core::Result<database::ArrearsTypes> ListArrearsTypes(const core::Context& ctx, db::Database& h,
                                                      std::string_view portal) {
  const auto& log = clog::From(ctx);
  log.Info("fetching list of valid arrears types for given portal",
           {clog::StrCut("portal", portal)});
  auto list = database::GetListOfArrearsTypes(h, portal);
  if (!list) {
    log.Error("failed to fetch list of arrears types for portal", {clog::Err(list.error())});
    return core::Fail(core::Wrap(list.error(), "failed to get list of arrears types"));
  }
  log.LogLazy(clog::Level::kDebug, "ListArrearsTypes returned", [&] {
    return std::vector<clog::Field>{clog::Count("arrears_types_count", list->size()),
                                    clog::Raw("arrears_types", clog::LogHead(*list))};
  });
  return list;
}

}  // namespace arrears
