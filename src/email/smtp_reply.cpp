/*
 * Turns the lines an SMTP server sends into whole replies and gathers the keywords of its extended
 * greeting. Greeting works as a small state machine: an outgoing EHLO arms it and drops what an
 * earlier greeting left, incoming 250 lines fill ext and auth, and the last line or any other
 * reply disarms it.
 */
#include "email/smtp_reply.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace email {

core::Result<std::optional<std::string>> ReplyReader::Next() {
  for (;;) {
    const size_t eol = buf_.find("\r\n");
    if (eol == std::string::npos) return std::optional<std::string>();
    std::string line = buf_.substr(0, eol);
    buf_.erase(0, eol + 2);
    if (line.size() < 3) {
      return core::Fail(core::ErrorKind::kUnavailable, "smtp: malformed reply: " + line);
    }
    if (!reply_.empty()) reply_ += "\n";
    reply_ += line;
    // A bare "250" ends a reply just as "250 ok" does; testing the size first also keeps line[3]
    // in range.
    if (line.size() == 3 || line[3] != '-') {
      std::optional<std::string> reply(std::move(reply_));
      // A moved-from string has no specified value, and leftovers would become part of the next
      // reply.
      reply_.clear();
      return reply;
    }
  }
}

bool ReplyMeets(std::string_view reply, int want) {
  const int code = std::atoi(std::string(reply.substr(0, 3)).c_str());
  // 251 meets want 2, since 251 / 100 is 2, but not want 250.
  return want < 10 ? code / 100 == want : code == want;
}

void Greeting::Sent(std::string_view line) {
  if (line.size() >= 4) {
    std::string verb(line.substr(0, 4));
    for (auto& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (verb == "EHLO") {
      ext.clear();
      auth.clear();
      in_ehlo = true;
      first_line = true;
    }
  }
}

void Greeting::Received(std::string_view line) {
  if (!in_ehlo) return;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() < 4 || !line.starts_with("250")) {
    in_ehlo = false;
    return;
  }
  const bool last = line[3] == ' ';
  // The greeting's first line holds the server's own name and text, not a keyword.
  if (!first_line) {
    std::string_view rest = line.substr(4);
    const size_t key_end = std::min(rest.find_first_of(" ="), rest.size());
    std::string key(rest.substr(0, key_end));
    for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (key == "AUTH") {
      // "AUTH PLAIN LOGIN", or the older "AUTH=PLAIN LOGIN".
      std::string_view params = rest.substr(key_end);
      while (!params.empty()) {
        // For "AUTH=PLAIN LOGIN" params starts as "=PLAIN LOGIN": the "=" is dropped, PLAIN taken,
        // then " LOGIN" is left for the next round. Trailing blanks yield an empty mech and end
        // the loop.
        params.remove_prefix(std::min(params.find_first_not_of(" ="), params.size()));
        std::string mech(params.substr(0, params.find(' ')));
        params.remove_prefix(mech.size());
        for (auto& c : mech) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!mech.empty()) auth.insert(std::move(mech));
      }
    }
    ext.insert(std::move(key));
  }
  first_line = false;
  if (last) in_ehlo = false;
}

}  // namespace email
