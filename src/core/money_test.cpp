/*
 * Checks money values through their public functions, mostly with tables of cases walked by one
 * loop. The two ways in are held apart: amounts that pass through a double round the binary
 * product, while exact decimal texts round the written digits. Further tests pin the output texts,
 * the error messages word for word, and the behaviour at both ends of the int64 range.
 */
#include "core/money.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace currency {
namespace {

TEST(Money, NewCurrencyRoundsTheProductHalfAwayFromZero) {
  struct Case {
    double amount;
    int64_t want;
  };
  // 0.125 is exact in binary, so its product 12.5 is a true half; 13 rules out rounding to even,
  // which would give 12. 1.005 lies just below its written value and gives 100, unlike the same
  // text in ParseDecimalIsExact.
  const Case cases[] = {
      {10, 1000},   {1.005, 100}, {2.675, 268}, {-2.345, -235}, {0.125, 13}, {-0.125, -13},
      {-0.005, -1}, {2.5, 250},   {0.29, 29},   {0, 0},         {-0.0, 0},   {123456.789, 12345679},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewCurrency(c.amount, "usd").Amount(), c.want) << c.amount;
  }
  EXPECT_EQ(NewCurrency(1, "usd").Currency(), "USD");
  // The unchecked conversion has no error to return, so NaN becomes 0 and huge values stop at the
  // ends of the range. CheckedAmountsRefuseWhatDoesNotFit expects errors for such input.
  EXPECT_EQ(NewCurrency(std::numeric_limits<double>::quiet_NaN(), "USD").Amount(), 0);
  EXPECT_EQ(NewCurrency(1e300, "USD").Amount(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(NewCurrency(-1e300, "USD").Amount(), std::numeric_limits<int64_t>::min());
}

TEST(Money, ParseDecimalIsExact) {
  struct Case {
    std::string text;
    int64_t want;
    std::string err;  // empty: success
  };
  // The negative side reaches one hundredth further than the positive, as int64 does.
  // "92233720368547758.075" fits with two decimals, but its third digit asks for a step past the
  // maximum.
  const Case cases[] = {
      {"12.34", 1234, ""},
      {"-0.05", -5, ""},
      {"7", 700, ""},
      {"+1.5", 150, ""},
      {".5", 50, ""},
      {"1.005", 101, ""},  // exact text: the third digit decides
      {"-2.345", -235, ""},
      {"2.674999", 267, ""},
      {"92233720368547758.07", std::numeric_limits<int64_t>::max(), ""},
      {"-92233720368547758.08", std::numeric_limits<int64_t>::min(), ""},
      {"92233720368547758.08", 0,
       "strconv.ParseFloat: parsing \"92233720368547758.08\": value out of range"},
      {"92233720368547758.075", 0,
       "strconv.ParseFloat: parsing \"92233720368547758.075\": value out of range"},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"-", 0, "strconv.ParseFloat: parsing \"-\": invalid syntax"},
      {".", 0, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"1e3", 0, "strconv.ParseFloat: parsing \"1e3\": invalid syntax"},
      {"1.2.3", 0, "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {" 1", 0, "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto m = ParseDecimal(c.text, "usd");
    if (c.err.empty()) {
      // ASSERT leaves the test here on failure, so the lines below do not read a value that is
      // absent.
      ASSERT_TRUE(m) << c.text << ": " << m.error().message();
      EXPECT_EQ(m->Amount(), c.want) << c.text;
      EXPECT_EQ(m->Currency(), "USD");
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().message(), c.err);
    }
  }
}

TEST(Money, DisplayAndDecimalText) {
  struct Case {
    int64_t amount;
    std::string code, display, decimal;
  };
  // Each amount is checked in both forms because the currency shapes only one: 123456 in JPY shows
  // as 1,235 but stays 1234.56 as decimal text. The lowest int64 proves that the magnitude is
  // taken without overflow.
  const Case cases[] = {
      {123456, "USD", "$1,234.56", "1234.56"},
      {-123456, "USD", "-$1,234.56", "-1234.56"},
      {5, "USD", "$0.05", "0.05"},
      {-5, "USD", "-$0.05", "-0.05"},
      {100000000, "XCD", "$1,000,000.00", "1000000.00"},
      {123456, "XYZ", "1,234.56XYZ", "1234.56"},  // missing from the table
      {-123456, "XYZ", "-1,234.56XYZ", "-1234.56"},
      {123456, "", "1,234.56", "1234.56"},
      {123456, "JPY", "¥1,235", "1234.56"},  // no fraction digits: rounded
      {123449, "JPY", "¥1,234", "1234.49"},
      {123456, "KWD", "1,234.560 د.ك", "1234.56"},  // three fraction digits
      {123456789, "SEK", "1 234 567,89 kr", "1234567.89"},
      {123456, "BRL", "R$ 1.234,56", "1234.56"},
      {std::numeric_limits<int64_t>::min(), "USD", "-$92,233,720,368,547,758.08",
       "-92233720368547758.08"},
  };
  for (const auto& c : cases) {
    Money m(c.amount, c.code);
    EXPECT_EQ(m.Display(), c.display) << c.amount << " " << c.code;
    EXPECT_EQ(m.DecimalText(), c.decimal) << c.amount << " " << c.code;
  }
}

TEST(Money, EveryTableEntryIsFoundAndShown) {
  // A sample that includes the table's first row, AED, and its last, ZWL, the two ends of the
  // binary search. CLF adds a currency with four decimals.
  for (const char* code : {"USD", "EUR", "GBP", "JMD", "TTD", "BBD", "CLF", "ZWL", "AED"}) {
    const CurrencyInfo* info = LookupCurrency(code);
    ASSERT_NE(info, nullptr) << code;
    EXPECT_EQ(info->code, code);
    // Looks for the symbol anywhere in the text; its position and the separators are pinned in
    // DisplayAndDecimalText.
    EXPECT_NE(Money(100, code).Display().find(std::string(info->symbol)), std::string::npos)
        << code;
  }
  // The lookup is exact, so lower case finds nothing; the Money constructor is what upper-cases.
  // "ZZZ" sorts behind the last row and exercises the end-of-table test.
  EXPECT_EQ(LookupCurrency("usd"), nullptr);
  EXPECT_EQ(LookupCurrency("ZZZ"), nullptr);
}

TEST(Money, ArithmeticRefusesMixedCurrenciesAndOverflow) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  Money usd(150, "USD"), eur(150, "EUR");
  // The lower-case operand shows that codes are made equal before they are compared.
  EXPECT_EQ(*usd.Add(Money(50, "usd")), Money(200, "USD"));
  EXPECT_EQ(*usd.Subtract(Money(200, "USD")), Money(-50, "USD"));
  EXPECT_EQ(*usd.Multiply(-3), Money(-450, "USD"));
  EXPECT_EQ(*usd.Compare(Money(149, "USD")), 1);

