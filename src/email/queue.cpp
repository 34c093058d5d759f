#include <re2/re2.h>

#include "email/email.h"
#include "validation/email.h"

namespace email {
namespace {

const RE2& AddressPattern() {
  static const RE2 re(".{2,}@.{2,}\\..{2,}", RE2::Quiet);
  return re;
}

}  // namespace

std::string_view HeaderFault(std::string_view text) {
  std::string_view fault;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const auto next = [&](size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    char32_t c = b;
    if (b == 0xC2 && (next(1) & 0xC0) == 0x80) {
      c = next(1);  // U+0080..U+00BF, the C1 controls among them
    } else if (b == 0xE2 && next(1) == 0x80 && (next(2) & 0xC0) == 0x80) {
      c = 0x2000 | (next(2) & 0x3F);  // U+2000..U+203F
    }
    if (c == '\r' || c == '\n' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 ||
        c == 0x2029) {
      return "line breaks";
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F || (b == 0xC2 && c >= 0x80 && c <= 0x9F)) {
      fault = "control characters";
    }
  }
  return fault;
}

core::Result<database::Email> InsertEmail(database::Database& h, std::string_view portal,
                                          std::string_view login, std::string_view account,
                                          std::string_view address, std::string_view subject,
                                          std::string_view message) {
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"to", address}, {"subject", subject}, {"touser", account}};
  for (const auto& [name, value] : headers) {
    if (const std::string_view fault = HeaderFault(value); !fault.empty()) {
      return core::Fail(core::ErrorKind::kInvalid,
                        std::string(name) + " must not contain " + std::string(fault));
    }
  }
  // The pattern, and then the whole-address check of the validate route: a
  // list ("a@b.cd,x@evil.zz") or a name with the address passes the pattern
  // but is no one recipient.
  if (!AddressPattern().ok() ||
      !RE2::PartialMatch(re2::StringPiece(address.data(), address.size()), AddressPattern()) ||
      !validation::ValidateEmail(address)) {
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
