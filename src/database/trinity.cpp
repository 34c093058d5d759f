/*
 * Keeps the links between a customer account, a location and a meter serial number, which are
 * stored as keys in the locations and meters tables. The lookups turn a key typed in either of two
 * forms into the stored key, and createTrinity then writes the links and copies the meter's tariff
 * to the location. The marker "unassigned" stands for a missing end, and updates selected by such
 * a key are skipped. The later functions set or read single links, and for meters they also accept
 * rows whose portal is still 'unassigned'. No transaction is opened here, so undoing the updates
 * made before a failure is up to the caller.
 */
#include "database/trinity.h"

namespace database {
namespace {

constexpr std::string_view kLookupAccount =
    "SELECT account FROM customers WHERE portal = ? AND (account = ? OR contract = ?) LIMIT 1";
constexpr std::string_view kLookupLocID =
    "SELECT locid FROM locations WHERE portal = ? AND (locid = ? OR locname = ?) LIMIT 1";
constexpr std::string_view kSetLocationSerial =
    "UPDATE locations SET serialnumber = ? WHERE portal = ? AND locid = ?";
constexpr std::string_view kSetMeterLocID =
    "UPDATE meters SET locid = ? WHERE portal = ? AND serialnumber = ?";
constexpr std::string_view kSetMeterAccount =
    "UPDATE meters SET account = ? WHERE portal = ? AND serialnumber = ?";
constexpr std::string_view kSetLocationAccount =
    "UPDATE locations SET account = ? WHERE portal = ? AND locid = ?";
constexpr std::string_view kMeterTariff =
    "SELECT tariff, subtariff FROM meters WHERE portal = ? AND serialnumber = ? LIMIT 1";
constexpr std::string_view kSetLocationTariff =
    "UPDATE locations SET tariff = ?, subtariff = ? WHERE portal = ? AND locid = ?";

// Tests for the marker only, so an empty key counts as real. Callers either pass the key through
// OrUnassigned first or test for empty as well.
bool Real(std::string_view key) { return key != kUnassigned; }

// The statement must take the portal and then the key twice, once for each column it may match.
// For example, a contract number that belongs to account A1 yields "A1". An empty key, no matching
// row and an empty stored value all yield "unassigned"; other database errors are returned under
// fail_text.
core::Result<std::string> LookupKey(Database& h, std::string_view sql, std::string_view portal,
                                    std::string_view key, std::string_view fail_text) {
  // Without this, an empty key would match a row whose contract or location name is empty.
  if (key.empty()) return std::string(kUnassigned);
  auto row = h.QueryRow(sql, {portal, key, key});
  if (!row) {
    if (row.error().Is(core::ErrorKind::kNoRows)) return std::string(kUnassigned);
    return core::Fail(core::Wrap(row.error(), fail_text));
  }
  std::string v;
  if (auto st = row->Scan(db::OrZero(v)); !st) return core::Fail(core::Wrap(st.error(), fail_text));
  if (v.empty()) return std::string(kUnassigned);
  return v;
}

}  // namespace

core::Result<std::string> lookupByContract(Database& h, std::string_view portal,
                                           std::string_view key) {
  return LookupKey(h, kLookupAccount, portal, key, "failed to lookup account number");
}

core::Result<std::string> lookupByLocname(Database& h, std::string_view portal,
                                          std::string_view key) {
  return LookupKey(h, kLookupLocID, portal, key, "failed to get locid for location");
}

// Any of the three keys may be empty. With account A1, location L1 and no serial, L1 gets its
// account and the work ends there with success. Without an account, the account links already
// stored are left as they are.
core::Status createTrinity(Database& h, std::string_view portal, std::string_view account_in,
                           std::string_view locid_in, std::string_view serial_in) {
  const std::string_view account = OrUnassigned(account_in);
  const std::string_view locid = OrUnassigned(locid_in);
  const std::string_view serial = OrUnassigned(serial_in);
  if (Real(account)) {
    if (auto st = createTrinityFromAccount(h, portal, account, locid, serial); !st) {
      return core::Fail(core::Wrap(st.error(), "trinity creation from account failed"));
    }
  }
  // The meter-location links need both ends: with either end "unassigned" the
  // statement would select rows whose key is literally "unassigned".
  if (!Real(serial) || !Real(locid)) return {};
  // Writes the link from both sides, first the serial on the location, then the location on the
  // meter. Each error text names the end that the value comes from, not the table being updated.
  if (auto st = RunQuery(h, kSetLocationSerial, {serial, portal, locid}); !st) {
    return core::Fail(core::Wrap(st.error(), "trinity creation from meter failed"));
  }
  if (auto st = RunQuery(h, kSetMeterLocID, {locid, portal, serial}); !st) {
    return core::Fail(core::Wrap(st.error(), "trinity creation from location failed"));
  }
  // The tariff goes one way, from meter to location, and replaces what the location had.
  if (auto st = syncLocTariff(h, portal, serial, locid); !st) {
    return core::Fail(
        core::Wrap(st.error(), "failed to sync meter and location tariff information"));
  }
  return {};
}

// Unlike createTrinity, it does not normalize the location and serial, so each is tested for both
// the marker and the empty string. An empty account is written as "unassigned", which clears the
// account link on both rows.
core::Status createTrinityFromAccount(Database& h, std::string_view portal,
                                      std::string_view account_in, std::string_view locid,
                                      std::string_view serialnumber) {
  const std::string_view account = OrUnassigned(account_in);
  if (Real(serialnumber) && !serialnumber.empty()) {
    if (auto st = RunQuery(h, kSetMeterAccount, {account, portal, serialnumber}); !st) return st;
  }
  if (Real(locid) && !locid.empty()) {
    if (auto st = RunQuery(h, kSetLocationAccount, {account, portal, locid}); !st) return st;
  }
  return {};
}

core::Status syncLocTariff(Database& h, std::string_view portal, std::string_view serialnumber,
                           std::string_view locid) {
  // A serial without a meter row in this portal is an error here, since no-rows is not singled out
  // as it is in LookupKey. In createTrinity this comes after the link updates have run.
  auto row = h.QueryRow(kMeterTariff, {portal, serialnumber});
  if (!row) return core::Fail(core::Wrap(row.error(), "failed to set tariff information on meter"));
  std::string tariff, subtariff;
  if (auto st = row->Scan(db::OrZero(tariff), db::OrZero(subtariff)); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to set tariff information on meter"));
  }
  auto res = h.Exec(kSetLocationTariff, {tariff, subtariff, portal, locid});
  if (!res)
    return core::Fail(core::Wrap(res.error(), "failed to set tariff information on location"));
  return {};
}

}  // namespace database

