// What the SMTP client reads from the server: replies ("250-first",
// "250 last": lines ended by CR LF, a "-" after the code continuing the
// reply) and the keywords of the extended greeting.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"

namespace email {

// Cuts received bytes into replies.
class ReplyReader {
 public:
  void Add(std::string_view bytes) { buf_.append(bytes); }

  // The next whole reply, its lines joined by "\n"; nothing while its last
  // line has not arrived. A line shorter than its code fails ("smtp:
  // malformed reply: <line>"), and so does the rest of the exchange.
  [[nodiscard]] core::Result<std::optional<std::string>> Next();

 private:
  std::string buf_;
  std::string reply_;  // the lines read of a reply not yet ended
};

// True when the reply's code meets want: a single digit names the class
// (2 for any 2xx), else the exact code.
bool ReplyMeets(std::string_view reply, int want);

// The keywords of the server's last extended greeting (the one after
// STARTTLS counts), from the protocol lines as libcurl reports them.
struct Greeting {
  std::set<std::string> ext;
  std::set<std::string> auth;  // the mechanisms of the AUTH keyword
  bool in_ehlo = false;
  bool first_line = false;

  void Sent(std::string_view line);
  void Received(std::string_view line);
  bool Has(std::string_view key) const { return ext.contains(std::string(key)); }
};

}  // namespace email
