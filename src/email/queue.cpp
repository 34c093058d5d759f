#include <re2/re2.h>

#include "email/email.h"
#include "validation/email.h"

namespace email {
namespace {

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

const RE2& AddressPattern() {
  static const RE2 re(".{2,}@.{2,}\\..{2,}", RE2::Quiet);
  return re;
}

}  // namespace

core::Result<database::Email> InsertEmail(database::Database& h, std::string_view portal,
                                          std::string_view login, std::string_view account,
                                          std::string_view address, std::string_view subject,
                                          std::string_view message) {
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"to", address}, {"subject", subject}, {"touser", account}};
  for (const auto& [name, value] : headers) {
    if (HasLineBreak(value)) {
      return core::Fail(core::ErrorKind::kInvalid,
                        std::string(name) + " must not contain line breaks");
    }
  }
  if (!AddressPattern().ok() ||
      !RE2::PartialMatch(re2::StringPiece(address.data(), address.size()), AddressPattern())) {
    return core::Fail(core::ErrorKind::kInvalid, "invalid email address");
  }
  database::Email e;
  e.Portal = portal;
  e.Login = login;
  e.Account = account;
  e.Email = address;
  e.Subject = subject;
  e.Body = message;
  return database::InsertEmail(h, std::move(e));
}

bool ValidateEmailAddress(const core::Context& ctx, std::string_view address) {
  if (validation::ValidateEmail(address)) return true;
  clog::From(ctx).Error("email address did not validate", {clog::Str("email", address)});
  return false;
}

}  // namespace email
