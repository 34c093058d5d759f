// The wait of the start-up checks for a database that answers the ping but
// cannot be read yet: a cluster node that has not yet joined the primary
// component refuses every query until it has.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace database {

// How long a start-up check waits for a database that cannot be read yet.
struct StartWait {
  std::chrono::milliseconds bound{60000};
  std::chrono::milliseconds pause{1000};
  // Told of the first failure waited out (once).
  std::function<void(const core::Error&)> on_wait;
};

// Runs check again every wait.pause while it fails for the database
// (db::IsDatabaseCause) until wait.bound has passed; then fails saying that
// the database could not be read to do what (e.g. "check its schema steps").
// Any other failure, and a privilege or the login the database refuses the
// service's user (db::IsPrivilegeRefusal: no wait mends it), fails at once.
[[nodiscard]] core::Status AwaitAnswer(const StartWait& wait, std::string_view what,
                                       const std::function<core::Status()>& check);

}  // namespace database
