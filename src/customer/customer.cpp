/*
 * Reads customers and their unit wallet transactions, and changes a customer's PIN or first email
 * address. Both changes go through UpdateOneColumn, which looks the customer up, runs the setter
 * it was given and then leaves a life note. A failed lookup or write goes back to the caller with
 * context added, while a failed note is only logged.
 */
#include "customer/customer.h"

#include <functional>

#include "clog/clog.h"
#include "life/life.h"
#include "validation/email.h"

namespace customer {
namespace {

// Leaves the "update" note of a change on the customer that was found (its
// own account, not the key the request gave). Failures are only logged.
void RecordUpdateNote(const core::Context& ctx, db::Database& h, const database::Customer& c,
                      std::string_view description) {
  const auto& log = clog::From(ctx);
  // The note needs the location and meter as well as the account, so without them none is written.
  auto links = database::GetCustomerMeterAndLocID(h, c.Portal, c.Account);
  if (!links) {
    log.Error("failed to get location and meter of customer", {clog::Err(links.error())});
    return;
  }
  auto note = life::NewNote(c.Portal, c.Account, links->LocID, links->SerialNumber, "update");
  if (!note) {
    log.Error("failed to create life note", {clog::Err(note.error())});
    return;
  }
  note->Description = description;
  if (auto st = life::RecordLifeNote(ctx, h, *note); !st) {
    log.Error("failed to create life note", {clog::Err(st.error())});
  }
}

using Setter = std::function<core::Status(db::Database&, std::string_view, std::string_view)>;

// The setter gets the portal and account of the customer found, not the ones passed in, so the
// write and the note concern the same record. update_fail becomes the context of a failed write,
// and description the text of the note.
core::Status UpdateOneColumn(const core::Context& ctx, db::Database& h, std::string_view portal,
                             std::string_view account, const Setter& set,
                             std::string_view update_fail, std::string_view description) {
  const auto& log = clog::From(ctx);
  auto c = database::GetCustomer(h, portal, account);
  if (!c) {
    log.Error("failed to lookup customer account", {clog::Err(c.error())});
    return core::Fail(core::Wrap(c.error(), "failed to lookup customer account, err"));
  }
  // Only the changed column is written: a concurrent change of another
  // column of the same customer is never undone by a stale read.
  if (auto st = set(h, c->Portal, c->Account); !st)
    return core::Fail(core::Wrap(st.error(), update_fail));
  // Comes after the write, so a change that failed leaves no note. The result stays a success even
  // when the note could not be recorded, because the column has already been changed.
  RecordUpdateNote(ctx, h, *c, description);
  return {};
}

}  // namespace

core::Result<database::Customer> GetCustomer(const core::Context& ctx, db::Database& h,
                                             std::string_view portal, std::string_view account) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("fetching customer account information",
              {clog::StrCut("portal", portal), clog::StrCut("account", account)});
  }
  auto c = database::GetCustomer(h, portal, account);
  if (!c) {
    log.Error("failed fetching customer information", {clog::Err(c.error())});
    return core::Fail(core::Wrap(c.error(), "failed to get customer"));
  }
  // Checked first so that LogObject is not built for a message that would be dropped.
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("returned customer information", {clog::Raw("customer", c->LogObject())});
  }
  return c;
}

core::Result<std::vector<database::UnitWalletTrans>> GetUnitsTransTable(const core::Context& ctx,
                                                                        db::Database& h,
                                                                        std::string_view portal,
                                                                        std::string_view account,
                                                                        uint64_t limit) {
  // The transactions are fetched for the customer record, not for the raw key, so an unknown
  // account ends here with an error rather than an empty list.
  auto c = database::GetCustomer(h, portal, account);
  if (!c) {
    clog::From(ctx).Error("failed fetching customer information",
                          {clog::StrCut("portal", portal), clog::StrCut("account", account)});
    return core::Fail(core::Wrap(c.error(), "failed to get customer"));
  }
  return database::GetUnitWalletTransOfCustomer(h, *c, limit);
}

core::Status UpdateCustomerPin(const core::Context& ctx, db::Database& h, std::string_view portal,
                               std::string_view account, std::string_view pin) {
  // The message names the account only; the new PIN is left out of it.
  clog::From(ctx).Debug("updating customer PIN",
                        {clog::StrCut("portal", portal), clog::StrCut("account", account)});
  // The lambda holds a view of the PIN, not a copy. That is enough because UpdateOneColumn runs
  // the setter before it returns, while the caller's text still exists; a setter kept for later
  // would need its own string.
  return UpdateOneColumn(
      ctx, h, portal, account,
      [pin](db::Database& d, std::string_view p, std::string_view a) {
        return database::SetCustomerPasswd(d, p, a, pin);
      },
      "failed to update the customer's PIN, err", "Customer updated account PIN");
}

core::Status UpdateCustomerEmail(const core::Context& ctx, db::Database& h, std::string_view portal,
                                 std::string_view account, std::string_view email) {
  clog::From(ctx).Debug("updating customer email address 1",
                        {clog::StrCut("portal", portal), clog::StrCut("account", account),
                         clog::StrCut("email", email)});
  // The address becomes a recipient of mail: one whole address (the
  // validate route's check), or the empty text for none.
  if (!email.empty() && !validation::ValidateEmail(email)) {
    // Refused before the lookup, so a bad address causes no write and no note. The empty text
    // skips the check and goes on to clear the address.
    return core::Fail(core::ErrorKind::kInvalid, "invalid email address");
  }
  return UpdateOneColumn(
      ctx, h, portal, account,
      [email](db::Database& d, std::string_view p, std::string_view a) {
        return database::SetCustomerEmail1(d, p, a, email);
      },
      "failed to update customer's email address, err", "Customer updated email1");
}

}  // namespace customer
