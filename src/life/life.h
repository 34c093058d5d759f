// Audit notes: every change to a customer, location, meter, tariff, user or
// transaction leaves one row in table life.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "database/life.h"
#include "db/db.h"

namespace life {

// The event word of a note ("create", "update", "in", "out", ...); stored unchecked.
using Event = std::string;

// An audit note (a row of table life).
using Life = database::Life;

// Makes a note for the portal and keys with the event word, created now, by "system".
[[nodiscard]] core::Result<Life> NewNote(std::string_view portal, std::string_view account,
                                         std::string_view locid, std::string_view serial_number,
                                         std::string_view event);

// Writes the note with the pool or inside the transaction of the change it documents.
[[nodiscard]] core::Status RecordLifeNote(const core::Context& ctx, db::Database& h,
                                          const Life& note);

}  // namespace life
