/*
 * Turns the card numbers of a request into a count, a total value and a list of coupons.
 * CardNumbers parses the request's texts. Verify and Activate then share one path: read the
 * portal's currency, resolve the selection with Select and total the outcome with Summary. Verify
 * only reads, while Activate selects, checks and writes inside one transaction. The resulting Data
 * writes itself in full as the answer or masked for the log.
 */
#include "vantucards/cards.h"

#include <algorithm>
#include <set>

#include "clog/clog.h"
#include "core/json_writer.h"
#include "core/strconv.h"
#include "database/portals.h"
#include "database/vantucards.h"

namespace vantucards {
namespace {

// Card numbers of a request in its info line at most.
constexpr size_t kLoggedCards = 10;

// Resolves the request's numbers to card numbers. It takes the base database type, so Verify can
// run it on the pool and Activate inside its transaction. An option other than "batch" or "range",
// not just an empty one, means that the numbers are the cards themselves.
core::Result<std::vector<int64_t>> Select(db::Database& h, std::string_view portal,
                                          std::string_view option,
                                          const std::vector<int64_t>& cards) {
  std::vector<int64_t> found;
  if (option == "batch") {
    for (int64_t batch : cards) {
      auto in_batch = database::GetVantuCardsByBatch(h, portal, batch);
      if (!in_batch) return core::Fail(core::Wrap(in_batch.error(), "failed to get vantucards"));
      found.insert(found.end(), in_batch->begin(), in_batch->end());
    }
  } else if (option == "range") {
    // An empty range selects nothing; front() and back() would be undefined on an empty list.
    if (!cards.empty()) {
      // The first and last numbers set the bounds in either order, and those between them are
      // ignored: 9, 4, 2 selects from 2 to 9.
      const int64_t lo = std::min(cards.front(), cards.back());
      const int64_t hi = std::max(cards.front(), cards.back());
      auto in_range = database::GetVantuCardsByRange(h, portal, lo, hi);
      if (!in_range) return core::Fail(core::Wrap(in_range.error(), "failed to get vantucards"));
      found = std::move(*in_range);
    }
  } else {
    found = cards;
  }
  // A card named twice is one card: counted, summed and sold once.
  std::vector<int64_t> out;
  // The set only remembers what was seen, while out keeps the order of first appearance: 7, 3, 7
  // becomes 7, 3.
  std::set<int64_t> seen;
  for (int64_t n : found) {
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

core::Result<std::string> Currency(db::Database& h, std::string_view portal) {
  auto p = database::GetPortal(h, portal);
  if (!p) return core::Fail(p.error());
  return p->Currency.MnyTxt;
}

// Sums the remaining values and lists the coupons of the cards.
core::Result<Data> Summary(const database::VantuCards& cards, const std::string& code) {
  Data out;
  // Starting from a zero in the portal's currency gives Value a display text even when there are
  // no cards.
  currency::Money sum(0, code);
  for (const auto& c : cards) {
    auto next = sum.Add(c.RemainingValue);
    if (!next) return core::Fail(next.error());
    sum = *next;
    // The list is created with the first coupon, so an answer without cards carries null and not
    // an empty array.
    if (!out.Cards) out.Cards.emplace();
    out.Cards->push_back(c.Coupon);
  }
  out.Value = sum.Display();
  return out;
}

}  // namespace

std::vector<int64_t> CardNumbers(const std::vector<std::string>& values,
                                 const std::function<void(const std::string&)>& skipped) {
  std::vector<int64_t> cards;
  cards.reserve(values.size());
  for (const auto& v : values) {
    auto n = core::ParseInt(v);
    if (!n) {
      // The callback is called without a check, and an empty std::function throws when called, so
      // callers must pass a real one.
      skipped(v);
      continue;
    }
    cards.push_back(*n);
  }
  return cards;
}

void Data::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("activated", Activated).Field("verified", Verified).Field("value", Value);
  w.Key("cards");
  if (!Cards) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : *Cards) w.String(c);
    w.EndArray();
  }
  w.EndObject();
}

