/*
 * Renders an AMI unit request as JSON, once in full and once shortened for the log; the action
 * appears in neither.
 */
#include "clog/clog.h"
#include "connector/ami/commands.h"
#include "core/json_writer.h"

namespace ami {

void Req::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("portal", Portal).Key("serial_numbers");
  if (SerialNumbers.empty()) {
    // An empty list is written as null and not as [], so the key is present in every body.
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : SerialNumbers) w.String(s);
    w.EndArray();
  }
  // Zero units are left out, so a reader cannot tell an explicit 0 from a value never set.
  if (Units != 0) w.Field("units", Units);
  core::OmitEmpty(w, "life_note", LifeNote);
  w.EndObject();
}

// The serial numbers are a caller's list: their count and first entries.
std::string Req::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("serial_numbers_count", static_cast<int64_t>(SerialNumbers.size()))
      .Key("serial_numbers")
      .Raw(clog::TextsHead(SerialNumbers));
  if (Units != 0) w.Field("units", Units);
  core::OmitEmpty(w, "life_note", LifeNote);
  w.EndObject();
  return w.Take();
}

}  // namespace ami
