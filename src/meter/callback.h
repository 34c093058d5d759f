// The connector's result callback: applies the outcome of a request to the
// meters it reported (states, notes, readings) and closes their mq rows.
#pragma once

#include <string_view>

#include "core/result.h"
#include "meter/ami.h"

namespace meter {

// Decodes the body and checks that every reported meter has an open mq row
// of the request (serial numbers taken literally) before anything changes;
// then applies "success" or "fail" per entry. The portal is only logged;
// readings are stored under the source. Errors (nothing changed):
// "failed parsing data from request body, possibly invalid JSON: %w",
// "error while attempting to validate the UUID: %w",
// "the given UUID was either not found or has already returned",
// "invalid result value given, only \"success\" and \"fail\" supported",
// "unknown AMI command given \"%s\"".
[[nodiscard]] core::Result<Data> Callback(const core::Context& ctx, db::Database& h,
                                          std::string_view portal, std::string_view source,
                                          std::string_view body);

}  // namespace meter
