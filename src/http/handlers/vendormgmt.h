// "/vendormgmt/": vendor group management (sales batches, payments received).
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// Logs the request and serves the exact sub-paths with their one method;
// any other path below "/vendormgmt/" is answered 404.
void vendorMgmtHandlers(const Env& env, http::Request& req, http::Reply& reply);

// POST "/vendormgmt/payment/receive?vendor_number=..": a payment received
// from the group of that number in the caller's portal; an external group
// pays one amount for the group (body ExternalVendorPayment), an internal one
// an amount per cashier (body InternalVendorPayment).
void receiveVendorPayment(const Env& env, http::Request& req, http::Reply& reply);

// POST "/vendormgmt/payment/return": a returned payment charged back to the
// group of the body's portal and vendor number.
void returnVendorPayment(const Env& env, http::Request& req, http::Reply& reply);

// POST "/vendormgmt/change-vend-mode": converts a group between the "Credit"
// and "PrePaid" vend modes.
void changeVendorVendMode(const Env& env, http::Request& req, http::Reply& reply);

// GET "/vendormgmt/batch/get?portal=..": the caller's current sales batch.
void vendorBatchInfo(const Env& env, http::Request& req, http::Reply& reply);

// GET "/vendormgmt/batch/close[?portal=..&user=..]": closes the batch of the
// caller, or of the named user of the portal.
void closeVendorBatch(const Env& env, http::Request& req, http::Reply& reply);

// GET "/vendormgmt/batch-close?portal=..": closes the due batches of the
// portal (called by an outside scheduler).
void vendorBatchClose(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
