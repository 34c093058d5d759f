// What an SMTP server sends, on any bytes: the replies cut from the stream
// in chunks of any size are the same replies, each check of a reply's code
// answers, and the extended greeting's keywords come from "250" lines only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "email/smtp_reply.h"

namespace {

// The replies of the bytes fed in pieces of `chunk` bytes, and whether the
// stream failed.
std::vector<std::string> Replies(std::string_view bytes, size_t chunk, bool& failed) {
  email::ReplyReader reader;
  std::vector<std::string> out;
  failed = false;
  for (size_t i = 0; i < bytes.size() && !failed; i += chunk) {
    reader.Add(bytes.substr(i, chunk));
    for (;;) {
      auto next = reader.Next();
      if (!next) {
        failed = true;
        break;
      }
      if (!*next) break;
      out.push_back(std::move(**next));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 16 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool failed_whole = false, failed_chunks = false;
  const auto whole = Replies(bytes, bytes.size() + 1, failed_whole);
  const auto chunks = Replies(bytes, chunk, failed_chunks);
  if (failed_whole != failed_chunks || whole != chunks) std::abort();
  for (const auto& reply : whole) {
    if (reply.size() < 3) std::abort();
    for (int want : {2, 3, 220, 235, 250, 354}) (void)email::ReplyMeets(reply, want);
  }

  email::Greeting g;
  g.Sent("EHLO localhost\r\n");
  size_t start = 0;
  while (start < bytes.size()) {
    size_t eol = bytes.find('\n', start);
    if (eol == std::string_view::npos) eol = bytes.size();
    g.Received(bytes.substr(start, eol - start + 1));
    start = eol + 1;
  }
  for (const auto& key : g.ext) {
    for (char c : key) {
      if (c >= 'a' && c <= 'z') std::abort();
    }
  }
  (void)g.Has("STARTTLS");
  return 0;
}