  struct Case {
    const char* name;
    core::Result<Money> got;
    std::string_view err;
  };
  // The calls run while this table is built; the loop only inspects their results. max / 2 + 1 is
  // 2^62, so doubling it gives 2^63, one more than fits.
  const Case cases[] = {
      {"add mixed", usd.Add(eur), kErrMixedCurrency},
      {"subtract mixed", usd.Subtract(eur), kErrMixedCurrency},
      {"add overflow", Money(max, "USD").Add(Money(1, "USD")), kErrOverflow},
      {"subtract overflow", Money(min, "USD").Subtract(Money(1, "USD")), kErrOverflow},
      {"multiply overflow", Money(max / 2 + 1, "USD").Multiply(2), kErrOverflow},
      {"negative of min", Money(min, "USD").Negative(), kErrOverflow},
      {"absolute of min", Money(min, "USD").Absolute(), kErrOverflow},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message(), c.err) << c.name;
  }
  // Kept out of the table because Compare returns a Result of int, not of Money.
  EXPECT_FALSE(usd.Compare(eur));
}

TEST(Money, SplitEvenly) {
  struct Case {
    int64_t amount, n;
    std::vector<int64_t> want;
  };
  // Each wanted list adds up to its amount. 2 over 4 covers more parts than hundredths: the share
  // is 0 and the remainder 2 goes to the first two parts.
  const Case cases[] = {
      {100, 3, {34, 33, 33}}, {-100, 3, {-34, -33, -33}}, {5, 1, {5}}, {2, 4, {1, 1, 0, 0}},
      {0, 2, {0, 0}},
  };
  for (const auto& c : cases) {
    auto parts = Money(c.amount, "USD").Split(c.n);
    ASSERT_TRUE(parts);
    std::vector<int64_t> got;
    for (const auto& p : *parts) {
      EXPECT_EQ(p.Currency(), "USD");
      got.push_back(p.Amount());
    }
    EXPECT_EQ(got, c.want) << c.amount << "/" << c.n;
  }
  // Zero parts must give an error before any division takes place.
  auto bad = Money(1, "USD").Split(0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kErrSplit);
}

