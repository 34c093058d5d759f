// The encodings a message and the SMTP login use: base64, quoted-printable
// bodies and the encoded words of header texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace email {

// Whether every byte is 7-bit.
bool Ascii(std::string_view s);

// Base64 with padding, in one line.
std::string Base64(std::string_view bytes);

// The body in quoted-printable: each line end of the text (CR LF, a lone LF,
// a lone CR) a CR LF of the encoding, every encoded line at most 76
// characters ("=" ending a line that continues), every byte 7-bit. A text
// whose last line has no line end gets one.
std::string QuotedPrintable(std::string_view text);

// The text as UTF-8 "B" encoded words, each at most 64 characters (39 bytes
// of the text), cut only between characters (a byte sequence that is no
// UTF-8 character is cut where it must).
std::vector<std::string> EncodedWords(std::string_view text);

}  // namespace email
