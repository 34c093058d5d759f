// The text of one message: its header lines and its body, in the form mail
// servers and readers take (RFC 5322, and MIME where plain text will not do).
#include <time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>

#include "core/uuid.h"
#include "email/email.h"
#include "email/encode.h"

namespace email {
namespace {

// The longest line a server must take, without its CR LF.
constexpr size_t kMaxLine = 998;
// Header lines that hold encoded words are folded to this length.
constexpr size_t kFoldAt = 76;
// Text bytes in one encoded word: 52 base64 characters, a word of 64.
constexpr size_t kWordBytes = 39;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

// Characters of an atom (RFC 5322 atext).
bool Atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Whether the body goes out as it is: 7-bit text without NUL whose lines
// all fit a server's line.
bool PlainBody(std::string_view body) {
  size_t line = 0;
  for (const char c : body) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\r' || b == '\n') {
      line = 0;
      continue;
    }
    if (b >= 0x80 || b == 0 || ++line > kMaxLine) return false;
  }
  return true;
}

// Whether a text may stand in a header as it is: 7-bit, and nothing a
// reader would take for an encoded word.
bool PlainHeaderText(std::string_view s) {
  return Ascii(s) && s.find("=?") == std::string_view::npos;
}

// The display name as a phrase: as it is when made of atoms, quoted when it
// holds other 7-bit characters (a comma would part two addresses); nothing
// when it must be encoded words.
std::optional<std::string> PlainPhrase(std::string_view name) {
  if (!PlainHeaderText(name)) return std::nullopt;
  bool atoms = true;
  for (const char c : name) atoms = atoms && (Atext(c) || c == ' ' || c == '\t');
  if (atoms) return std::string(name);
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Appends the words to the header line that begins at line_start of out,
// each after one blank; a word that would pass kFoldAt begins a
// continuation line.
void AppendFolded(std::string& out, size_t line_start, const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (out.size() - line_start + 1 + w.size() > kFoldAt && out.size() - line_start > 1) {
      out.append("\r\n");
      line_start = out.size();
    }
    out.push_back(' ');
    out.append(w);
  }
}

// "Tue, 15 Dec 2026 20:19:41 +0000".
std::string Rfc5322Date(core::TimePoint t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday % 7],
           tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  return buf;
}

// The domain of the sender's address when it is a host name (at most 253
// characters); else "localhost".
std::string IdDomain(std::string_view from_addr) {
  const size_t at = from_addr.rfind('@');
  const std::string_view domain =
      at == std::string_view::npos ? std::string_view() : from_addr.substr(at + 1);
  bool ok = !domain.empty() && domain.size() <= 253 && domain.front() != '.' &&
            domain.back() != '.' && domain.find("..") == std::string_view::npos;
  for (const char c : domain) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.');
  }
  return ok ? std::string(domain) : "localhost";
}

}  // namespace

bool Ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 8);
  size_t line = 0;  // characters on the current encoded line
  const auto put = [&](std::string_view piece) {
    // Room is kept for the "=" of a soft line break.
    if (line + piece.size() > kFoldAt - 1) {
      out.append("=\r\n");
      line = 0;
    }
    out.append(piece);
    line += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\r' || b == '\n') {
      if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.append("\r\n");
      line = 0;
      continue;
    }
    const bool line_ends = i + 1 == text.size() || text[i + 1] == '\r' || text[i + 1] == '\n';
    const bool literal =
        (b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !line_ends);
    if (literal) {
      const char c = static_cast<char>(b);
      put(std::string_view(&c, 1));
    } else {
      const char enc[3] = {'=', kHex[b >> 4], kHex[b & 15]};
      put(std::string_view(enc, 3));
    }
  }
  // The last line ends with the text's own line end, else with one added.
  if (!text.empty() && text.back() != '\n' && text.back() != '\r') out.append("\r\n");
  return out;
}

std::vector<std::string> EncodedWords(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    size_t n = std::min(kWordBytes, text.size());
    // Back to the start of a character; a run of continuation bytes that
    // long is no character and is cut where it must.
    size_t cut = n;
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
      --cut;
    if (cut > 0) n = cut;
    words.push_back("=?UTF-8?B?" + Base64(text.substr(0, n)) + "?=");
    text.remove_prefix(n);
  }
  return words;
}

Stamp NewStamp(const config::EmailConfig& cfg) {
  return Stamp{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
               "<" + core::NewCorrelationID() + "@" + IdDomain(cfg.FromAddr) + ">"};
}

std::string MessageText(const config::EmailConfig& cfg, std::string_view to,
                        std::string_view subject, std::string_view body, const Stamp& stamp) {
  const bool plain_body = PlainBody(body);
  bool mime = !plain_body;
  std::string m;
  m.reserve(300 + to.size() + cfg.MailFrom.size() + cfg.FromAddr.size() + subject.size() * 2 +
            (plain_body ? body.size() : body.size() * 3));
  m.append("To: ").append(to).append("\r\n");

  // From: the display name as a phrase, else as encoded words.
  const std::string_view addr = cfg.FromAddr;
  const auto phrase = PlainPhrase(cfg.MailFrom);
  if (phrase && std::string_view("From:  <>").size() + phrase->size() + addr.size() <= kMaxLine) {
    m.append("From: ").append(*phrase).append(" <").append(addr).append(">\r\n");
  } else {
    mime = true;
    const size_t start = m.size();
    m.append("From:");
    std::vector<std::string> words = EncodedWords(cfg.MailFrom);
    words.push_back("<" + std::string(addr) + ">");
    AppendFolded(m, start, words);
    m.append("\r\n");
  }

  // Subject: as it is when it is 7-bit and fits its line, else encoded words.
  if (PlainHeaderText(subject) &&
      std::string_view("Subject: ").size() + subject.size() <= kMaxLine) {
    m.append("Subject: ").append(subject).append("\r\n");
  } else {
    mime = true;
    const size_t start = m.size();
    m.append("Subject:");
    AppendFolded(m, start, EncodedWords(subject));
    m.append("\r\n");
  }

  m.append("Date: ").append(Rfc5322Date(stamp.date)).append("\r\n");
  m.append("Message-ID: ").append(stamp.id).append("\r\n");
  if (mime) {
    m.append("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n");
    m.append(plain_body ? "Content-Transfer-Encoding: 7bit\r\n"
                        : "Content-Transfer-Encoding: quoted-printable\r\n");
  }
  m.append("\r\n");
  if (plain_body) {
    // The last line ends with the body's own line end, else with one added
    // (a message's last line ends like every other).
    m.append(body);
    if (!body.empty() && body.back() != '\n' && body.back() != '\r') m.append("\r\n");
  } else {
    m.append(QuotedPrintable(body));
  }
  return m;
}

}  // namespace email