TEST(Money, Json) {
  EXPECT_EQ(Money(-1234, "usd").Json(), R"({"amount":-1234,"currency":"USD"})");
  // A default Money is written out in full, with an empty code, rather than left out.
  EXPECT_EQ(Money().Json(), R"({"amount":0,"currency":""})");
}

}  // namespace
}  // namespace currency

namespace currency {
namespace {

TEST(Money, CheckedAmountsRefuseWhatDoesNotFit) {
  struct Case {
    double amount;
    bool ok;
    int64_t hundredths;
  };
  // Near 2^63 doubles are too coarse for single hundredths: both large inputs have products of
  // magnitude 2^63. The negative one is the lowest int64 and passes, the positive one is just past
  // the maximum.
  const Case cases[] = {{1.005, true, 100},
                        {-92233720368547758.0, true, -9223372036854775807 - 1},
                        {92233720368547758.08, false, 0},
                        {1e300, false, 0},
                        {std::numeric_limits<double>::quiet_NaN(), false, 0},
                        {-std::numeric_limits<double>::infinity(), false, 0}};
  for (const auto& c : cases) {
    auto m = NewCurrencyChecked(c.amount, "USD");
    EXPECT_EQ(m.has_value(), c.ok) << c.amount;
    if (m) {
      EXPECT_EQ(m->Amount(), c.hundredths) << c.amount;
    } else {
      EXPECT_EQ(m.error().message(), "amount out of range");
    }
  }
}

TEST(Money, ParseAmountRefusesWhatIsNoFiniteNumber) {
  struct Case {
    std::string text;
    int64_t hundredths;  // when ok
    std::string error;   // empty: ok
  };
  // "1e300" is a finite double and fails only when converted to hundredths, whereas "1e400"
  // exceeds double, so its message has to come from ParseFloat. "1000000000000" makes
  // 100000000000000 hundredths, exactly one above kMaxStoredHundredths. "0.004" rounds to zero and
  // is still accepted.
  const Case cases[] = {
      {"2.675", 268, ""},
      {"-0.005", -1, ""},
      {"0.004", 0, ""},
      {"abc", 0, R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {"NaN", 0, R"(strconv.ParseFloat: parsing "NaN": invalid syntax)"},
      {"-Inf", 0, R"(strconv.ParseFloat: parsing "-Inf": invalid syntax)"},
      {"1e300", 0, R"(strconv.ParseFloat: parsing "1e300": value out of range)"},
      {"1e400", 0, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      // What the money columns hold, and past it.
      {"999999999999.99", 99999999999999, ""},
      {"-999999999999.99", -99999999999999, ""},
      {"1000000000000", 0, R"(strconv.ParseFloat: parsing "1000000000000": value out of range)"},
      {"100000000000000000000", 0,
       R"(strconv.ParseFloat: parsing "100000000000000000000": value out of range)"},
  };
  for (const auto& c : cases) {
    auto m = ParseAmount(c.text, "USD");
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << c.text;
      EXPECT_EQ(m->Amount(), c.hundredths) << c.text;
    } else {
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace currency
