/*
 * Renders tariffs as JSON text for log entries, one at a time or as a list whose elements come
 * from TariffLog.
 */
#include "clog/clog.h"
#include "core/json_writer.h"
#include "tariff/tariff.h"

namespace tariff {

// Rates and fixed charges go through LogHead, so their full sizes are written separately as
// counts.
std::string TariffLog(const database::Tariff& t) {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", t.Uniq)
      .Field("portal", t.Portal)
      .Field("tariff", t.Tariff)
      .Field("desc", t.Desc)
      .Field("muni", t.Muni)
      .Field("tariff group", t.TariffGroup)
      .Field("rate_count", static_cast<int64_t>(t.Rate.size()))
      .Key("rate")
      .Raw(clog::LogHead(t.Rate))
      .Field("fixed_count", static_cast<int64_t>(t.Fixed.size()))
      .Key("fixed")
      .Raw(clog::LogHead(t.Fixed))
      .Field("meter_count", t.MeterCount)
      .EndObject();
  return w.Take();
}

std::string TariffsLog(const database::Tariffs& list) {
  // The lambda borrows list, which outlives the call.
  return clog::JsonHead(list.size(), clog::kListHead,
                        [&list](size_t i) { return TariffLog(list[i]); });
}

}  // namespace tariff
