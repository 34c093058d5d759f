/*
 * Checks the pure helpers of the catalogue with fixed inputs and no database: name and unit
 * mapping, the two twenty-year date rules, and the list of plan changes. Tables of cases drive the
 * first four tests, and a mismatch prints the input that caused it. Dates are written as RFC 3339
 * text, parsed to instants, and printed with a null zone, which the expected values show to mean
 * UTC.
 */
#include "tariff/tariff.h"

#include <gtest/gtest.h>

#include "core/time.h"

namespace tariff {
namespace {

TEST(Tariff, NormaliseName) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" res low 1 ", "RESLOW1"},
      {"\tRes\nLow\r\f", "RESLOW"},
      {"straße ölé", "STRAßEÖLÉ"},  // simple mapping: ß has no single upper-case letter
      {"   ", ""},
      {"a\vb", "A\vB"},  // a vertical tab is no blank here
  };
  for (const auto& c : cases) EXPECT_EQ(NormaliseName(c.in), c.out) << c.in;
}

TEST(Tariff, ServiceOfUnits) {
  // The match ignores case, as KWh, kva and KVAR show, and an unknown unit such as m3 gives an
  // empty service.
  const struct {
    std::string units, service;
  } cases[] = {{"KWh", "Electricity"}, {"kva", "Electricity"}, {"KVAR", "Electricity"},
               {"kl", "Water"},        {"BTU", "Energy"},      {"m3", ""}};
  for (const auto& c : cases) EXPECT_EQ(ServiceOfUnits(c.units), c.service) << c.units;
}

TEST(Tariff, DefaultPlanDates) {
  const struct {
    std::string now, start, end;
  } cases[] = {
      {"2021-08-16T15:04:05Z", "2021-08-16T00:00:00Z", "2041-08-16T23:59:59Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T00:00:00Z", "2044-02-29T23:59:59Z"},
      // 2100 is no leap year: the day rolls into March.
      {"2080-02-29T08:00:00Z", "2080-02-29T00:00:00Z", "2100-03-01T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto dates = DefaultPlanDates(core::ParseRFC3339(c.now).value(), nullptr);
    EXPECT_EQ(core::FormatRFC3339In(dates.first, nullptr), c.start) << c.now;
    EXPECT_EQ(core::FormatRFC3339In(dates.second, nullptr), c.end) << c.now;
  }
}

// Twenty years on in the offset the start was sent with: the local day
// decides whether 29 February exists.
TEST(Tariff, TwentyYearsOn) {
  // The second row starts on 29 February at 10:00 local time; 2100 lacks that day, so it ends on 1
  // March at 10:00+02:00, which is 08:00Z.
  const struct {
    std::string start, end;
  } cases[] = {
      {"2021-08-16T15:04:05Z", "2041-08-16T15:04:05Z"},
      {"2080-02-29T10:00:00+02:00", "2100-03-01T08:00:00Z"},
      // 28 February at 23:00 UTC is 29 February at 01:00 in +02:00.
      {"2080-02-29T01:00:00+02:00", "2100-02-28T23:00:00Z"},
      {"2080-02-28T23:00:00-02:00", "2100-03-01T01:00:00Z"},
  };
  for (const auto& c : cases) {
    int offset = 0;
    // The parsed instant does not carry its offset, so the offset comes back separately and must
    // be handed on for the local day to be known.
    auto start = core::ParseRFC3339(c.start, &offset).value();
    EXPECT_EQ(core::FormatRFC3339In(TwentyYearsOn(start, offset), nullptr), c.end) << c.start;
  }
}

TEST(Tariff, ChangeListOrderAndForms) {
  database::RatePlan stored;
  stored.Service = "Water";
  stored.UsageBaseStart = 1;
  stored.Rate = 0.5;
  stored.Taxable = true;
  stored.RatePlanDesc = "Old";
  stored.StartDate = core::ParseRFC3339("2020-01-01T00:00:00Z").value();
  stored.EndDate = core::ParseRFC3339("2030-01-01T00:00:00Z").value();
  stored.Tier = "B1";
  stored.Units = "kwh";
  RatePlan req;
  req.Service = "Electricity";
  req.UsageBaseStart = 2;
  req.Rate = 0.25;
  req.RatePlanDesc = "New";
  // This is midnight UTC sent with +02:00: StartOffset makes the note print 02:00:00, while the
  // stored date prints 00:00:00 in UTC.
  req.StartDate = core::ParseRFC3339("2021-01-01T02:00:00+02:00", &req.StartOffset).value();
  req.EndDate = stored.EndDate;
  req.Tier = "B2";   // never compared
  req.Units = "kl";  // never compared
  const std::string a = " &rarr; ";
  EXPECT_EQ(
      newRateLifeNotes(stored, req, nullptr),
      (std::vector<std::string>{"service: Water" + a + "Electricity", "start: 1" + a + "2",
                                "rate: 0.500000" + a + "0.250000", "taxable: true" + a + "false",
                                "description: Old" + a + "New",
                                "start date: 2020-01-01 00:00:00" + a + "2021-01-01 02:00:00"}));
  // A fresh request leaves Tier and Units empty against the stored B1 and kwh; the list must still
  // be empty, since neither field is compared.
  req = RatePlan{};
  req.Service = stored.Service;
  req.UsageBaseStart = stored.UsageBaseStart;
  req.Rate = stored.Rate;
  req.Taxable = stored.Taxable;
  req.RatePlanDesc = stored.RatePlanDesc;
  req.StartDate = stored.StartDate;
  req.EndDate = stored.EndDate;
  EXPECT_TRUE(newRateLifeNotes(stored, req, nullptr).empty());
}

}  // namespace
}  // namespace tariff
