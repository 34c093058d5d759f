/*
 * Keeps the vendor numbers in vendorbalance in step with systemusers, advances a vendor's batch,
 * and works out which vendors are due for closing. The last is a chain of narrowing steps run by
 * GetListofVendorsToClose: logins with cash sales since yesterday, then those without a recent
 * sale, then those with an open balance not closed since yesterday began. The first step reports
 * its errors, while the later ones drop a login they cannot read and go on with the rest.
 */
#include "database/vendorbatch.h"

#include <chrono>

#include "core/money.h"
#include "database/portals.h"

namespace database {
namespace {

constexpr std::string_view kSyncVendorNumber =
    "UPDATE vendorbalance SET vendornumber = ? WHERE portal = ? AND login = ?";
// When a login occurs more than once in systemusers, the one with the lowest uniq supplies the
// number. The EXISTS test keeps rows without a matching user as they are; without it the subquery
// would set their number to NULL.
constexpr std::string_view kSyncVendorNumbers =
    "UPDATE vendorbalance vb SET vb.vendornumber = (SELECT su.vendornumber FROM systemusers su "
    "WHERE su.portal = vb.portal AND su.login = vb.login ORDER BY su.uniq LIMIT 1) "
    "WHERE vb.portal = ? AND vb.login <> '*' AND EXISTS (SELECT 1 FROM systemusers su2 "
    "WHERE su2.portal = vb.portal AND su2.login = vb.login)";
constexpr std::string_view kAdvanceLogin =
    "UPDATE vendorbalance SET batchnum = batchnum + 1, batchclosed = ? "
    "WHERE portal = ? AND login = ?";
constexpr std::string_view kAdvanceGroup =
    "UPDATE vendorbalance SET batchnum = batchnum + 1, batchclosed = ? "
    "WHERE portal = ? AND login = ? AND vendornumber = ?";
constexpr std::string_view kBatchOfLogin =
    "SELECT batchnum FROM vendorbalance WHERE portal = ? AND login = ? ORDER BY uniq LIMIT 1";
constexpr std::string_view kBatchOfGroup =
    "SELECT batchnum FROM vendorbalance WHERE portal = ? AND login = ? AND vendornumber = ? "
    "ORDER BY uniq LIMIT 1";
// BETWEEN includes both ends, so a sale exactly at the cut-off is counted here and again by
// kRecentSales, which drops that login.
constexpr std::string_view kSellers =
    "SELECT DISTINCT login FROM transactions WHERE portal = ? AND created BETWEEN ? AND ? "
    "AND type LIKE 'cash%' AND amount > 0";
constexpr std::string_view kRecentSales =
    "SELECT COUNT(uniq) FROM transactions WHERE portal = ? AND login = ? AND created >= ? "
    "AND type LIKE 'cash%' AND amount > 0";
// The login comes before the portal in the parameters. A row whose batchclosed is NULL does not
// match the comparison and is not returned.
constexpr std::string_view kDueRow =
    "SELECT portal, login, vendornumber, vendorbalance, batchnum FROM vendorbalance "
    "WHERE vendorbalance <> '0.00' AND vendorbalance IS NOT NULL AND login = ? AND portal = ? "
    "AND batchclosed < ? ORDER BY uniq LIMIT 1";

}  // namespace

core::Status SyncVendorNumber(Database& h, std::string_view portal, std::string_view login,
                              std::string_view vendor_number) {
  return RunQuery(h, kSyncVendorNumber, {vendor_number, portal, login});
}

core::Status SyncVendorNumbers(Database& h, std::string_view portal) {
  return RunQuery(h, kSyncVendorNumbers, {portal});
}

// An empty vendor_number advances all rows of the login; otherwise only those with that number are
// advanced. The same choice picks the query that reads the batch back, so a row at batch 7 is
// raised to 8 and 8 is returned. With several rows the one with the lowest uniq gives the answer.
core::Result<int64_t> AdvanceBatch(Database& h, std::string_view portal, std::string_view login,
                                   std::string_view vendor_number, core::TimePoint closed) {
  const bool group = !vendor_number.empty();
  auto r = group ? h.Exec(kAdvanceGroup, {closed, portal, login, vendor_number})
                 : h.Exec(kAdvanceLogin, {closed, portal, login});
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to run query"));
  // Checked before the read, so a missing row is reported as kNoRows with its own message.
  if (r->rows_affected == 0) {
    return core::Fail(core::ErrorKind::kNoRows, "no vendor balance row to close");
  }
  auto row = group ? h.QueryRow(kBatchOfGroup, {portal, login, vendor_number})
                   : h.QueryRow(kBatchOfLogin, {portal, login});
  int64_t batch = 0;
  if (row) {
    // A failed scan is moved into row, so that it and a failed query are reported by the one check
    // below.
    if (auto st = row->Scan(batch); !st) row = std::unexpected(st.error());
  }
  if (!row) return core::Fail(core::Wrap(row.error(), "failed to read batch number"));
  return batch;
}

core::Result<std::vector<std::string>> vendorsThatHaveTrans(Database& h, std::string_view portal,
                                                            core::TimePoint start,
                                                            core::TimePoint cutoff) {
  auto rows = h.Query(kSellers, {portal, start, cutoff});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get list of transactions"));
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    std::string login;
    if (auto st = r.Scan(login); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to parse transaction information"));
    }
    out.push_back(std::move(login));
  }
  return out;
}

