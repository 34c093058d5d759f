/*
 * Finds prepaid cards by batch or number range, checks which of them can still be sold, and
 * activates them one at a time. The two lookups share Numbers and return bare card numbers without
 * looking at state. VerifyCards turns numbers into full records, and ActivateCard repeats the same
 * conditions inside its update, so a card that changed in between is not sold on an old answer.
 */
#include "database/vantucards.h"

namespace database {
namespace {

constexpr std::string_view kByBatch = "SELECT uniq FROM vantucards WHERE portal = ? and batch = ?";
// Both ends are included, and the portal is the last parameter here, unlike in the batch query.
constexpr std::string_view kByRange =
    "SELECT uniq FROM vantucards WHERE uniq >= ? AND uniq <= ? AND portal = ?";
// A card with a NULL expires does not match, since a comparison with NULL is not true.
constexpr std::string_view kEligible =
    "SELECT uniq, portal, batch, coupon, value, remainingvalue, created FROM vantucards "
    "WHERE portal = ? AND uniq = ? AND activated=0 AND expires > now() AND remainingvalue > 0";
// The conditions after the key must stay equal to those of kEligible, or a card could pass the
// check and then be refused here, or the reverse.
constexpr std::string_view kActivate =
    "UPDATE vantucards SET activatedby=?, soldto=?, activated=1, activatedate=now() "
    "WHERE portal = ? AND uniq = ? AND activated=0 AND expires > now() AND remainingvalue > 0";

// Runs a query whose single column is a card number. The caller supplies the text for a failed
// scan because the two lookups word it differently.
core::Result<std::vector<int64_t>> Numbers(Database& h, std::string_view sql,
                                           const db::Params& params, std::string_view parse_error) {
  auto rows = h.Query(sql, params);
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get list of VCs"));
  std::vector<int64_t> out;
  for (const auto& r : *rows) {
    int64_t n = 0;
    if (auto st = r.Scan(n); !st) return core::Fail(core::Wrap(st.error(), parse_error));
    out.push_back(n);
  }
  return out;
}

}  // namespace

std::string MaskCoupon(std::string_view coupon) {
  // Short coupons are starred whole, as their last four characters would be all of them. This also
  // keeps size() - 4 below from wrapping around: 12345678 gives ****5678 and 1234 gives ****.
  if (coupon.size() <= 4) return std::string(coupon.size(), '*');
  return std::string(coupon.size() - 4, '*') + std::string(coupon.substr(coupon.size() - 4));
}

core::Result<std::vector<int64_t>> GetVantuCardsByBatch(Database& h, std::string_view portal,
                                                        int64_t batch) {
  return Numbers(h, kByBatch, {portal, batch}, "failed to parse VC information");
}

core::Result<std::vector<int64_t>> GetVantuCardsByRange(Database& h, std::string_view portal,
                                                        int64_t lowest, int64_t highest) {
  return Numbers(h, kByRange, {lowest, highest, portal}, "failed to parse VC info");
}

core::Result<VantuCards> VerifyCards(Database& h, std::string_view portal,
                                     const std::vector<int64_t>& cards,
                                     std::string_view currency_code, std::string_view query_error) {
  VantuCards out;
  // One query per number keeps the caller's order. A number that is not eligible yields no row and
  // is left out without an error, and a number given twice is returned twice.
  for (int64_t n : cards) {
    auto rows = h.Query(kEligible, {portal, n});
    if (!rows) return core::Fail(core::Wrap(rows.error(), query_error));
    for (const auto& r : *rows) {
      VantuCard c;
      // The amounts are read as text and parsed in the given currency, so they do not pass through
      // a floating-point type.
      std::string value, remaining;
      auto st = r.Scan(c.SerialNumber, c.Portal, c.Batch, c.Coupon, value, remaining,
                       db::OrZero(c.Created));
      if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse VC info"));
      auto v = currency::ParseDecimal(value, currency_code);
      auto rv = currency::ParseDecimal(remaining, currency_code);
      if (!v || !rv) {
        return core::Fail(core::Wrap(!v ? v.error() : rv.error(), "failed to parse VC info"));
      }
      c.Value = *v;
      c.RemainingValue = *rv;
      out.push_back(std::move(c));
    }
  }
  return out;
}

core::Result<bool> ActivateCard(Database& h, std::string_view portal, std::string_view sold_by,
                                std::string_view sold_to, int64_t card) {
  auto r = h.Exec(kActivate, {sold_by, sold_to, portal, card});
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to activate VCs"));
  // No affected row is not an error: the card is unknown to this portal or no longer eligible.
  return r->rows_affected > 0;
}

}  // namespace database
