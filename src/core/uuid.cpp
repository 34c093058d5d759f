/*
 * Makes version-4 UUID texts in two ways, one through libuuid and one from a generator kept per
 * thread, and checks such texts. The per-thread state lets NewCorrelationID run without a lock.
 */
#include "core/uuid.h"

#include <uuid/uuid.h>

#include <cstdint>
#include <random>

namespace core {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string NewCorrelationID() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  uint64_t hi = gen(), lo = gen();
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  int pos = 0;
  for (int i = 0; i < 32; ++i) {
    // i counts hex digits and pos places in the text: digit 8 skips the dash at 8 and lands at 9.
    if (i == 8 || i == 12 || i == 16 || i == 20) ++pos;
    uint64_t word = i < 16 ? hi : lo;
    int shift = 60 - 4 * (i % 16);
    out[pos++] = kHex[(word >> shift) & 0xf];
  }
  return out;
}

bool IsUUIDv4(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // The top bits 10 leave 8, 9, a or b as this digit.
  char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace core