// The coupons masked, and only the first of them with their count.
std::string Data::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("activated", Activated).Field("verified", Verified).Field("value", Value);
  // The full count goes in its own field because the list below is shortened: 25 coupons log a
  // count of 25 and at most ten entries.
  if (Cards) w.Field("cards_count", static_cast<int64_t>(Cards->size()));
  w.Key("cards");
  if (!Cards) {
    w.Null();
  } else {
    const auto& cards = *Cards;
    w.Raw(clog::JsonHead(cards.size(), kLoggedCards, [&cards](size_t i) {
      std::string j;
      core::JsonWriter::AppendQuotedCut(j, database::MaskCoupon(cards[i]), clog::kCutText);
      return j;
    }));
  }
  w.EndObject();
  return w.Take();
}

// Reads through the pool without a transaction, so the answer describes the moment of the call and
// reserves nothing. Activate therefore checks eligibility again for itself.
core::Result<Data> Verify(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                          std::string_view option, const std::vector<int64_t>& cards) {
  const auto& log = clog::From(ctx);
  // The list is the request's: its size and first numbers only.
  log.LogLazy(clog::Level::kInfo, "Vantu Cards to verify", [&] {
    return std::vector<clog::Field>{
        clog::Int("card_count", static_cast<int64_t>(cards.size())),
        clog::Raw("card slice", clog::JsonHead(cards.size(), kLoggedCards, [&](size_t i) {
                    return std::to_string(cards[i]);
                  }))};
  });
  auto code = Currency(pool, portal);
  if (!code) return core::Fail(code.error());
  auto selected = Select(pool, portal, option, cards);
  if (!selected) return core::Fail(selected.error());
  auto eligible = database::VerifyCards(pool, portal, *selected, *code);
  if (!eligible) return core::Fail(core::Wrap(eligible.error(), "failed to verify vantucards"));
  auto out = Summary(*eligible, *code);
  // Counts the eligible cards, which can be fewer than those requested.
  if (out) out->Verified = static_cast<int64_t>(eligible->size());
  return out;
}

core::Result<Data> Activate(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                            std::string_view option, std::string_view sold_by,
                            std::string_view sold_to, const std::vector<int64_t>& cards) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kDebug, "Vantu Cards to Activate", [&] {
    return std::vector<clog::Field>{
        clog::Count("card_count", cards.size()),
        clog::Raw("card slice", clog::JsonHead(cards.size(), kLoggedCards, [&](size_t i) {
                    return std::to_string(cards[i]);
                  }))};
  });
  // The currency is read before anything is written.
  auto code = Currency(pool, portal);
  if (!code) return core::Fail(code.error());
  // Declared outside the work because the totals are made from it after the transaction has ended.
  database::VantuCards sold;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    sold.clear();  // the work may run again after a deadlock
    // Selecting through tx puts the reads of a batch or range in the same transaction as the sale,
    // and a rerun selects afresh.
    auto selected = Select(tx, portal, option, cards);
    if (!selected) return core::Fail(selected.error());
    // Cards go one at a time, so each one is checked right before its own write. If 6 of 5, 6, 7
    // is not eligible, 5 and 7 can still be sold.
    for (int64_t n : *selected) {
      auto card =
          database::VerifyCards(tx, portal, {n}, *code, "failed to get list of VCs to activate");
      if (!card) return core::Fail(card.error());
      // A card that is not eligible is passed over and is no error; a database error, in contrast,
      // ends the whole sale.
      if (card->empty()) continue;
      auto activated = database::ActivateCard(tx, portal, sold_by, sold_to, n);
      if (!activated) return core::Fail(activated.error());
      // A false result means that this call did not activate the card, so its value stays out of
      // the total. The card data was read before the write, so the sum uses the remaining value
      // from that moment.
      if (*activated) sold.push_back(std::move(card->front()));
    }
    return {};
  });
  if (!done) return core::Fail(core::Wrap(done.error().error, "failed to activate vantucards"));
  auto out = Summary(sold, *code);
  if (out) out->Activated = static_cast<int64_t>(sold.size());
  return out;
}

}  // namespace vantucards
