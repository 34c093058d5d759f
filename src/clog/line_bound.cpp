#include "clog/line_bound.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/json_writer.h"
#include "core/text_cut.h"

namespace clog {
namespace {

constexpr char kDel = '\x7f';
constexpr std::string_view kDelEscaped = "\\u007f";
// The longest " ... (N bytes more)".
constexpr size_t kLeftOutNote = 40;
// A cut value in fewer bytes than this says too little to be worth its key.
constexpr size_t kLeastCut = 64;
// The last field of a line that left fields out, and the room kept for it.
constexpr std::string_view kFieldsLeftOut = ",\"fields_left_out\":";
constexpr size_t kFieldsLeftOutRoom = kFieldsLeftOut.size() + 20;

size_t LogSize(std::string_view bytes) {
  const auto dels = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), kDel));
  return bytes.size() + dels * (kDelEscaped.size() - 1);
}

// Appends ",\"key\":" as the line writes it.
void AppendKey(std::string& out, std::string_view key) {
  out += ',';
  if (key.find(kDel) == std::string_view::npos) {
    core::JsonWriter::AppendQuoted(out, key);
  } else {
    std::string quoted;
    core::JsonWriter::AppendQuoted(quoted, key);
    AppendLogBytes(out, quoted);
  }
  out += ':';
}

std::string KeyPart(const Field& f) {
  std::string k;
  AppendKey(k, f.key);
  return k;
}

// The first bytes of the contents of an encoded JSON text (what lies
// between its quotes) whose log form takes at most budget bytes, ending
// neither inside an escape nor inside a UTF-8 sequence.
size_t EncodedCut(std::string_view s, size_t budget) {
  size_t i = 0, used = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1, cost = 1;
    if (c == '\\') {
      len = cost = (i + 1 < s.size() && s[i + 1] == 'u') ? 6 : 2;
    } else if (c == kDel) {
      cost = kDelEscaped.size();
    } else if (c >= 0xC0) {
      len = cost = c >= 0xF0 ? 4 : (c >= 0xE0 ? 3 : 2);
    }
    if (i + len > s.size() || used + cost > budget) break;
    i += len;
    used += cost;
  }
  return i;
}

// The first bytes of a JSON text whose quoted form (as AppendQuoted writes
// it, DEL escaped) takes at most budget bytes, each byte counted at the most
// its escape can take.
size_t QuotedCut(std::string_view s, size_t budget) {
  size_t i = 0, used = 0;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t cost = 1;
    if (c == '"' || c == '\\') {
      cost = 2;
    } else if (c < 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '&') {
      cost = 6;
    }
    if (used + cost > budget) break;
    used += cost;
  }
  return i;
}

// Appends a field's value in at most room (at least kLeastCut) bytes: a
// text keeps its first bytes, any other value becomes a text of its JSON's
// first bytes; either says how many bytes of the JSON it left out.
void AppendCut(std::string& out, std::string_view json, size_t room) {
  const size_t budget = room - 2 - kLeftOutNote;
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') {
    const std::string_view text = json.substr(1, json.size() - 2);
    const size_t keep = EncodedCut(text, budget);
    out += '"';
    AppendLogBytes(out, text.substr(0, keep));
    core::AppendLeftOut(out, text.size() - keep);
    out += '"';
    return;
  }
  std::string quoted;
  core::JsonWriter::AppendQuotedCut(quoted, json, QuotedCut(json, budget));
  AppendLogBytes(out, quoted);
}

}  // namespace

void AppendLogBytes(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const void* del = std::memchr(bytes.data(), kDel, bytes.size());
    if (del == nullptr) {
      out.append(bytes);
      return;
    }
    const auto at = static_cast<size_t>(static_cast<const char*>(del) - bytes.data());
    out.append(bytes.data(), at);
    out.append(kDelEscaped);
    bytes.remove_prefix(at + 1);
  }
}

void EscapeDel(std::string& line) {
  if (line.find(kDel) == std::string::npos) return;
  std::string escaped;
  escaped.reserve(LogSize(line));
  AppendLogBytes(escaped, line);
  line = std::move(escaped);
}

size_t LogCut(std::string_view text, size_t budget) {
  size_t i = 0, used = 0;
  for (; i < text.size(); ++i) {
    const size_t cost = text[i] == kDel ? kDelEscaped.size() : 1;
    if (used + cost > budget) break;
    used += cost;
  }
  return i < text.size() ? core::CutPoint(text, i) : i;
}

void AppendFitted(std::string& out, std::span<const Field> first, std::span<const Field> more,
                  size_t room) {
  const size_t n = first.size() + more.size();
  const auto field = [&](size_t i) -> const Field& {
    return i < first.size() ? first[i] : more[i - first.size()];
  };
  // A line's fields nearly always fit: written as they are, measured after.
  size_t least = 0;  // each field takes at least its bytes, quotes, colon and comma
  for (size_t i = 0; i < n; ++i) least += field(i).key.size() + field(i).json.size() + 4;
  if (least <= room) {
    const size_t at = out.size();
    for (size_t i = 0; i < n; ++i) {
      AppendKey(out, field(i).key);
      AppendLogBytes(out, field(i).json);
    }
    if (out.size() - at <= room) return;
    out.resize(at);
  }

  // The room shared out: smallest fields first, each kept whole when it
  // takes no more than an even share of what is left, else cut to that share
  // (or, when the shares are too small for that, kept whole while the room
  // lasts).
  enum class How { kWhole, kCut, kLeftOut };
  struct Plan {
    std::string key;
    size_t size = 0;  // key and value, as written whole
    size_t value_room = 0;
    How how = How::kWhole;
  };
  std::vector<Plan> plans(n);
  for (size_t i = 0; i < n; ++i) {
    plans[i].key = KeyPart(field(i));
    plans[i].size = plans[i].key.size() + field(i).json.size();
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return plans[a].size < plans[b].size; });
  size_t left = room > kFieldsLeftOutRoom ? room - kFieldsLeftOutRoom : 0;
  size_t left_out = 0;
  for (size_t k = 0; k < n; ++k) {
    Plan& p = plans[order[k]];
    const size_t share = left / (n - k);
    if (p.size <= share) p.size = p.key.size() + LogSize(field(order[k]).json);
    if (p.size <= share) {
      left -= p.size;
    } else if (share >= p.key.size() + kLeastCut) {
      p.how = How::kCut;
      p.value_room = share - p.key.size();
      left -= share;
    } else if (p.size = p.key.size() + LogSize(field(order[k]).json); p.size <= left) {
      // Too many fields to share the room: as many as fit are kept whole.
      left -= p.size;
    } else {
      p.how = How::kLeftOut;
      ++left_out;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const Plan& p = plans[i];
    if (p.how == How::kLeftOut) continue;
    out += p.key;
    if (p.how == How::kWhole) {
      AppendLogBytes(out, field(i).json);
    } else {
      AppendCut(out, field(i).json, p.value_room);
    }
  }
  if (left_out > 0) {
    out += kFieldsLeftOut;
    out += std::to_string(left_out);
  }
}

}  // namespace clog
