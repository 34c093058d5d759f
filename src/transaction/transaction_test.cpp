/*
 * Checks the blank journal and wallet rows member by member, then two neighbours that work with
 * such records: the ledger leg seeded from a wallet movement, and the type filter and time window
 * of the dump. The tests work on values in memory and need no database.
 */
#include "transaction/transaction.h"

#include <gtest/gtest.h>

#include <string>

#include "transaction/dump.h"
#include "transaction/gl.h"

namespace {

TEST(NewTransaction, BlankRecordReadyToFill) {
  auto t = transaction::NewTransaction("p", "bob", "A1", "L1", "S1", "jmd");
  // The five texts differ from each other, so two swapped arguments would change the joined
  // string.
  EXPECT_EQ(t.Portal + t.Login + t.Account + t.LocID + t.SerialNumber, "pbobA1L1S1");
  EXPECT_EQ(t.Source, "api");
  EXPECT_EQ(t.Currency, "") << "the code only tags the money values";
  EXPECT_EQ(t.Type + t.Status + t.Units, "");
  // The two clock readings may be equal or a little apart, hence "not later than" and not
  // equality.
  EXPECT_LE(t.Created, t.LastMod);
  // The row was made with "jmd" and is compared with "JMD", so the case of the code must not
  // affect equality.
  const currency::Money zero(0, "JMD");
  for (const database::OptMoney* m :
       {&t.Paid, &t.Amount, &t.Fixed, &t.Arrears, &t.Charges, &t.Services, &t.KVADemandCharge,
        &t.Fuel, &t.VAT, &t.Cfw, &t.Cfng, &t.Other, &t.MgmtFee, &t.MgmtFeeTax, &t.VendorAddTransFee,
        &t.Wallet}) {
    EXPECT_EQ(*m, zero);
  }
  for (const auto& bt : t.BTs) EXPECT_EQ(bt.Amt, zero);
  for (const auto& levy : t.Levy) EXPECT_EQ(levy.Amt, zero);
}

TEST(NewWallTransGL, SeedsTheLegFromTheMovement) {
  auto movement = transaction::NewCurrencyWallTrans("p", "A7", "bob", "FUND", "USD");
  // A numeric id on purpose: the leg carries it as the text "42".
  movement.Transaction = 42;
  auto leg = gl::NewWallTransGL(movement);
  EXPECT_EQ(leg.Portal + "|" + leg.Login + "|" + leg.Account + "|" + leg.TransID + "|" + leg.Source,
            "p|bob|A7|42|vantu-api");
  EXPECT_EQ(leg.ArrearID, 0);
  EXPECT_FALSE(leg.Debit || leg.Credit);
  EXPECT_FALSE(core::IsZeroTime(leg.Created));
  EXPECT_TRUE(core::IsZeroTime(leg.Exported));
}

TEST(NewCurrencyWallTrans, BlankMovementReadyToFill) {
  auto t = transaction::NewCurrencyWallTrans("p", "A7", "bob", "FUND", "JMD");
  EXPECT_EQ(t.Portal + "|" + t.Wallet + "|" + t.Login + "|" + t.Type, "p|A7|bob|FUND");
  EXPECT_EQ(t.Amount, currency::Money(0, "JMD"));
  EXPECT_EQ(t.Transaction, 0);
  EXPECT_EQ(t.Target + t.CCNum + t.Source + t.Status + t.AuthCode + t.Desc, "");
  EXPECT_FALSE(core::IsZeroTime(t.Created));
  EXPECT_TRUE(core::IsZeroTime(t.LastMod));
}

TEST(Dump, TypesAndWindow) {
  for (const char* type : {"cash", "cash-CC", "cash-DC", "wallet", "arrears", "REVERSAL"}) {
    EXPECT_TRUE(dump::typeCheck(type)) << type;
  }
  // The match is exact: other letter case, an empty text and a trailing space are each refused.
  for (const char* type : {"CASH", "reversal", "CREDIT", "DEBIT", "FREE", "VC", "", "cash "}) {
    EXPECT_FALSE(dump::typeCheck(type)) << type;
  }
  const auto end = *core::ParseRFC3339("2021-08-16T23:59:59Z");
  EXPECT_EQ(dump::WindowStart(end), *core::ParseRFC3339("2021-08-16T00:00:00Z"));
}

}  // namespace