namespace database {
namespace {

constexpr std::string_view kLinkLocationAccount =
    "UPDATE locations SET account = ? WHERE portal = ? AND locid = ?";
constexpr std::string_view kLinkLocationSerial =
    "UPDATE locations SET serialnumber = ? WHERE portal = ? AND locid = ?";
// The parentheses are needed: AND binds tighter than OR, so without them the update would hit
// every meter of the portal, whatever its serial number.
constexpr std::string_view kLinkMeterAccount =
    "UPDATE meters SET account = ? WHERE (portal = ? OR portal = 'unassigned') AND "
    "serialnumber = ?";
constexpr std::string_view kLinkMeterAccountLocID =
    "UPDATE meters SET account = ?, locid = ? WHERE (portal = ? OR portal = 'unassigned') AND "
    "serialnumber = ?";
constexpr std::string_view kFindLocationKeys =
    "SELECT account, locid FROM locations WHERE portal = ? AND (locid = ? OR locname = ?) LIMIT 1";
constexpr std::string_view kFindMeterCom =
    "SELECT com FROM meters WHERE (portal = ? OR portal = 'unassigned') AND serialnumber = ? "
    "LIMIT 1";

// Here key is the value that selects the row, not the one being written, and must match the one in
// params. An empty or unassigned key is a success without a query. The value is not checked, so an
// empty account is stored as empty, and an update that matches no row also counts as success.
core::Status Link(Database& h, std::string_view sql, std::string_view key, db::Params params) {
  if (key == kUnassigned || key.empty()) return {};
  auto res = h.Exec(sql, params);
  if (!res) return core::Fail(res.error());
  return {};
}

}  // namespace

core::Status SetLocationAccount(Database& h, std::string_view portal, std::string_view locid,
                                std::string_view account) {
  return Link(h, kLinkLocationAccount, locid, {account, portal, locid});
}

core::Status SetLocationSerial(Database& h, std::string_view portal, std::string_view locid,
                               std::string_view serial) {
  return Link(h, kLinkLocationSerial, locid, {serial, portal, locid});
}

core::Status SetMeterAccount(Database& h, std::string_view portal, std::string_view serial,
                             std::string_view account) {
  return Link(h, kLinkMeterAccount, serial, {account, portal, serial});
}

// Sets both columns in one statement, so the meter cannot end up with the new account and the old
// location.
core::Status SetMeterAccountLocID(Database& h, std::string_view portal, std::string_view serial,
                                  std::string_view account, std::string_view locid) {
  return Link(h, kLinkMeterAccountLocID, serial, {account, locid, portal, serial});
}

// Accepts the location's id or its name, like lookupByLocname, but a missing location is an error
// here instead of "unassigned", and empty stored keys are returned as they are.
core::Result<LocationKeys> FindLocationKeys(Database& h, std::string_view portal,
                                            std::string_view key) {
  auto row = h.QueryRow(kFindLocationKeys, {portal, key, key});
  if (!row) return core::Fail(row.error());
  LocationKeys k;
  if (auto st = row->Scan(db::OrZero(k.Account), db::OrZero(k.LocID)); !st) {
    return core::Fail(st.error());
  }
  return k;
}

// The error is passed on without added text, including the one for no matching meter, so the
// caller can tell that case from other failures.
core::Result<std::string> FindMeterCom(Database& h, std::string_view portal,
                                       std::string_view serial) {
  auto row = h.QueryRow(kFindMeterCom, {portal, serial});
  if (!row) return core::Fail(row.error());
  std::string com;
  if (auto st = row->Scan(db::OrZero(com)); !st) return core::Fail(st.error());
  return com;
}

}  // namespace database
