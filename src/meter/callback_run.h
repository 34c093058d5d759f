// The handling of one connector answer inside its transaction: meter
// states, notes and readings of the meters whose rows the answer closed.
// A failure of the database ends the run, so that its transaction is rolled
// back and the rows stay open for the answer sent again; any other failure
// concerns one meter, is logged and never stops the others.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "database/meters.h"
#include "meter/ami.h"
#include "meter/callback.h"

namespace meter {

class CallbackRun {
 public:
  CallbackRun(const core::Context& ctx, db::Database& h, std::string_view portal,
              std::string_view source);

  // "fail": the state before the command (for "CONNECT" and "DISCONNECT")
  // and a note "error" per meter.
  core::Status Failed(const std::string& command, const std::vector<meterData>& entries);
  // "success" of a command of the table; others do nothing.
  core::Status Succeeded(const std::string& command, const std::vector<meterData>& entries);

  Data& data() { return data_; }

 private:
  // What became of one step for its meter.
  enum class Step { kOn, kSkip, kStop };

  // Keeps the first database failure; kStop for one, else kSkip.
  Step Met(const core::Error& err);
  // The failure that ended the run, or none.
  core::Status Outcome() const;

  Step SetState(const std::string& serial, std::string_view state, bool listed);
  Step Links(const std::string& serial, database::MeterLinks& out);
  Step Meter(const std::string& serial, database::Meter& out, std::string_view failed_line,
             std::string_view key);
  Step Note(const database::MeterLinks& l, const std::string& serial, std::string_view event,
            std::string description);
  Step StoreReading(const database::MeterLinks& l, const database::Meter& m, const meterData& e);

  void connected(const std::vector<meterData>& entries);
  void disconnected(const std::vector<meterData>& entries);
  void addMeterRead(const std::vector<meterData>& entries);
  void getState(const std::vector<meterData>& entries);

  const core::Context& ctx_;
  const clog::Logger& log_;
  db::Database& h_;
  std::string_view portal_;
  std::string_view source_;
  Data data_;
  std::optional<core::Error> failure_;
};

}  // namespace meter
