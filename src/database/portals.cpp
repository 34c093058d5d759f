/*
 * Loads rows of the portals table into Portal and writes them out as JSON, in one form for output
 * and another for logs. GetPortal and statements that join portals use the same column list and
 * both rely on ScanPortal, which reads by position. The list, its count and the scan order
 * therefore have to change together. A separate lookup, getPortal, finds a portal's name through
 * customers, locations or meters.
 */
#include "database/portals.h"

namespace database {
namespace {

constexpr std::string_view kPortalUniq = "SELECT uniq FROM portals WHERE portal = ?";
// The argument is a string literal that the compiler joins to each column name: "" gives "portal,
// portalname" and "p." gives "p.portal, p.portalname". One list thus serves both the plain and the
// joined SELECT. Each entry but the last must keep its comma and space, or two names run together.
#define VANTU_PORTAL_COLUMNS(p)                                                                   \
  p "portal, " p "portalname, " p "header, " p "subheader, " p "footer, " p "welcomepage, " p     \
    "theme, " p "group1name, " p "group2name, " p "group3name, " p "group4name, " p               \
    "group5name, " p "group6name, " p "color1a, " p "color2a, " p "color1b, " p "color2b, " p     \
    "vcname, " p "created, " p "lastmod, " p "mnytext, " p "mnysymbol, " p "mnyplace, " p         \
    "premnysymbol, " p "postmnysymbol, " p "contact, " p "defaultsgc, " p "stsmode, " p           \
    "taxperc, " p "payinfomodule, " p "receiptmodule, " p "receiptheader, " p "dailyinterest, " p \
    "taxabbrev"
constexpr std::string_view kGetPortal =
    "SELECT " VANTU_PORTAL_COLUMNS("") " FROM portals WHERE portal = ?";
constexpr std::string_view kJoinedPortalColumns = VANTU_PORTAL_COLUMNS("p.");
#undef VANTU_PORTAL_COLUMNS
// Must match the list above: 7 columns from portal to theme, 6 group names, 4 colours and 17 from
// vcname to taxabbrev make 34. Nothing here checks the number when the list changes.
constexpr size_t kPortalColumnCount = 34;
constexpr std::string_view kCustomerPortal =
    "SELECT portal FROM customers WHERE account = ? LIMIT 1";
constexpr std::string_view kLocationPortal = "SELECT portal FROM locations WHERE locid = ? LIMIT 1";
constexpr std::string_view kMeterPortal =
    "SELECT portal FROM meters WHERE serialnumber = ? LIMIT 1";

}  // namespace

core::Result<bool> PortalExists(Database& h, std::string_view portal) {
  if (portal.empty()) return false;
  auto row = h.QueryRow(kPortalUniq, {portal});
  if (!row) {
    // Only a missing row means an unknown portal. Other query errors go back to the caller, so an
    // outage is not taken for a wrong name.
    if (row.error().Is(core::ErrorKind::kNoRows)) return false;
    return core::Fail(row.error());
  }
  int64_t uniq = 0;
  if (!row->Scan(uniq)) return false;
  return uniq != 0;
}

core::Result<int64_t> GetPortalUniq(Database& h, std::string_view portal) {
  if (portal.empty()) return core::Fail(core::ErrorKind::kInvalid, "bad portal name");
  auto row = h.QueryRow(kPortalUniq, {portal});
  // A missing row is an error here, where PortalExists answers false. The cause stays in the text
  // after the prefix.
  if (!row) return core::Fail(core::Wrap(row.error(), "failed to get portal ID"));
  int64_t uniq = 0;
  if (auto st = row->Scan(uniq); !st)
    return core::Fail(core::Wrap(st.error(), "failed to get portal ID"));
  return uniq;
}

core::Result<Portal> GetPortal(Database& h, std::string_view portal) {
  auto row = h.QueryRow(kGetPortal, {portal});
  if (!row) return core::Fail(core::Wrap(row.error(), "failed to parse portal information"));
  // ScanPortal puts the same prefix on its own errors, so wrapping here again would double it.
  return ScanPortal(*row);
}

std::string_view JoinedPortalColumns() { return kJoinedPortalColumns; }

size_t PortalColumnCount() { return kPortalColumnCount; }

core::Result<Portal> ScanPortal(const db::Row& row) {
  Portal p;
  auto& g = p.Groups;
  auto& c = p.Currency;
  // The targets follow the column list one by one. Columns in OrZero turn NULL into the field's
  // zero value, and the groups, PostMnySymbol and Contact are optionals that stay unset. A NULL in
  // one of the other columns fails the whole row: theme, for example, must be set.
  auto st = row.Scan(p.Portal, p.Name, db::OrZero(p.Header), db::OrZero(p.SubHeader),
                     db::OrZero(p.Footer), db::OrZero(p.WelcomePage), p.Theme, g[0], g[1], g[2],
                     g[3], g[4], g[5], p.ColorA[0], p.ColorA[1], p.ColorB[0], p.ColorB[1], p.VCName,
                     db::OrZero(p.Created), db::OrZero(p.LastMod), c.MnyTxt, c.MnySymbol,
                     c.MnyPlace, c.PreMnySymbol, c.PostMnySymbol, p.Contact, p.DefaultSGC,
                     p.STSMode, p.TaxPerc, p.PayInfoModule, p.ReceiptModule,
                     db::OrZero(p.ReceiptHeader), p.DailyInterest, p.TaxAbbrev);
  if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse portal information"));
  return p;
}

std::string getPortal(Database& h, std::string_view account, std::string_view locid,
                      std::string_view serial_number) {
  std::string result;
  // An empty key runs no query, and a failed or empty lookup leaves the result of an earlier one
  // in place.
  auto look = [&](std::string_view sql, std::string_view key) {
    if (key.empty()) return;
    auto row = h.QueryRow(sql, {key});
    if (!row) return;
    std::string portal;
    if (row->Scan(portal)) result = std::move(portal);  // a NULL is a failed read: ignored
  };
  // The order sets the priority, since a later hit overwrites an earlier one. If the account gives
  // "a" and the meter gives "b", the result is "b"; if the meter is not found, "a" stays.
  look(kCustomerPortal, account);
  look(kLocationPortal, locid);
  look(kMeterPortal, serial_number);
  return result;
}

void Portal::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  OmitEmpty(w, "portal", Portal);
  OmitEmpty(w, "name", Name);
  OmitEmpty(w, "header", Header);
  OmitEmpty(w, "sub_header", SubHeader);
  OmitEmpty(w, "footer", Footer);
  OmitEmpty(w, "welcome_page", WelcomePage);
  OmitEmpty(w, "theme", Theme);
  w.Key("groups").BeginArray();
  // An unset name is written as null to hold its place, so the array has six entries and the entry
  // at index 2 is group 3.
  for (const auto& name : Groups) {
    if (name) {
      w.String(*name);
    } else {
      w.Null();
    }
  }
  w.EndArray();
  w.Key("color_a").BeginArray().String(ColorA[0]).String(ColorA[1]).EndArray();
  w.Key("color_b").BeginArray().String(ColorB[0]).String(ColorB[1]).EndArray();
  OmitEmpty(w, "vc_name", VCName);
  // Both times are written even when the column was NULL; they then show the zero time,
  // 0001-01-01T00:00:00Z.
  w.Key("created").Time(Created);
  w.Key("last_mod").Time(LastMod);
  w.Key("currency").BeginObject();
  w.Field("mny_txt", Currency.MnyTxt)
      .Field("mny_symbol", Currency.MnySymbol)
      .Field("mny_place", Currency.MnyPlace)
      .Field("pre_mny_symbol", Currency.PreMnySymbol);
  // Tests whether the value is set, not whether it is empty: an empty string from the database is
  // still written, and only NULL drops the key.
  if (Currency.PostMnySymbol) w.Field("post_mny_symbol", *Currency.PostMnySymbol);
  w.EndObject();
  if (Contact) w.Field("contact", *Contact);
  OmitEmpty(w, "default_sgc", DefaultSGC);
  OmitEmpty(w, "sts_mode", STSMode);
  // A rate of 0 is left out, so for a reader a missing key means 0. The same goes for
  // daily_interest.
  if (TaxPerc != 0) w.Field("tax_perc", TaxPerc);
  OmitEmpty(w, "pay_info_module", PayInfoModule);
  OmitEmpty(w, "receipt_module", ReceiptModule);
  OmitEmpty(w, "receipt_header", ReceiptHeader);
  if (DailyInterest != 0) w.Field("daily_interest", DailyInterest);
  OmitEmpty(w, "tax_abbrev", TaxAbbrev);
  w.EndObject();
}

