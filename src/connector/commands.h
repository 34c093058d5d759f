// The command words the connector understands.
#pragma once

#include <string>
#include <string_view>

namespace connector {

// One connector command word, sent as the "command" of a request line.
class Command {
 public:
  Command() = default;
  Command(std::string_view word) : word_(word) {}  // NOLINT: words convert freely

  const std::string& String() const { return word_; }
  bool operator==(const Command&) const = default;

 private:
  std::string word_;
};

inline constexpr std::string_view kConnect = "CONNECT";
inline constexpr std::string_view kDisconnect = "DISCONNECT";
inline constexpr std::string_view kRead = "READ";
inline constexpr std::string_view kGetState = "GETSTATE";
inline constexpr std::string_view kAddCredit = "ADDCREDIT";
inline constexpr std::string_view kSetCredit = "SETCREDIT";
inline constexpr std::string_view kEnrollPPM = "ENROLLPPM";
inline constexpr std::string_view kUnenrollPPM = "UNENROLLPPM";

}  // namespace connector
