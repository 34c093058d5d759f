/*
 * Puts a cut at a UTF-8 character boundary and words the note on the bytes left out; the caller
 * does the cutting.
 */
#include "core/text_cut.h"

namespace core {

size_t CutPoint(std::string_view text, size_t max) {
  // Unless max is 0, text[max] is read, so text must be longer than max.
  size_t cut = max;
  for (size_t back = 0;
       back < 4 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  return cut;
}

void AppendLeftOut(std::string& out, size_t bytes) {
  out += " ... (";
  out += std::to_string(bytes);
  out += " bytes more)";
}

}  // namespace core
