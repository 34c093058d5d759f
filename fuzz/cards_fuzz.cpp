// The card-list parameters of "/vantucards/" on any query string: every
// "card" value is a card number or is skipped, a number reads back from its
// digits, and the answer and its log form are valid JSON whatever the
// coupons hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/strconv.h"
#include "http/request.h"
#include "vantucards/cards.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Request req;
  req.raw_query.assign(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> values = req.QueryAll("card");
  size_t skipped = 0;
  const auto cards = vantucards::CardNumbers(values, [&skipped](const std::string&) { ++skipped; });
  if (cards.size() + skipped != values.size()) std::abort();
  for (int64_t n : cards) {
    auto again = core::ParseInt(std::to_string(n));
    if (!again || *again != n) std::abort();
  }

  vantucards::Data d;
  d.Verified = static_cast<int64_t>(cards.size());
  d.Value = req.Query("option");
  if (!values.empty()) d.Cards = values;
  core::JsonWriter w;
  d.WriteJson(w);
  if (!nlohmann::json::accept(w.Take())) std::abort();
  if (!nlohmann::json::accept(d.LogObject())) std::abort();
  return 0;
}
