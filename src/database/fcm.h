// Tables fcmdevice and cloudmessage: the devices registered for push
// notifications per customer, and the queue of push messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "database/claims.h"
#include "database/customers.h"
#include "database/database.h"

namespace database {

// Status of a push message, kept as its word.
enum class FCMAction : int { kSend = 0, kSending = 1, kSent = 2, kError = 3, kInvalid = 4 };

std::string_view String(FCMAction a);
// Exact, case-sensitive; any other word reads "SEND".
FCMAction ParseFCMAction(std::string_view word);

// One cloudmessage row.
struct FCM {
  int64_t Uniq = 0;
  int64_t Portal = 0;   // portalID: the portal's uniq
  int64_t Account = 0;  // accountID: the customer's uniq
  FCMAction Action = FCMAction::kSend;
  std::string APIID;
  core::TimePoint Created = core::kZeroTime;
  std::string Title;
  std::string Body;
  core::TimePoint LastMod = core::kZeroTime;
  int64_t Transaction = 0;
  std::string Priority;
  // Not columns: the token of the claim that picked the row up (empty when
  // not picked up by a claim), and whether the pick-up ended a taken-over
  // row itself instead of handing it out (Action then holds its outcome).
  std::string ClaimedBy;
  bool Settled = false;

  // "/" without a transaction, else "/transaction/<n>".
  std::string ClickAction() const;
  std::string LogObject() const;
};

// Moves the device ID (compared exactly, letter case included) to the
// customer: deletes the rows of the customer's portal holding it, then
// inserts the customer's row, on the handle given (the caller runs both in
// one transaction). Rows of other portals stay as they are.
// Errors: GetPortalUniq's; "failed to run query: %w".
[[nodiscard]] core::Status RegisterFCMID(Database& h, const Customer& c, std::string_view fcmid);

// Deletes every row holding the device ID. Error: "failed to run query: %w".
[[nodiscard]] core::Status DeleteFCMDevice(Database& h, std::string_view fcmid);

// The device IDs of the customer. Errors: "failed to get FCM devices for
// customer: %w", "failed to parse FCM device information: %w".
[[nodiscard]] core::Result<std::vector<std::string>> GetFCMDevicesForCust(Database& h,
                                                                          int64_t portal_id,
                                                                          int64_t account_id);

// Inserts the message and sets its Uniq. Errors: "failed to queue FCM
// message: %w", "failed to get primary ID for message: %w".
[[nodiscard]] core::Status InsertFCM(Database& h, FCM& m);

// Writes the message's action and lastmod.
[[nodiscard]] core::Status UpdateFCM(Database& h, const FCM& m);

// Claims the first "SEND" row, or a "SENDING" row whose claim's lease has
// ended (or that has no lease end: picked up by an earlier version), and
// marks it "SENDING" with the claim's token and lease end (lastmod kept), in
// one transaction that skips rows other instances are claiming. A taken-over
// row whose request may have gone out (marked by MarkFCMGoingOut, or left by
// an earlier version) is not handed out but ended in the same transaction,
// "SENT" or "ERROR" (Settled set; one "SENT" on its mark keeps the lapsed
// claim's token in taken_from, as an SMS does). No row: "failed to get queued FCM
// messages: sql: no rows in result set" (kNoRows).
[[nodiscard]] core::Result<FCM> GetQueuedFCM(db::Pool& pool, const Claim& claim);

// Records, committed, that the message's push requests are about to go out
// under its claim (m.ClaimedBy). False when the claim is no longer this
// one's or its lease has ended: nothing must go out then.
[[nodiscard]] core::Result<bool> MarkFCMGoingOut(db::Pool& pool, const FCM& m);

}  // namespace database
