// "/location/": reading a location, moving a customer in or out, and adding,
// removing or swapping the meter of a location.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// Compares the path exactly with the sub-path table; a wrong method gets the
// plain 405, an unknown path a plain 404 "unknown endpoint requested: \"<path>\"".
void locationHandlers(const Env& env, http::Request& req, http::Reply& reply);

// GET "/location/get-location": query portal and locid.
void getLocation(const Env& env, http::Request& req, http::Reply& reply);
// POST "/location/move-customer": {"portal","account","loc_id","action"}
// with action "movein" or "moveout".
void moveCustomer(const Env& env, http::Request& req, http::Reply& reply);
// POST "/location/swap-meter", "/location/remove-meter", "/location/add-meter":
// {"portal","loc_id","serial_number","seal","installed_by","life_note"}.
void swapMeter(const Env& env, http::Request& req, http::Reply& reply);
void removeMeter(const Env& env, http::Request& req, http::Reply& reply);
void addMeter(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
