/*
 * Runs DecodeMoney through MoneyField and core::DecodeJson, as a request record would, over a
 * table of accepted and refused bodies.
 */
#include "http/handlers/money_json.h"

#include <gtest/gtest.h>

namespace handlers {
namespace {

TEST(MoneyJson, NeedsBothKeys) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<currency::Money> want;
  };
  // The first row expects a lower-case code to equal its upper-case form, the second that unknown
  // keys are ignored. 9223372036854775808 is INT64_MAX + 1, the smallest positive amount that no
  // longer fits.
  const Case cases[] = {
      {R"({"limit":{"amount":1234,"currency":"usd"}})", true, currency::Money(1234, "USD")},
      {R"({"limit":{"amount":-5,"currency":"XCD","extra":1}})", true, currency::Money(-5, "XCD")},
      {R"({"limit":{"amount":1e3,"currency":"USD"}})", true, currency::Money(1000, "USD")},
      {R"({"limit":null})", true, std::nullopt},
      {R"({})", true, currency::Money(1, "EUR")},  // absent key: field unchanged
      {R"({"limit":{"amount":1234}})", false, std::nullopt},
      {R"({"limit":{"currency":"USD"}})", false, std::nullopt},
      {R"({"limit":{}})", false, std::nullopt},
      {R"({"limit":{"amount":"12","currency":"USD"}})", false, std::nullopt},
      {R"({"limit":{"amount":12,"currency":7}})", false, std::nullopt},
      {R"({"limit":{"amount":1.5,"currency":"USD"}})", false, std::nullopt},
      {R"({"limit":{"amount":9223372036854775808,"currency":"USD"}})", false, std::nullopt},
      {R"({"limit":12})", false, std::nullopt},
      {R"({"limit":"USD 12"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The start value differs from what the other accepted rows want, so a decoder that wrote
    // nothing would fail them, while the absent key must leave it as it is.
    std::optional<currency::Money> limit = currency::Money(1, "EUR");
    auto st = core::DecodeJson(c.body, core::JsonStyle::kStream, "test.Req",
                               [&](core::JsonObject& o) { MoneyField(o, "limit", limit); });
    EXPECT_EQ(st.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(limit, c.want) << c.body;
    } else {
      // For refused bodies only the error text is compared, not what `limit` holds.
      EXPECT_EQ(st.error().message(), kErrMoneyJson) << c.body;
    }
  }
}

}  // namespace
}  // namespace handlers
