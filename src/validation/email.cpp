#include "validation/email.h"

#include <re2/re2.h>

namespace validation {
namespace {

constexpr const char* kEmailPattern =
    "[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+"
    "@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
    "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*";

// Compiled once at start-up, then only read.
const RE2 kEmail(kEmailPattern, RE2::Quiet);

}  // namespace

bool ValidateEmail(std::string_view address) {
  if (!kEmail.ok()) return false;
  return RE2::FullMatch(address, kEmail);
}

}  // namespace validation
