#include "database/meters.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "database/blank_key.h"
#include "database/customers.h"
#include "database/trinity.h"

namespace database {
namespace {

// The full-row column list: every column but sts_base_date, sts_key_type and sts_version.
#define VANTU_METER_COLUMNS                                                                 \
  "uniq, portal, locid, account, id, serialnumber, name, com, tariff, subtariff, typeid, "  \
  "statustypeid, lastcommunication, servicestatus, gatewayid, gatewayname, gatewaystatus, " \
  "sgc, server, initkwh, kvademandrating, vendable, meterlocation, miscdata, meterstate, "  \
  "disconnect, installer, units, factor, phases, ststi, stsphaseunbal, stspowermax, "       \
  "stskeyrev, stsexpnum, discoprofile, lastcomby, parentid, minkwh, discountkwh, "          \
  "discountperc, breaker, comments, created, lastmod, type, formfactor, wiring, "           \
  "currentperphase, podisco, voltageperphase, frequency, att, lastactived, lastdeactived, " \
  "lastdeactivednofee, lastread, sumforwardactive, usagediff, lastreadreq, meterstatus, "   \
  "amiwallet "

// Where the key of serial numbers is not unique (a table made without it),
// the home portal's meter of that serial number comes first.
constexpr std::string_view kGetMeter =
    "SELECT " VANTU_METER_COLUMNS
    "FROM meters WHERE serialnumber = ? ORDER BY (portal = ?) DESC LIMIT 1";
// The meters of a device ID, those of the home portal first: two rows are
// enough to tell one meter from several.
constexpr std::string_view kGetMetersOfDevice =
    "SELECT (portal = ?), " VANTU_METER_COLUMNS
    "FROM meters WHERE id = ? AND id <> '' ORDER BY (portal = ?) DESC LIMIT 2";
constexpr std::string_view kGetCustomerMeter =
    "SELECT " VANTU_METER_COLUMNS
    "FROM meters WHERE portal = ? AND account = ? AND serialnumber = ? LIMIT 1";
constexpr std::string_view kGetMeterOfCustomer =
    "SELECT " VANTU_METER_COLUMNS "FROM meters WHERE portal = ? AND account = ? LIMIT 1";
constexpr std::string_view kGetMetersForPortal =
    "SELECT " VANTU_METER_COLUMNS "FROM meters WHERE portal = ?";
constexpr std::string_view kGetMetersByState =
    "SELECT " VANTU_METER_COLUMNS "FROM meters WHERE portal = ? AND meterstate = ?";
constexpr std::string_view kGetMeterInPortal =
    "SELECT " VANTU_METER_COLUMNS "FROM meters WHERE portal = ? AND serialnumber = ? LIMIT 1";
// By serial number alone, the row locked until the end of the caller's transaction.
constexpr std::string_view kGetMeterBySerialForUpdate =
    "SELECT " VANTU_METER_COLUMNS "FROM meters WHERE serialnumber = ? LIMIT 1 FOR UPDATE";
// The head of GetMetersOfAccounts: the key index, how many meters of that
// account share the serial number, and the columns. The count is a sub-query
// on the account's index, not a window over the joined rows: a window would
// sort the wide rows (text columns included) through a temporary table on
// disk, and a Galera node has been seen to crash freeing such a table when a
// conflicting write aborted the reading transaction.
#define VANTU_METERS_OF_ACCOUNTS_HEAD                                                      \
  "SELECT ks.i, (SELECT COUNT(*) FROM meters s FORCE INDEX (meters_portal_account) WHERE " \
  "s.portal = meters.portal AND s.account = ks.k0 AND s.serialnumber = meters.serialnumber), "
constexpr const char* kMetersOfAccountsHead =
    VANTU_METERS_OF_ACCOUNTS_HEAD VANTU_METER_COLUMNS "FROM ";
// Only what links a meter to its customer's money, and no count: every
// meter stands for itself (1).
constexpr const char* kMeterKeysOfAccountsHead =
    "SELECT ks.i, 1, locid, serialnumber, amiwallet FROM ";
#undef VANTU_METERS_OF_ACCOUNTS_HEAD
#undef VANTU_METER_COLUMNS

constexpr std::string_view kAllSerialsOfCustomer =
    "SELECT serialnumber FROM meters WHERE portal = ? AND account = ?";
constexpr std::string_view kAccountLocIDOfMeter =
    "SELECT portal, account, locid, serialnumber FROM meters WHERE serialnumber = ? LIMIT 1";
// The tail of one tagged sub-query of GetAccountLocIDFromMeters.
constexpr const char* kLinksOfMeterPart =
    ", portal, account, locid, serialnumber FROM meters WHERE serialnumber = ? LIMIT 1)";
constexpr size_t kLinksPerQuery = 64;
constexpr size_t kLinksShortQuery = 4;
constexpr std::string_view kComOfMeter = "SELECT com FROM meters WHERE serialnumber = ? LIMIT 1";
// The insert of new meters: the head, then one values group per meter.
constexpr std::string_view kInsertMeterHead =
    "INSERT INTO meters (portal, locid, account, id, serialnumber, com, tariff, subtariff, sgc, "
    "ststi, stskeyrev, stsexpnum, sts_base_date, sts_version, created, server, amiwallet) VALUES ";
constexpr std::string_view kInsertMeterValues =
    "(?, ?, ?, ?, ?, ?, ?, 'PrePaid', ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr size_t kInsertMeterParams = 16;
// The import's columns of a meter; a meter of portal "unassigned" is adopted.
constexpr std::string_view kUpdateMeterImport =
    "UPDATE meters SET portal = ?, id = ?, tariff = ?, sgc = ?, ststi = ?, stskeyrev = ?, "
    "stsexpnum = ?, sts_base_date = ?, sts_version = ?, stspowermax = ?, server = ?, "
    "amiwallet = ? WHERE serialnumber = ? AND (portal = ? OR portal = 'unassigned')";
constexpr std::string_view kSetStateFromRead =
    "UPDATE meters SET meterstate = ? WHERE serialnumber = ? AND (? = '' OR portal = ?) "
    "AND meterstate = ? AND meterstate NOT IN ('CONNECTING', 'DISCONNECTING')";
constexpr std::string_view kSetMeterName =
    "UPDATE meters SET name = ? WHERE portal = ? AND serialnumber = ?";
constexpr std::string_view kUpdateMeter =
    "UPDATE meters SET locid = ?, account = ?, name = ?, com = ?, tariff = ?, subtariff = ?, "
    "typeid = ?, "
    "statustypeid = ?, gatewayid = ?, gatewayname = ?, gatewaystatus = ?, sgc = ?, server = ?, "
    "kvademandrating = ?, vendable = ?, meterlocation = ?, miscdata = ?, meterstate = ?, "
    "disconnect = ?, "
    "installer = ?, units = ?, factor = ?, phases = ?, ststi = ?, stsphaseunbal = ?, stspowermax = "
    "?, "
    "stskeyrev = ?, stsexpnum = ?, discoprofile = ?, parentid = ?, discountkwh = ?, discountperc = "
    "?, "
    "breaker = ?, comments = ?, lastmod = NOW(), type = ?, formfactor = ?, wiring = ?, "
    "currentperphase = ?, "
    "podisco = ?, voltageperphase = ?, frequency = ?, att = ?, lastactived = ?, lastdeactived = ?, "
    "lastdeactivednofee = ?, meterstatus = ?, amiwallet = ? WHERE uniq = ?";

// Fills a record from the full-row column list. The single-row readers read
// a NULL stskeyrev as 0; the list readers fail on it.
core::Status ScanMeter(const db::Row& row, Meter& m, bool keyrev_may_be_null) {
  using db::OrZero;
  int64_t keyrev = 0;
  std::optional<int64_t> keyrev_opt;
  // One column list for both NULL rules of stskeyrev: the target decides.
  auto scan = [&](auto& keyrev_target) {
    return row.Scan(
        m.Uniq, m.Portal, m.LocID, m.Account, m.ID, m.SerialNumber, m.Name, m.Com, OrZero(m.Tariff),
        m.Subtariff, m.TypeID, m.StatusTypeID, m.LastCommunication, m.ServiceStatus, m.GatewayID,
        m.GatewayName, m.GatewayStatus, m.SGC, m.Server, m.InitKWH, m.KVADemandRating, m.Vendable,
        m.MeterLocation, OrZero(m.MiscData), m.MeterState, m.Disconnect, m.Installer, m.Units,
        m.Factor, m.Phases, m.STSTI, m.STSPhaseUnbal, m.STSPowerMax, keyrev_target, m.STSExpNum,
        m.DiscoProfile, m.LastComby, m.ParentID, m.MinKWH, m.DiscountKWH, m.DiscountPerc, m.Breaker,
        OrZero(m.Comments), OrZero(m.Created), OrZero(m.LastMod), m.Type, m.FormFactor, m.Wiring,
        m.CurrentPerPhase, m.Podisco, m.VoltagePerPhase, m.Frequency, m.ATT, OrZero(m.LastActived),
        OrZero(m.LastDeactived), OrZero(m.LastDeactivedNoFee), OrZero(m.LastRead),
        m.SumForwardActive, m.UsageDiff, OrZero(m.LastReadReq), m.MeterStatus, m.AMIWallet);
  };
  auto st = keyrev_may_be_null ? scan(keyrev_opt) : scan(keyrev);
  if (!st) return st;
  m.STSKeyRev = keyrev_may_be_null ? keyrev_opt.value_or(0) : keyrev;
  return {};
}

// A single-row read: the record, or the read's error unwrapped.
core::Result<Meter> ReadOne(Database& h, std::string_view sql, const db::Params& params) {
  auto row = h.QueryRow(sql, params);
  if (!row) return core::Fail(row.error());
  Meter m;
  if (auto st = ScanMeter(*row, m, true); !st) return core::Fail(st.error());
  return m;
}

core::Result<std::vector<Meter>> ReadList(Database& h, std::string_view sql,
                                          const db::Params& params) {
  auto rows = h.Query(sql, params);
  if (!rows)
    return core::Fail(core::Wrap(rows.error(), "failed to get list of all meters for portal"));
  std::vector<Meter> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    Meter m;
    if (auto st = ScanMeter(row, m, false); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to parse meter information"));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// A single-row read by serial number alone: "unassigned" gives, without a
// query, a record holding only that serial number; a blank serial number
// names no meter. Errors as GetMeter's.
core::Result<Meter> MeterBySerial(Database& h, std::string_view sql, const db::Params& params,
                                  std::string_view serial) {
  if (serial == kUnassigned) {
    Meter m;
    m.SerialNumber = kUnassigned;
    return m;
  }
  auto m =
      BlankKey(serial) ? core::Result<Meter>(core::Fail(core::NoRows())) : ReadOne(h, sql, params);
  if (m) return m;
  if (m.error().Is(core::ErrorKind::kNoRows)) {
    std::string msg = "no meter found with serial number: ";
    msg.append(serial).append(" or ID: ");
    return core::Fail(core::ErrorKind::kNoRows, std::move(msg));
  }
  return core::Fail(core::Wrap(m.error(), "failed to get meter information"));
}

void FillUnassigned(std::string& v) {
  if (v.empty()) v = kUnassigned;
}

}  // namespace

core::Result<Meter> GetMeter(Database& h, std::string_view serial, std::string_view device_id,
                             std::optional<std::string_view> home_portal) {
  if (serial == kUnassigned) {
    Meter m;
    m.SerialNumber = kUnassigned;
    return m;
  }
  auto not_found = [&](std::string_view why) {
    std::string msg = "no meter found with serial number: ";
    msg.append(serial).append(" or ID: ").append(device_id).append(why);
    return core::Fail(core::ErrorKind::kNoRows, std::move(msg));
  };
  // Without a home portal, no meter's portal equals the comparison's NULL.
  const db::Param home = home_portal ? db::Param(*home_portal) : db::Param(nullptr);
  // The meter of the serial number (a blank one names none): the answer at
  // once when it is the home portal's, or when no home portal is asked about.
  std::optional<Meter> by_serial;
  if (!BlankKey(serial)) {
    auto m = ReadOne(h, kGetMeter, {serial, home});
    if (m) {
      if (!home_portal || m->Portal == *home_portal) return m;
      by_serial = std::move(*m);
    } else if (!m.error().Is(core::ErrorKind::kNoRows)) {
      return core::Fail(core::Wrap(m.error(), "failed to get meter information"));
    }
  }
  if (device_id.empty() || BlankKey(device_id)) {
    if (by_serial) return std::move(*by_serial);
    return not_found("");
  }
  auto rows = h.Query(kGetMetersOfDevice, {home, device_id, home});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get meter information"));
  std::vector<std::pair<bool, Meter>> found;
  for (const auto& row : *rows) {
    std::optional<int64_t> at_home;
    Meter one;
    if (auto st = row.Slice(0, 1).Scan(at_home); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to get meter information"));
    }
    if (auto st = ScanMeter(row.Slice(1, row.size() - 1), one, true); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to get meter information"));
    }
    found.emplace_back(at_home.value_or(0) != 0, std::move(one));
  }
  // The home portal's meters come first: one of them is the meter, two are
  // no one meter, whatever other portals hold.
  if (!found.empty() && found[0].first) {
    if (found.size() > 1 && found[1].first) return not_found(", the ID names several meters");
    return std::move(found[0].second);
  }
  // Nothing at home: the serial number of another portal's meter before any
  // device ID, then the one meter of that device ID.
  if (by_serial) return std::move(*by_serial);
  if (found.empty()) return not_found("");
  if (found.size() == 1) return std::move(found[0].second);
  return not_found(", the ID names several meters");
}

core::Result<Meter> GetMeterInPortal(Database& h, std::string_view portal,
                                     std::string_view serial) {
  return MeterBySerial(h, kGetMeterInPortal, {portal, serial}, serial);
}

core::Result<Meter> GetMeterBySerialForUpdate(db::Tx& tx, std::string_view serial) {
  return MeterBySerial(tx, kGetMeterBySerialForUpdate, {serial}, serial);
}

core::Result<MeterLinks> GetAccountLocIDFromMeter(Database& h, std::string_view serial) {
  if (BlankKey(serial)) return core::Fail(core::NoRows());
  auto row = h.QueryRow(kAccountLocIDOfMeter, {serial});
  if (!row) return core::Fail(row.error());
  MeterLinks l;
  if (auto st = row->Scan(db::OrZero(l.Portal), db::OrZero(l.Account), db::OrZero(l.LocID),
                          db::OrZero(l.SerialNumber));
      !st) {
    return core::Fail(st.error());
  }
  FillUnassigned(l.Portal);
  FillUnassigned(l.Account);
  FillUnassigned(l.LocID);
  return l;
}

std::vector<core::Result<MeterLinks>> GetAccountLocIDFromMeters(
    Database& h, const std::vector<std::string>& serials) {
  // One sub-query per serial number, tagged with its position; the last
  // serial number pads a short list so that two statement texts serve, a
  // short one for the few meters of a small file and a long one.
  auto text = [](size_t size) {
    std::string s;
    for (size_t i = 0; i < size; ++i) {
      if (i > 0) s += " UNION ALL ";
      s += "(SELECT " + std::to_string(i) + kLinksOfMeterPart;
    }
    return s;
  };
  static const std::string short_sql = text(kLinksShortQuery);
  static const std::string long_sql = text(kLinksPerQuery);
  std::vector<core::Result<MeterLinks>> out(serials.size(), core::Fail(core::NoRows()));
  for (size_t first = 0; first < serials.size(); first += kLinksPerQuery) {
    const size_t n = std::min(kLinksPerQuery, serials.size() - first);
    const size_t size = n <= kLinksShortQuery ? kLinksShortQuery : kLinksPerQuery;
    const std::string& sql = size == kLinksShortQuery ? short_sql : long_sql;
    db::Params p;
    p.reserve(size);
    for (size_t k = 0; k < size; ++k) p.emplace_back(serials[first + std::min(k, n - 1)]);
    auto rows = h.Query(sql, p);
    if (!rows) {
      for (size_t k = 0; k < n; ++k) out[first + k] = core::Fail(rows.error());
      continue;
    }
    for (const auto& row : *rows) {
      int64_t i = -1;
      MeterLinks l;
      auto st = row.Scan(i, db::OrZero(l.Portal), db::OrZero(l.Account), db::OrZero(l.LocID),
                         db::OrZero(l.SerialNumber));
      if (i < 0 || static_cast<size_t>(i) >= n) continue;               // a padding repeat
      if (BlankKey(serials[first + static_cast<size_t>(i)])) continue;  // names no meter
      auto& slot = out[first + static_cast<size_t>(i)];
      if (!st) {
        slot = core::Fail(st.error());
        continue;
      }
      FillUnassigned(l.Portal);
      FillUnassigned(l.Account);
      FillUnassigned(l.LocID);
      slot = std::move(l);
    }
  }
  return out;
}

core::Result<Meter> GetCustomerMeter(Database& h, const Customer& c, std::string_view serial) {
  auto m = BlankKey(serial) ? core::Result<Meter>(core::Fail(core::NoRows()))
                            : ReadOne(h, kGetCustomerMeter, {c.Portal, c.Account, serial});
  if (!m) return core::Fail(core::Wrap(m.error(), "failed to get meter information"));
  return m;
}

core::Result<Meter> GetMeterOfCustomer(Database& h, const Customer& c) {
  auto m = ReadOne(h, kGetMeterOfCustomer, {c.Portal, c.Account});
  if (!m) {
    if (m.error().Is(core::ErrorKind::kNoRows)) {
      return core::Fail(core::ErrorKind::kNoRows,
                        "failed to find meter record for given customer: " + c.Account);
    }
    return core::Fail(core::Wrap(m.error(), "failed to get list of meters for customer"));
  }
  return m;
}

core::Result<std::vector<std::string>> GetAllMetersOnCustomer(Database& h, const Customer& c) {
  auto rows = h.Query(kAllSerialsOfCustomer, {c.Portal, c.Account});
  if (!rows)
    return core::Fail(core::Wrap(rows.error(), "failed to fetch list of meters on account, error"));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string serial;
    if (auto st = row.Scan(serial); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to fetch meter serialnumber"));
    }
    out.push_back(std::move(serial));
  }
  return out;
}

namespace {

// The rows of a meters-of-accounts head (two columns, then the record's)
// joined with the accounts, grouped per account; an account with two meters
// of one serial number has none. scan reads a record from a row's columns
// after the first two.
template <class M, class Scan>
core::Result<std::vector<std::optional<std::vector<M>>>> MetersOfAccounts(
    Database& h, const char* head, std::string_view portal,
    const std::vector<std::string>& accounts, Scan&& scan) {
  std::vector<std::optional<std::vector<M>>> out(accounts.size(), std::vector<M>{});
  if (accounts.empty()) return out;
  // The accounts lead and each is looked up by its key, whatever the table's
  // statistics say: with few rows counted per portal the server reads the
  // whole portal for every batch instead, a cost that grows with the portal.
  std::string sql = head + JsonKeyTable(1) +
                    " STRAIGHT_JOIN meters FORCE INDEX (meters_portal_account) ON meters.portal = "
                    "? AND meters.account = ks.k0";
  db::Params params;
  params.reserve(2 * accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) AddKeyRow(params, i, {accounts[i]});
  params = db::Params{JsonRows(params, 2, h.pool().zone()), portal};
  auto rows = h.Query(sql, params);
  if (!rows) {
    return core::Fail(core::Wrap(rows.error(), "failed to get list of meters for customer"));
  }
  std::vector<bool> shared_serial(accounts.size(), false);
  for (const auto& row : *rows) {
    uint64_t i = 0;
    int64_t same_serial = 0;
    if (auto st = row.Slice(0, 2).Scan(i, same_serial); !st) return core::Fail(st.error());
    if (i >= accounts.size()) continue;
    M m;
    if (auto st = scan(row.Slice(2, row.size() - 2), m); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to get list of meters for customer"));
    }
    if (same_serial > 1) shared_serial[i] = true;
    out[i]->push_back(std::move(m));
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (shared_serial[i]) out[i].reset();
  }
  return out;
}

}  // namespace

core::Result<std::vector<std::optional<std::vector<Meter>>>> GetMetersOfAccounts(
    Database& h, std::string_view portal, const std::vector<std::string>& accounts) {
  return MetersOfAccounts<Meter>(
      h, kMetersOfAccountsHead, portal, accounts,
      [](const db::Row& row, Meter& m) { return ScanMeter(row, m, true); });
}

core::Result<std::vector<std::optional<std::vector<MeterKeys>>>> GetMeterKeysOfAccounts(
    Database& h, std::string_view portal, const std::vector<std::string>& accounts) {
  return MetersOfAccounts<MeterKeys>(h, kMeterKeysOfAccountsHead, portal, accounts,
                                     [](const db::Row& row, MeterKeys& m) {
                                       return row.Scan(m.LocID, m.SerialNumber, m.AMIWallet);
                                     });
}

core::Result<std::vector<Meter>> GetAllMetersForPortal(Database& h, std::string_view portal) {
  return ReadList(h, kGetMetersForPortal, {portal});
}

core::Status ForEachMeterOfPortal(Database& h, std::string_view portal,
                                  const std::function<core::Status(Meter&)>& each) {
  bool from_rows = false;  // a failure came from handling a row, not from the read
  auto st = h.QueryEach(kGetMetersForPortal, {portal}, [&](const db::Row& row) {
    from_rows = true;
    Meter m;
    if (auto scanned = ScanMeter(row, m, false); !scanned) {
      return core::Status(
          core::Fail(core::Wrap(scanned.error(), "failed to parse meter information")));
    }
    auto done = each(m);
    if (done) from_rows = false;
    return done;
  });
  if (!st && !from_rows) {
    return core::Fail(core::Wrap(st.error(), "failed to get list of all meters for portal"));
  }
  return st;
}

core::Result<std::vector<Meter>> GetMetersByStateAndPortal(Database& h, std::string_view portal,
                                                           std::string_view state) {
  return ReadList(h, kGetMetersByState, {portal, state});
}

core::Result<std::string> GetMeterComType(Database& h, std::string_view serial) {
  if (BlankKey(serial)) return core::Fail(core::NoRows());
  auto row = h.QueryRow(kComOfMeter, {serial});
  if (!row) return core::Fail(row.error());
  std::string com;
  if (auto st = row->Scan(com); !st) return core::Fail(st.error());
  return com;
}

core::Result<int64_t> InsertMeter(Database& h, Meter m, bool lookups) {
  if (m.Account.empty()) {
    m.Account = kUnassigned;
  } else if (lookups) {
    auto account = lookupByContract(h, m.Portal, m.Account);
    m.Account = account ? std::move(*account) : std::string(kUnassigned);
  }
  if (m.LocID.empty()) {
    m.LocID = kUnassigned;
  } else if (lookups) {
    auto locid = lookupByLocname(h, m.Portal, m.LocID);
    m.LocID = locid ? std::move(*locid) : std::string(kUnassigned);
  }
  if (m.ID.empty()) m.ID = m.SerialNumber;
  auto inserted = insertMeter(h, m);
  if (!inserted) return core::Fail(inserted.error());
  if (auto st = createTrinity(h, m.Portal, m.Account, m.LocID, m.SerialNumber); !st) {
    return core::Fail(st.error());
  }
  return inserted;
}

core::Result<int64_t> insertMeter(Database& h, const Meter& m) {
  return insertMeters(h, std::span<const Meter>(&m, 1));
}

core::Result<int64_t> insertMeters(Database& h, std::span<const Meter> meters) {
  if (meters.empty()) return int64_t{0};
  const auto now = std::chrono::system_clock::now();
  std::string sql(kInsertMeterHead);
  db::Params params;
  params.reserve(meters.size() * kInsertMeterParams);
  for (size_t i = 0; i < meters.size(); ++i) {
    const Meter& m = meters[i];
    if (i > 0) sql += ',';
    sql += kInsertMeterValues;
    params.emplace_back(m.Portal);
    params.emplace_back(m.LocID);
    params.emplace_back(m.Account);
    params.emplace_back(m.ID);
    params.emplace_back(m.SerialNumber);
    params.emplace_back(m.Com);
    params.emplace_back(m.Tariff);
    params.emplace_back(m.SGC);
    params.emplace_back(m.STSTI);
    params.emplace_back(m.STSKeyRev);
    params.emplace_back(m.STSExpNum);
    params.emplace_back(int{m.STSBaseDate});
    params.emplace_back(int{m.STSVersion});
    params.emplace_back(now);
    params.emplace_back(m.Server);
    params.emplace_back(m.AMIWallet);
  }
  auto res = h.Exec(sql, params);
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to add new meter"));
  return static_cast<int64_t>(res->rows_affected);
}

core::Result<int64_t> UpdateMeterImportTx(db::Tx& tx, Meter& m) {
  if (m.ID.empty()) m.ID = m.SerialNumber;
  auto res =
      tx.Exec(kUpdateMeterImport, {m.Portal, m.ID, m.Tariff, m.SGC, m.STSTI, m.STSKeyRev,
                                   m.STSExpNum, int{m.STSBaseDate}, int{m.STSVersion},
                                   m.STSPowerMax, m.Server, m.AMIWallet, m.SerialNumber, m.Portal});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to update meter record"));
  return static_cast<int64_t>(res->rows_affected);
}

core::Result<int64_t> SetMeterStateFromRead(Database& h, std::string_view serial,
                                            std::string_view from, std::string_view state,
                                            std::string_view portal) {
  auto res = h.Exec(kSetStateFromRead, {state, serial, portal, portal, from});
  if (!res) return core::Fail(res.error());
  return static_cast<int64_t>(res->rows_affected);
}

core::Status SetMeterName(Database& h, std::string_view portal, std::string_view serial,
                          std::string_view name) {
  auto res = h.Exec(kSetMeterName, {name, portal, serial});
  if (!res) return core::Fail(res.error());
  return {};
}

core::Status UpdateMeter(Database& h, const Meter& m) {
  // An empty link is written as the marker, never as an empty text.
  auto res = h.Exec(kUpdateMeter, {OrUnassigned(m.LocID),
                                   OrUnassigned(m.Account),
                                   m.Name,
                                   m.Com,
                                   m.Tariff,
                                   m.Subtariff,
                                   m.TypeID,
                                   m.StatusTypeID,
                                   m.GatewayID,
                                   m.GatewayName,
                                   m.GatewayStatus,
                                   m.SGC,
                                   m.Server,
                                   m.KVADemandRating,
                                   m.Vendable,
                                   m.MeterLocation,
                                   m.MiscData,
                                   m.MeterState,
                                   m.Disconnect,
                                   m.Installer,
                                   m.Units,
                                   m.Factor,
                                   m.Phases,
                                   m.STSTI,
                                   m.STSPhaseUnbal,
                                   m.STSPowerMax,
                                   m.STSKeyRev,
                                   m.STSExpNum,
                                   m.DiscoProfile,
                                   m.ParentID,
                                   m.DiscountKWH,
                                   m.DiscountPerc,
                                   m.Breaker,
                                   m.Comments,
                                   m.Type,
                                   m.FormFactor,
                                   m.Wiring,
                                   m.CurrentPerPhase,
                                   m.Podisco,
                                   m.VoltagePerPhase,
                                   m.Frequency,
                                   m.ATT,
                                   m.LastActived,
                                   m.LastDeactived,
                                   m.LastDeactivedNoFee,
                                   m.MeterStatus,
                                   m.AMIWallet,
                                   m.Uniq});
  if (!res) return core::Fail(res.error());
  return {};
}

void Meter::WriteJson(core::JsonWriter& w) const {
  w.BeginObject()
      .Field("portal", Portal)
      .Field("loc_id", LocID)
      .Field("account", Account)
      .Field("id", ID)
      .Field("serial_number", SerialNumber)
      .Field("name", Name)
      .Field("com", Com)
      .Field("tariff", Tariff)
      .Field("subtariff", Subtariff)
      .Field("type_id", TypeID)
      .Field("status_type_id", StatusTypeID)
      .Field("service_status", ServiceStatus)
      .Field("sgc", SGC)
      .Field("kva_demand_rating", KVADemandRating)
      .Field("vendable", Vendable)
      .Field("meter_location", MeterLocation)
      .Field("misc_data", MiscData)
      .Field("meter_state", MeterState)
      .Field("installer", Installer)
      .Field("units", Units)
      .Field("factor", Factor)
      .Field("phases", Phases)
      .Field("ststi", STSTI)
      .Field("sts_key_rev", STSKeyRev)
      .Field("sts_exp_num", STSExpNum)
      .Field("sts_base_date", int64_t{STSBaseDate})
      .Field("sts_version", int64_t{STSVersion})
      .Field("disco_profile", DiscoProfile)
      .Field("breaker", Breaker)
      .Field("comments", Comments)
      .Field("created", Created)
      .Field("last_mod", LastMod)
      .Field("type", Type)
      .Field("form_factor", FormFactor)
      .Field("wiring", Wiring)
      .Field("current_per_phase", CurrentPerPhase)
      .Field("voltage_per_phase", VoltagePerPhase)
      .Field("frequency", Frequency)
      .Field("ami_wallet", AMIWallet)
      .EndObject();
}

// The texts of a meter in its log object are cut (JsonWriter::ForLog): a
// meter made from a file's row may carry a field of megabytes.
std::string Meter::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("locid", LocID)
      .Field("serialnumber", SerialNumber)
      .Field("id", ID)
      .Field("name", Name)
      .Field("com", Com)
      .Field("tariff", Tariff)
      .Field("subtariff", Subtariff)
      .Field("lastcommunication", LastCommunication)
      .Field("sgc", SGC)
      .Field("ststi", STSTI)
      .Field("stskeyrev", STSKeyRev)
      .Field("stsexpnum", STSExpNum)
      .Field("sts_base_date", int64_t{STSBaseDate})
      .Field("sts_key_type", int64_t{STSKeyType})
      .Field("sts_version", int64_t{STSVersion})
      .Field("lastcomby", LastComby)
      .Field("server", Server)
      .Field("parentid", ParentID)
      .Field("created", Created)
      .Field("lastmod", LastMod)
      .Field("ami_wallet", AMIWallet)
      .Field("units", Units)
      .EndObject();
  return w.Take();
}

}  // namespace database
