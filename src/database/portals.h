// Tenants: the portals table (read only).
#pragma once

#include <array>
#include <optional>
#include <string>

#include "core/json_writer.h"
#include "database/database.h"

namespace database {

// A portal's money texts; mny_txt is the currency code of all its money.
struct PortalCurrency {
  std::string MnyTxt;
  std::string MnySymbol;
  std::string MnyPlace;
  std::string PreMnySymbol;
  std::optional<std::string> PostMnySymbol;
};

struct Portal {
  std::string Portal;
  std::string Name;
  std::string Header;
  std::string SubHeader;
  std::string Footer;
  std::string WelcomePage;
  std::string Theme;
  std::array<std::optional<std::string>, 6> Groups;  // customer group names 1..6
  std::array<std::string, 2> ColorA;                 // color1a, color2a
  std::array<std::string, 2> ColorB;                 // color1b, color2b
  std::string VCName;
  core::TimePoint Created = core::kZeroTime;
  core::TimePoint LastMod = core::kZeroTime;
  PortalCurrency Currency;
  std::optional<std::string> Contact;
  std::string DefaultSGC;
  std::string STSMode;
  double TaxPerc = 0;
  std::string PayInfoModule;
  std::string ReceiptModule;
  std::string ReceiptHeader;
  double DailyInterest = 0;
  std::string TaxAbbrev;

  void WriteJson(core::JsonWriter& w) const;
  // The object written to log lines.
  std::string LogObject() const;
};

// True only for a name with a row whose uniq is not 0 (the empty name: false,
// no query); the error when the database could not be read.
[[nodiscard]] core::Result<bool> PortalExists(Database& h, std::string_view portal);

// Errors: "bad portal name" (empty name, no query), "failed to get portal ID: %w".
[[nodiscard]] core::Result<int64_t> GetPortalUniq(Database& h, std::string_view portal);

// Error: "failed to parse portal information: %w".
[[nodiscard]] core::Result<Portal> GetPortal(Database& h, std::string_view portal);

// The columns that GetPortal reads, for a statement that joins portals under
// the name p, their number, and the portal of such a row's columns (the
// columns of portals alone, in that order), with GetPortal's error.
std::string_view JoinedPortalColumns();
size_t PortalColumnCount();
[[nodiscard]] core::Result<Portal> ScanPortal(const db::Row& row);

// The portal of a read that came without one: the meter's, else the
// location's, else the customer's; empty when none is found.
std::string getPortal(Database& h, std::string_view account, std::string_view locid,
                      std::string_view serial_number);

}  // namespace database
