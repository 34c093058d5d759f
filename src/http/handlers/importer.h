// "/file-importer/trinity/" and "/file-importer/trinity/get-keys": the bulk
// import of customers, locations and meters from CSV files, and the key maps.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// POST "/file-importer/trinity/" followed by the mode "import" or "update";
// query portal and table ("customers", "locations", "meters"); the body is
// the CSV file, header first.
void trinityFileImportHandler(const Env& env, http::Request& req, http::Reply& reply);

// GET "/file-importer/trinity/get-keys": query portal and table
// ("customers" or "locations"); the key pairs sorted by the system key.
void getImportKeyMappings(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
