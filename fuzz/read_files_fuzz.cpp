// Meter-read files on any bytes: the first byte picks CSV or JSON and the
// watts and volts flags, the rest is the file. The whole-file and the
// streamed parsers agree (both fail, or both give the same readings), the
// streamed parser counts every reading of the file (those without a serial
// number too, which neither hands over: a serial number blank as the keys
// compare, of spaces or characters weighed as nothing, is none), and the
// compact form a file is kept in reads back to the same readings, from the
// start and from any position.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clog/clog.h"
#include "core/context.h"
#include "core/csv.h"
#include "core/json_in.h"
#include "database/blank_key.h"
#include "database/readimports.h"
#include "meter/read/parse.h"
#include "meter/read/read_file.h"
#include "quiet_context.h"

namespace {

// A fixed clock: a reading whose time is in no accepted form gets "now",
// which must be the same instant for both parses.
const core::Context& Ctx() {
  static const core::Context ctx = [] {
    core::Context c = QuietContext();
    c.clock = [] { return core::TimePoint(std::chrono::seconds(1'700'000'000)); };
    return c;
  }();
  return ctx;
}

std::string Kept(const database::MeterReads& reads) {
  return database::EncodeReads(reads.data(), reads.size());
}

// What a file that parsed holds, read apart from the parsers: its readings,
// and of those the ones without a serial number (skipped: they name no meter),
// a blank one included.
struct Readings {
  size_t all = 0;
  size_t unnamed = 0;
};

Readings CountCsv(std::string_view body) {
  Readings n;
  core::CsvReader reader(body);
  core::CsvRecord rec;
  if (!reader.Next(rec)) return n;  // the header
  while (reader.Next(rec)) {
    ++n.all;
    if (rec.size() < 2 || database::BlankKey(rec[1])) ++n.unnamed;
  }
  return n;
}

Readings CountJson(std::string_view body) {
  Readings n;
  auto walk =
      core::WalkJsonList(body, core::JsonStyle::kStream, [&n](const core::JsonDocument& doc) {
        std::string serial;
        auto st = core::DecodeJsonValue(
            doc.value(), "database.MeterRead",
            [&serial](core::JsonObject& o) { o.Field("serialnumber", serial); }, &doc);
        if (!st) std::abort();  // the parser read this reading
        ++n.all;
        if (database::BlankKey(serial)) ++n.unnamed;
        return core::Status{};
      });
  if (!walk) std::abort();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool json = (data[0] & 1) != 0;
  const bool watts = (data[0] & 2) != 0;
  const bool volts = (data[0] & 4) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const core::Context& ctx = Ctx();

  auto whole = json ? meter::read::ParseMeterReadsJSON(ctx, body, watts, volts, "p", "src")
                    : meter::read::ParseMeterReadsCSV(ctx, body, watts, volts, "p", "src");
  database::MeterReads streamed;
  auto sink = [&streamed](database::MeterRead& r) { streamed.push_back(std::move(r)); };
  auto count = json ? meter::read::ParseMeterReadsJSON(ctx, body, watts, volts, "p", "src", sink)
                    : meter::read::ParseMeterReadsCSV(ctx, body, watts, volts, "p", "src", sink);
  if (whole.has_value() != count.has_value()) std::abort();
  if (!whole) {
    if (whole.error().message() != count.error().message()) std::abort();
    return 0;
  }
  // Like with like: the readings handed over against the list, and the
  // count against the readings the file holds, named or not.
  if (streamed.size() != whole->size()) std::abort();
  const Readings in_file = json ? CountJson(body) : CountCsv(body);
  if (*count != in_file.all || whole->size() != in_file.all - in_file.unnamed) std::abort();
  for (const auto& r : *whole) {
    if (database::BlankKey(r.SerialNumber)) std::abort();
  }
  const std::string bytes = Kept(*whole);
  if (Kept(streamed) != bytes) std::abort();

  // Kept and read back at a restart.
  const auto file = meter::read::ReadFile::Of(*whole);
  auto again = meter::read::ReadFile::FromParts(file.parts());
  if (!again || again->size() != whole->size()) std::abort();
  const size_t from = whole->empty() ? 0 : data[0] % (whole->size() + 1);
  database::MeterReads back;
  size_t next = from;
  auto st = again->Each(from, [&](size_t first, database::MeterReads& reads) {
    if (first != next) std::abort();
    next += reads.size();
    back.insert(back.end(), reads.begin(), reads.end());
    return true;
  });
  if (!st || back.size() != whole->size() - from) std::abort();
  if (Kept(back) != database::EncodeReads(whole->data() + from, whole->size() - from)) {
    std::abort();
  }
  return 0;
}
