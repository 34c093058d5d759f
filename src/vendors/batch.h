// Sales batches of cashiers: the current batch with what is owed for it, the
// close of one cashier's batch on request, and the portal run that closes the
// batches of every cashier who sold yesterday and has been idle for 4 hours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "database/systemusers.h"
#include "database/transactions.h"

namespace core {
class JsonWriter;
}
namespace db {
class Pool;
}

namespace vendors {

// One cashier in a batch answer; every key left out when empty.
struct BatchVendor {
  std::string VendorLogin;
  std::string VendorNumber;
  std::string Name;
  int64_t BatchNumber = 0;
  std::string AmountCollected;

  void WriteJson(core::JsonWriter& w) const;
};

struct CurrentBatch {
  int64_t Num = 0;
  std::string Owed;  // display text
};

struct BatchInfo {
  BatchVendor Vendor;
  CurrentBatch Batch;
  std::optional<database::AmountsOwedByType> AmountsByType;  // null when none

  void WriteJson(core::JsonWriter& w) const;
};

// The answer of the closing operations.
struct BatchData {
  int64_t ClosedCount = 0;  // left out when 0
  int64_t ErrorCount = 0;   // left out when 0
  std::vector<BatchVendor> Vendor;

  void WriteJson(core::JsonWriter& w) const;
};

// The user's current batch, what it owes and its sums by transaction type.
// Errors: "failed looking up vendor information for user: %w", "failed to get
// current batch number for user: %w", "failed to get amount owed for the
// batch: %w", "failed to get amount owed by transaction type: %w".
[[nodiscard]] core::Result<BatchInfo> GetBatchForVendor(const core::Context& ctx, db::Pool& pool,
                                                        const database::SystemUser& user);

// Closes the user's batch: the cashier's own row, or the group row of a
// "PrePaid" group, advances by one; closed at the start of today. Errors:
// "failed looking up vendor information for user: %w", "failed updating
// closing current batch: %w" (a close that changes no row included).
[[nodiscard]] core::Result<BatchData> CloseBatch(const core::Context& ctx, db::Pool& pool,
                                                 const database::SystemUser& user);

// Closes the due batches of the portal (GetListofVendorsToClose). Errors:
// "failed to get list of vendors that need to close their batch: %w", "failed
// to update vendor batch information: %w" (earlier closes stay).
[[nodiscard]] core::Result<BatchData> BatchProcessing(const core::Context& ctx, db::Pool& pool,
                                                      std::string_view portal);

}  // namespace vendors
