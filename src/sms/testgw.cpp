/*
 * Stands in for a gateway without any network call: Validate prepares the message and runs the
 * shared number check, and Send decides from the destination number alone.
 */
#include "sms/testgw.h"

#include <re2/re2.h>

#include <array>
#include <string_view>

#include "sms/number_check.h"

namespace sms::testgw {
namespace {

constexpr std::array<std::string_view, 6> kFixedIDs = {
    "580b3d5d-24c8-40fc-9184-e3399f072a4e", "4ae3d82e-d3f6-4441-9885-4e273619123f",
    "9543bfed-cf9c-4aaa-93b9-ad99d235daaf", "3a8490e8-2ddd-4cac-ba9f-4ebfa0eefcbf",
    "0f5d82ef-961c-48fc-be22-443388df8a3a", "29edefa0-c065-43f0-9bff-c2ade776e3b2",
};

const RE2& FailingNumbers() {
  // The pattern is not anchored, but three digits must precede the test number: "+12045550160"
  // matches, "5550160" alone does not.
  static const RE2 re("(\\+?1?\\d{3})(5550160|5550161)", RE2::Quiet);
  return re;
}

}  // namespace

bool SMSGateway::Validate(const core::Context& ctx, database::SMS& message) {
  // Uniq 1 takes entry 0 and Uniq 6 entry 5; the range test keeps 0, negative and larger values
  // from indexing outside the array.
  message.APIID = message.Uniq >= 1 && message.Uniq <= 6
                      ? std::string(kFixedIDs[static_cast<size_t>(message.Uniq - 1)])
                      : std::string();
  message.FromNum = cfg_.From;
  return CheckNumber(ctx, message, cfg_, kCheckNumberError);
}

core::Status SMSGateway::Send(const core::Context&, database::SMS& message) {
  if (FailingNumbers().ok() && RE2::PartialMatch(message.ToNum, FailingNumbers())) {
    message.MomsGID = "failed to send SMS message";
    return core::Fail(core::ErrorKind::kUnavailable,
                      "failed trying to send message to " + message.ToNum);
  }
  return {};
}

}  // namespace sms::testgw
