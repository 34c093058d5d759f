// Push notifications: queuing a message for a customer, registering a
// device, and delivering a picked-up message to the customer's devices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json_in.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "database/database.h"
#include "database/fcm.h"
#include "db/db.h"

namespace fcm {

// The send address of the push service's legacy HTTP interface (fcm_url
// when it is empty).
inline constexpr std::string_view kDefaultURL = "https://fcm.googleapis.com/fcm/send";

// A request to notify one customer.
struct MsgReq {
  std::string Portal;
  std::string Account;
  std::string Title;
  std::string Body;
  int64_t Transaction = 0;
  std::string Priority;

  void Bind(core::JsonObject& o);
  std::string LogObject() const;
};

// The queued message.
struct Msg {
  int64_t MsgUniq = 0;
  std::string MsgID;
  std::string Account;
  std::string Action;

  // {"msg_uniq","msg_id","account","action"}, all always written.
  void WriteJson(core::JsonWriter& w) const;
};

// A device to register.
struct FCMdevice {
  std::string Portal;
  std::string Account;
  std::string FCMID;

  void Bind(core::JsonObject& o);
  std::string LogObject() const;
};

// Queues one "SEND" row for the customer (priority "normal" unless exactly
// "high"). Errors: "failed to lookup customer information: %w", "failed to
// send FCM: %w".
[[nodiscard]] core::Result<Msg> SendFCM(const core::Context& ctx, database::Database& h,
                                        const MsgReq& req);

// Moves the device to the customer (delete and insert in one transaction)
// and turns the customer's push flag on. Errors: "failed to get customer
// information: %w", "failed to register FCM device %w", "failed to update
// customer FCM notify setting: %w".
[[nodiscard]] core::Status RegisterFCMID(const core::Context& ctx, db::Pool& pool,
                                         const FCMdevice& dev);

// Delivers one picked-up message to every device of its customer and records
// the outcome in its row.
[[nodiscard]] core::Status RunProcessor(const core::Context& ctx, database::Database& h,
                                        database::FCM m);

}  // namespace fcm
