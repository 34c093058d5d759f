/*
 * Builds blank journal rows in memory, without touching the database. Money members get a zero
 * tagged with the caller's currency code, so that later arithmetic and display start from a known
 * currency. Timestamps come from the system clock, and the rest is left to the writer that inserts
 * the row.
 */
#include "transaction/transaction.h"

#include <chrono>

namespace transaction {

database::Transaction NewTransaction(std::string_view portal, std::string_view login,
                                     std::string_view account, std::string_view locid,
                                     std::string_view serial_number, std::string_view code) {
  const currency::Money zero(0, code);
  database::Transaction t;
  for (auto& bt : t.BTs) bt = database::BlockTier{0, zero};
  for (auto& levy : t.Levy) levy.Amt = zero;
  t.Created = std::chrono::system_clock::now();
  t.LastMod = std::chrono::system_clock::now();
  // A money member left off this list keeps its type's default instead of a zero carrying the
  // code, so a new one belongs here and in the matching list of the test.
  for (database::OptMoney* m : {&t.Paid, &t.Amount, &t.Fixed, &t.Arrears, &t.Charges, &t.Services,
                                &t.KVADemandCharge, &t.Fuel, &t.VAT, &t.Cfw, &t.Cfng, &t.Other,
                                &t.MgmtFee, &t.MgmtFeeTax, &t.VendorAddTransFee, &t.Wallet}) {
    *m = zero;
  }
  t.Portal = portal;
  t.Login = login;
  t.Account = account;
  t.LocID = locid;
  t.SerialNumber = serial_number;
  t.Source = kSourceAPI;
  return t;
}

database::WallTran NewCurrencyWallTrans(std::string_view portal, std::string_view account,
                                        std::string_view login, std::string_view type,
                                        std::string_view code) {
  database::WallTran t;
  t.Portal = portal;
  t.Wallet = account;
  t.Login = login;
  t.Type = type;
  t.Amount = currency::Money(0, code);
  t.Created = std::chrono::system_clock::now();
  return t;
}

}  // namespace transaction
