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

}  // namespace
}  // namespace tariff
