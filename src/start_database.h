// The database at start-up: the pool of the "master" database, opened and
// tested once, and the checks before the service serves it (the schema
// steps the database was given, the privileges of the service's user). Each
// stops start-up (status 1) on what the operator must mend, naming it.
#pragma once

#include <chrono>
#include <memory>

#include "config/config.h"
#include "db/db.h"

namespace app {

// Opens the pool of the "master" database and tests it once; a failure
// stops start-up. lock_wait_s: how long a statement waits for a row lock;
// idle_tx_s: how long the server keeps an idle transaction of the service
// open (config::IdleTransactionLength).
std::unique_ptr<db::Pool> OpenMaster(const config::Config& cfg, int pool_size, int lock_wait_s,
                                     int idle_tx_s);

// The schema steps and then the privileges of the service's user; a
// database that cannot be read yet (a cluster node not in the primary
// component) is waited for up to wait_bound.
void CheckDatabase(db::Pool& pool, std::chrono::milliseconds wait_bound);

}  // namespace app
