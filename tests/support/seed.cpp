/*
 * Fills the test database with portals, users and permissions, and loosens two indexes for tests
 * that need duplicate rows. The seeding functions send their statements with bound parameters
 * through Run, which records a failure in the running test without stopping it, so later
 * statements still execute. Seeding a portal again keeps the existing row, while seeding a user
 * again replaces it.
 */
#include "support/seed.h"

#include <gtest/gtest.h>

#include "db/db.h"

namespace testsupport {

namespace {

// Selecting from DUAL with NOT EXISTS makes the insert do nothing when the portal is already
// there, so its first currency stays. The portal is bound twice, as the first value and in the
// final check.
constexpr std::string_view kInsertPortal =
    "INSERT INTO portals (portal, portalname, header, subheader, footer, welcomepage, theme, "
    "group1name, group2name, group3name, group4name, group5name, group6name, "
    "color1a, color2a, color1b, color2b, vcname, created, lastmod, "
    "mnytext, mnysymbol, mnyplace, premnysymbol, postmnysymbol, contact, "
    "defaultsgc, stsmode, taxperc, payinfomodule, receiptmodule, receiptheader, dailyinterest, "
    "taxabbrev) "
    "SELECT ?, ?, 'Header', 'Sub header', 'Footer', 'Welcome', 'default', "
    "'Residential', 'Commercial', NULL, NULL, NULL, 'Connection', "
    "'#004080', '#ffffff', '#e0e0e0', '#000000', 'Vantu Card', NOW(), NOW(), "
    "?, '$', 'pre', '$', NULL, 'support@example.com', "
    "'600123', 'STS', 15, 'default', 'default', 'Receipt', 0, 'VAT' "
    "FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM portals WHERE portal = ?)";

constexpr std::string_view kDeleteUser = "DELETE FROM systemusers WHERE portal = ? AND login = ?";
constexpr std::string_view kDeleteGrants = "DELETE FROM userperms WHERE portal = ? AND login = ?";
// The database hashes the password with SHA1 as it is inserted; the token is stored as given.
constexpr std::string_view kInsertUser =
    "INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active, "
    "created, editdata, vendor, vendornumber, vendorlimit, speciallimit, fromip, stationidlist) "
    "VALUES (?, ?, SHA1(?), ?, ?, 'SysAdmin', 70, 1, NOW(), 0, 0, '', 0, 0, '', '*')";
// A permission that already exists is switched active again and keeps its old description.
constexpr std::string_view kDefinePerm =
    "INSERT INTO perms (cat, subcat, perm, description, longdesc, active) "
    "VALUES ('test', 'test', ?, ?, '', 1) ON DUPLICATE KEY UPDATE active = 1";
// IGNORE lets a grant that hits a duplicate key pass without an error, for example when a
// permission is listed twice.
constexpr std::string_view kGrant =
    "INSERT IGNORE INTO userperms (portal, login, perm) VALUES (?, ?, ?)";

void Run(TestDb& db, std::string_view sql, const db::Params& params) {
  auto r = db.pool().Exec(sql, params);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message()) << " in " << sql;
}

}  // namespace

void SeedPortal(TestDb& db, const std::string& portal, const std::string& currency) {
  Run(db, kInsertPortal, {portal, "Portal " + portal, currency, portal});
}

void SeedUser(TestDb& db, const std::string& portal, const std::string& login,
              const std::string& password, const std::string& token,
              const std::vector<std::string>& perms) {
  // Old grants are removed along with the user, so after reseeding the login holds just the
  // permissions in perms, not those of an earlier call.
  Run(db, kDeleteUser, {portal, login});
  Run(db, kDeleteGrants, {portal, login});
  Run(db, kInsertUser, {portal, login, password, token, "User " + login});
  for (const auto& perm : perms) {
    // The permission is defined before it is granted, so callers can use names the perms table
    // does not hold yet.
    Run(db, kDefinePerm, {perm, "Permission " + perm});
    Run(db, kGrant, {portal, login, perm});
  }
}

// The replacement index is not unique, so several meters can share a serial number while lookups
// by it stay indexed. The IF clauses allow repeated calls.
void AllowSharedSerials(TestDb& db) {
  db.MustExec(
      "ALTER TABLE meters DROP INDEX IF EXISTS meters_serialnumber_unique, "
      "ADD INDEX IF NOT EXISTS meters_serialnumber (serialnumber)");
}

// The new plain index reuses the dropped one's name, so a second call drops it and builds it
// again.
void AllowWalletDuplicates(TestDb& db) {
  db.MustExec(
      "ALTER TABLE wallet DROP INDEX IF EXISTS wallet_portal_wallet, "
      "ADD INDEX wallet_portal_wallet (portal, wallet)");
}

}  // namespace testsupport