// Empty texts and zero rates are kept here, and several keys differ from WriteJson, such as
// subheader for sub_header and money_text for mny_txt.
std::string Portal::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject();
  w.Field("portal", Portal)
      .Field("name", Name)
      .Field("header", Header)
      .Field("subheader", SubHeader);
  w.Field("footer", Footer).Field("welcome_page", WelcomePage).Field("theme", Theme);
  w.Key("groups").BeginArray();
  for (const auto& name : Groups) {
    // Unset names are skipped rather than written as null, so a position does not give the group
    // number: Residential, unset, Gov is logged as two entries.
    if (name) w.String(*name);
  }
  w.EndArray();
  w.Key("color_a").BeginArray().String(ColorA[0]).String(ColorA[1]).EndArray();
  w.Key("color_b").BeginArray().String(ColorB[0]).String(ColorB[1]).EndArray();
  w.Field("vc_name", VCName).Field("created", Created).Field("last_mod", LastMod);
  w.Key("currency").BeginObject();
  w.Field("money_text", Currency.MnyTxt)
      .Field("money_symbol", Currency.MnySymbol)
      .Field("money_place", Currency.MnyPlace)
      .Field("pre_money_symbol", Currency.PreMnySymbol);
  if (Currency.PostMnySymbol) w.Field("post_money_symbol", *Currency.PostMnySymbol);
  w.EndObject();
  w.Field("default_sgc", DefaultSGC).Field("sts_mode", STSMode).Field("tax_perc", TaxPerc);
  w.Field("pay_info_module", PayInfoModule).Field("receipt_module", ReceiptModule);
  w.Field("receipt_header", ReceiptHeader)
      .Field("daily_interest", DailyInterest)
      .Field("tax_abbrev", TaxAbbrev);
  if (Contact) w.Field("contact", *Contact);
  w.EndObject();
  return w.Take();
}

}  // namespace database
