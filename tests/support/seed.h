// Rows that many tests need: a tenant and a system user with permissions.
#pragma once

#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace testsupport {

// Inserts a complete portals row for `portal` (no-op when it exists), with
// `currency` as its money code. Fails the running test on a database error.
void SeedPortal(TestDb& db, const std::string& portal, const std::string& currency = "USD");

// Inserts an active system user of `portal` whose stored password is the
// digest of `password` and whose API token is `token` (empty: none), grants it
// `perms` and defines each of them as an active row of `perms`. Replaces an
// earlier user of the same portal and login. The portal row is not made here.
// Fails the running test on a database error.
void SeedUser(TestDb& db, const std::string& portal, const std::string& login,
              const std::string& password, const std::string& token,
              const std::vector<std::string>& perms = {});

// Takes the unique key off meters.serialnumber in this test database, as in a
// shared database whose meters table another component made without it: one
// serial number may then stand in several portals (or in two letter cases),
// and the readers and writers that meet such rows must still keep them apart.
// Fails the running test on a database error.
void AllowSharedSerials(TestDb& db);

// Makes the wallet key of portal and wallet non-unique again in this test
// database, as in a database not yet given one row per wallet: a wallet may
// then have several rows, which the readers and the resync must still handle.
void AllowWalletDuplicates(TestDb& db);

}  // namespace testsupport
