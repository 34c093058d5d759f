// Result and Error: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace core {

enum class ErrorKind {
  kInternal,     // anything unexpected
  kNoRows,       // a lookup found nothing ("sql: no rows in result set")
  kConflict,     // duplicate key, concurrent change
  kInvalid,      // bad input
  kUnavailable,  // a peer (database, pipe, gateway) could not be reached in time
  kNotFound,     // a named thing does not exist (file, route, ...)
  kPermission,   // caller lacks a right
  // A change whose commit was sent but never answered (the connection was
  // lost on the way): it may or may not be stored, so it is no refusal.
  kUnknownOutcome,
};

// An error: its kind and the message chain ("outer: inner: cause").
class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit Error(std::string message) : message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool Is(ErrorKind k) const { return kind_ == k; }

 private:
  ErrorKind kind_ = ErrorKind::kInternal;
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// Status is a Result without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(ErrorKind::kInternal, std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Wrap gives "context: cause" and keeps the cause's kind.
inline Error Wrap(const Error& cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(cause.kind(), std::move(msg));
}

// The text of the database's no-rows error; callers see it.
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";

inline Error NoRows() { return Error(ErrorKind::kNoRows, std::string(kNoRowsText)); }

}  // namespace core
