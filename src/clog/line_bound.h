// How a line of the log is laid out within its bound (kMaxLine): the bytes
// every line goes through (DEL escaped) and the fields of a line fitted into
// the room its head leaves them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "clog/clog.h"

namespace clog {

// Appends bytes of a line as they are, but DEL (0x7f), which JSON lets a
// text carry raw, as \u007f, the way the other control bytes are written.
// Only the log does this: answers keep the byte.
void AppendLogBytes(std::string& out, std::string_view bytes);
// The same for a line built already: rewritten only when it holds a DEL.
void EscapeDel(std::string& line);

// Appends the fields, first then more (",key:value" each, DEL escaped) in their order, in at
// most room bytes: fields that fit are written whole; when all of them do
// not fit, the room is shared out, the smaller fields kept whole first and
// the larger ones cut to their share (a text field keeps its first bytes, any
// other value becomes a text of its JSON's first bytes, each followed by "
// ... (N bytes more)"); a field whose share cannot hold its key and a cut
// value is left out, and a last field "fields_left_out" counts those.
void AppendFitted(std::string& out, std::span<const Field> first, std::span<const Field> more,
                  size_t room);

// The first bytes of a text whose log form (DEL escaped) takes at most
// budget bytes, cut between characters.
size_t LogCut(std::string_view text, size_t budget);

}  // namespace clog
