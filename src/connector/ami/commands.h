// Actions of an AMI unit request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core {
class JsonWriter;
}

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

// The body of the AMI control route. Action comes from the path, never from JSON.
struct Req {
  std::string Portal;
  AMIcmd Action;
  std::vector<std::string> SerialNumbers;
  float Units = 0;       // credit of the unit actions
  std::string LifeNote;  // appended to each audit note

  // {"portal":..,"serial_numbers":[..],"units":..,"life_note":..}; units and
  // life_note left out when empty.
  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

}  // namespace ami
