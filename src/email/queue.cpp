#include <re2/re2.h>

#include "email/email.h"
#include "validation/email.h"

namespace email {
namespace {

const RE2& AddressPattern() {
  static const RE2 re(".{2,}@.{2,}\\..{2,}", RE2::Quiet);
  return re;
}

bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The character that begins at text[i] and its length in bytes. A byte
// that begins no well-formed UTF-8 sequence is a character of its own,
// outside every class the header check knows (U+FFFD).
std::pair<char32_t, size_t> NextChar(std::string_view text, size_t i) {
  const auto at = [&](size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const unsigned char b = at(0);
  if (b < 0x80) return {b, 1};
  if (b >= 0xC2 && b <= 0xDF && Continuation(at(1))) {
    return {static_cast<char32_t>(((b & 0x1F) << 6) | (at(1) & 0x3F)), 2};
  }
  // Overlong forms (E0 below A0, F0 below 90) and surrogates are refused as
  // strict decoders refuse them.
  if (b >= 0xE0 && b <= 0xEF && Continuation(at(1)) && Continuation(at(2)) &&
      !(b == 0xE0 && at(1) < 0xA0) && !(b == 0xED && at(1) >= 0xA0)) {
    return {static_cast<char32_t>(((b & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3};
  }
  if (b >= 0xF0 && b <= 0xF4 && Continuation(at(1)) && Continuation(at(2)) && Continuation(at(3)) &&
      !(b == 0xF0 && at(1) < 0x90) && !(b == 0xF4 && at(1) >= 0x90)) {
    return {static_cast<char32_t>(((b & 0x07) << 18) | ((at(1) & 0x3F) << 12) |
                                  ((at(2) & 0x3F) << 6) | (at(3) & 0x3F)),
            4};
  }
  return {0xFFFD, 1};
}

}  // namespace

std::string_view HeaderFault(std::string_view text) {
  // Characters, not bytes: 0x85 is NEL only as the character U+0085 (C2 85);
  // as the last byte of "х" (D1 85) or "ą" (C4 85) it is part of a letter.
  std::string_view fault;
  for (size_t i = 0; i < text.size();) {
    const auto [c, len] = NextChar(text, i);
    i += len;
    if (c == '\r' || c == '\n' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 ||
        c == 0x2029) {
      return "line breaks";
    }
    if ((c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F)) fault = "control characters";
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
  clog::From(ctx).Error("email address did not validate", {clog::StrCut("email", address)});
  return false;
}

}  // namespace email