std::vector<std::string> hasVendorTransactedRecently(Database& h,
                                                     const std::vector<std::string>& logins,
                                                     std::string_view portal,
                                                     core::TimePoint cutoff) {
  std::vector<std::string> out;
  for (const auto& login : logins) {
    auto row = h.QueryRow(kRecentSales, {portal, login, cutoff});
    int64_t count = 0;
    // A login whose count cannot be read is treated like one that is still selling, so it is left
    // out and not closed on a guess.
    if (!row || !row->Scan(count) || count > 0) continue;
    out.push_back(login);
  }
  return out;
}

std::vector<VendorBalance> vendorNeedingClosing(Database& h, const std::vector<std::string>& logins,
                                                std::string_view portal, core::TimePoint before) {
  std::vector<VendorBalance> out;
  for (const auto& login : logins) {
    auto row = h.QueryRow(kDueRow, {login, portal, before});
    // Having no row here is the normal case of a vendor with nothing due, so it is skipped like an
    // error.
    if (!row) continue;
    VendorBalance bal;
    std::string balance;
    if (!row->Scan(bal.Portal, bal.Login, bal.VendorNumber, balance, bal.BatchNum)) continue;
    // The stored balance is plain text without a currency; the portal tells which one to parse it
    // in. If that lookup or the parse fails, the vendor is left out of this list.
    auto p = GetPortal(h, bal.Portal);
    if (!p) continue;
    auto money = currency::ParseDecimal(balance, p->Currency.MnyTxt);
    if (!money) continue;
    bal.Balance = std::move(*money);
    out.push_back(std::move(bal));
  }
  return out;
}

// With now at 10 March 15:00 local time, yesterday is 9 March 00:00 and the cut-off is 10 March
// 11:00. A vendor who sold at 09:00 and not since 11:00 is returned if the balance is not zero and
// the last closing was before 9 March 00:00.
core::Result<std::vector<VendorBalance>> GetListofVendorsToClose(Database& h,
                                                                 std::string_view portal,
                                                                 core::TimePoint now) {
  // Yesterday and the cut-off in the service's local time.
  const date::time_zone* zone = core::DisplayZone();
  core::CivilTime day = core::ToCivil(now, zone);
  day.hour = day.minute = day.second = 0;
  day.nanos = 0;
  // On the first of a month this gives day 0, so the code relies on FromCivil to carry it into the
  // month before. Going through civil time, not subtracting 24 hours, aims at local midnight even
  // when the clocks change.
  day.day -= 1;
  const core::TimePoint yesterday = core::FromCivil(day, zone);
  // 14400 seconds are four hours; a vendor must have had no cash sale for that long before being
  // considered.
  const core::TimePoint cutoff = now - std::chrono::seconds(14400);

  auto sellers = vendorsThatHaveTrans(h, portal, yesterday, cutoff);
  if (!sellers) {
    return core::Fail(
        core::Wrap(sellers.error(), "failed to get list of users that have transactions"));
  }
  auto idle = hasVendorTransactedRecently(h, *sellers, portal, cutoff);
  return vendorNeedingClosing(h, idle, portal, yesterday);
}

}  // namespace database
