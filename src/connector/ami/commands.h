// Actions of an AMI unit request.
#pragma once

#include <string>
#include <string_view>

namespace ami {

// The unit action of an AMI request, taken from the route ("add-units" sends
// ADDCREDIT, "set-units" SETCREDIT). Never part of a JSON body.
class AMIcmd {
 public:
  AMIcmd() = default;
  AMIcmd(std::string_view word) : word_(word) {}  // NOLINT: words convert freely

  const std::string& String() const { return word_; }
  bool operator==(const AMIcmd&) const = default;

 private:
  std::string word_;
};

inline constexpr std::string_view kAddUnits = "add-units";
inline constexpr std::string_view kSetUnits = "set-units";

}  // namespace ami
