// Prepaid value cards: table vantucards (owned by the component that makes
// the cards; the service verifies and activates them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.h"
#include "core/result.h"
#include "core/time.h"
#include "database/database.h"

namespace database {

// One card. The reads fill SerialNumber, Portal, Batch, Coupon, Value,
// RemainingValue and Created (zero when NULL).
struct VantuCard {
  int64_t SerialNumber = 0;  // uniq
  std::string Portal;
  int64_t Batch = 0;
  std::string Coupon;  // a secret: never logged in the clear
  currency::Money Value;
  std::string ActivatedBy;
  std::string SoldTo;
  std::string UsedByAccount;
  currency::Money RemainingValue;
  core::TimePoint Created = core::kZeroTime;
  bool Activated = false;
  core::TimePoint ActivatedDate = core::kZeroTime;
  core::TimePoint Redeemed = core::kZeroTime;
  core::TimePoint Expires = core::kZeroTime;
  core::TimePoint LastMod = core::kZeroTime;
  int64_t Transaction = 0;
  std::string CreatedBy;
};
using VantuCards = std::vector<VantuCard>;

// The last 4 characters of a coupon, for log lines ("…1234").
std::string MaskCoupon(std::string_view coupon);

// Card numbers of a batch of the portal, in database order. Errors: "failed
// to get list of VCs: %w", "failed to parse VC information: %w".
[[nodiscard]] core::Result<std::vector<int64_t>> GetVantuCardsByBatch(Database& h,
                                                                      std::string_view portal,
                                                                      int64_t batch);

// Card numbers from lowest to highest of the portal, whatever their state.
// Errors: "failed to get list of VCs: %w", "failed to parse VC info: %w".
[[nodiscard]] core::Result<std::vector<int64_t>> GetVantuCardsByRange(Database& h,
                                                                      std::string_view portal,
                                                                      int64_t lowest,
                                                                      int64_t highest);

// The eligible cards among the numbers, in their order: the portal's, not
// activated, expiring later than now (database clock), remaining value above
// 0; values in the currency code given. Errors: "<query_error>: %w",
// "failed to parse VC info: %w".
[[nodiscard]] core::Result<VantuCards> VerifyCards(
    Database& h, std::string_view portal, const std::vector<int64_t>& cards,
    std::string_view currency_code,
    std::string_view query_error = "failed to get list of VCs to validate");

// Activates one card if it is still eligible (one statement, so two
// activations of a card sell it once); true when this call activated it.
// Error: "failed to activate VCs: %w".
[[nodiscard]] core::Result<bool> ActivateCard(Database& h, std::string_view portal,
                                              std::string_view sold_by, std::string_view sold_to,
                                              int64_t card);

}  // namespace database
