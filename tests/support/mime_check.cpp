/*
 * Checks messages in two passes: WireFaults scans the raw bytes, and a Python script parses the
 * same messages and compares them with the wanted values. MessageFaults writes the script and the
 * messages into a fresh temporary folder, runs one Python process over them all, and appends each
 * output line to the fault text at the same index. The order of messages, command arguments and
 * output lines therefore has to stay the same.
 */
#include "support/mime_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {
namespace {

// Takes six arguments per message: the file, then display name, address, recipient, subject and
// body in hex. It prints exactly one line per message, blank when nothing is wrong, because
// MessageFaults matches lines by position; %r keeps line breaks in quoted values escaped so that a
// fault stays on its line. Adding an argument means changing the step of 6, the slice and the
// command built below together.
constexpr const char* kScript = R"py(
import sys, re, email, email.policy, email.header, email.utils

def faults_of(raw, name, addr, to, subject, body):
    faults = []
    m = email.message_from_bytes(raw, policy=email.policy.default)
    if m.defects:
        faults.append('message: %r' % m.defects)
    for h in ('To', 'From', 'Subject', 'Date', 'Message-ID'):
        values = m.get_all(h) or []
        if len(values) != 1:
            faults.append('%s: %d times' % (h, len(values)))
        elif values[0].defects:
            faults.append('%s: %r' % (h, values[0].defects))
    if m['Date'] is not None and m['Date'].datetime is None:
        faults.append('Date: no date: %r' % str(m['Date']))
    if m['Message-ID'] is not None and not re.fullmatch(r'<[^<>@\s]+@[^<>@\s]+>',
                                                         str(m['Message-ID'])):
        faults.append('Message-ID: %r' % str(m['Message-ID']))
    if m['To'] is not None and [a.addr_spec for a in m['To'].addresses] != [to]:
        faults.append('To: %r' % str(m['To']))
    if m['From'] is not None:
        if [a.addr_spec for a in m['From'].addresses] != [addr]:
            faults.append('From: addresses %r' % [str(a) for a in m['From'].addresses])
        # The display name by RFC 2047 (adjacent encoded words join without
        # the blank between them), or unquoted.
        unfolded = re.sub(r'\r?\n(?=[ \t])', '', email.message_from_bytes(raw)['From'])
        parts = re.fullmatch(r'\s*(.*?)\s*<([^<>]*)>\s*', unfolded, re.S)
        if parts is None:
            faults.append('From: %r' % unfolded)
        else:
            phrase = parts.group(1)
            if phrase.startswith('"'):
                got = email.utils.parseaddr(unfolded)[0]
            else:
                got = str(email.header.make_header(email.header.decode_header(phrase)))
            if got != name:
                faults.append('From: display name %r' % got)
    if m['Subject'] is not None and str(m['Subject']) != subject:
        faults.append('Subject: %r' % str(m['Subject']))
    norm = lambda s: s.replace('\r\n', '\n').replace('\r', '\n')
    content = m.get_content()
    # The body as queued; a last line without a line end gets the one that
    # ends every line of a message.
    want = norm(body)
    if want and not want.endswith('\n'):
        want += '\n'
    if norm(content) != want:
        faults.append('body: %r' % content)
    return faults

args = sys.argv[1:]
for i in range(0, len(args), 6):
    want = (bytes.fromhex(a).decode('utf-8') for a in args[i + 1:i + 6])
    print('; '.join(faults_of(open(args[i], 'rb').read(), *want)))
)py";

// Lets quotes, blanks and line ends in a wanted text pass through the shell as plain digits: "A\n"
// becomes "410a". The loop variable is unsigned so that bytes above 0x7F index the digit table
// correctly.
std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// What the message's bytes show without a parser.
std::string WireFaults(const std::string& message, bool seven_bit) {
  std::string faults;
  size_t line_no = 1;
  for (size_t start = 0; start < message.size();) {
    size_t eol = message.find("\r\n", start);
    // A last line without CR LF runs to the end of the message; start then lands past the end and
    // the loop stops.
    if (eol == std::string::npos) eol = message.size();
    // The length leaves out the CR LF, so 998 bytes pass and 999 are reported. A bare LF does not
    // end a line here.
    if (eol - start > 998) {
      faults += "line " + std::to_string(line_no) + ": " + std::to_string(eol - start) + " bytes; ";
    }
    start = eol + 2;
    ++line_no;
  }
  if (seven_bit) {
    for (const unsigned char c : message) {
      if (c >= 0x80) {
        faults += "8-bit byte in the message; ";
        // One report is enough, however many such bytes there are.
        break;
      }
    }
  }
  static const std::regex word(R"(=\?[^?\s]+\?[BbQq]\?[^?\s]*\?=)");
  for (auto it = std::sregex_iterator(message.begin(), message.end(), word);
       it != std::sregex_iterator(); ++it) {
    // The length covers the whole token with its delimiters. "=?UTF-8?B?" and "?=" take 12 of the
    // 75 characters, leaving 63, which is 60 in whole base64 groups, or 45 bytes of text.
    if (it->length() > 75) faults += "encoded word of " + std::to_string(it->length()) + "; ";
  }
  return faults;
}

}  // namespace

// The result has one entry per message in the given order, except when the temporary folder cannot
// be made: then it is a single entry saying so.
std::vector<std::string> MessageFaults(
    const std::vector<std::pair<std::string, MessageWant>>& messages) {
  std::vector<std::string> faults;
  // A writable array, since mkdtemp replaces the X's in place.
  char dir[] = "/tmp/mimecheckXXXXXX";
  if (mkdtemp(dir) == nullptr) return {"no temporary folder"};
  const std::string script = std::string(dir) + "/check.py";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Python opens it. The message files below rely on the same.
  std::ofstream(script, std::ios::binary) << kScript;
  std::string cmd = "python3 " + script;
  std::vector<std::string> files;
  for (const auto& [message, want] : messages) {
    faults.push_back(WireFaults(message, want.seven_bit));
    files.push_back(std::string(dir) + "/" + std::to_string(files.size()) + ".eml");
    std::ofstream(files.back(), std::ios::binary) << message;
    cmd += " " + files.back() + " " + Hex(want.from_name) + " " + Hex(want.from_addr) + " " +
           Hex(want.to) + " " + Hex(want.subject) + " " + Hex(want.body);
  }
  // Sends a Python traceback into the captured output, where it shows up among the faults.
  cmd += " 2>&1";
  // One parser run for all: starting Python takes long next to the checks.
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r"); p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The prefix puts a failed run into the first message's entry even if Python printed nothing.
    if (pclose(p) != 0) out = "python3 failed: " + out;
  } else {
    out = "python3 could not be run";
  }
  // rmdir removes only an empty folder, so the files have to go first.
  for (const auto& f : files) unlink(f.c_str());
  unlink(script.c_str());
  rmdir(dir);
  // One line of the parser per message.
  size_t start = 0;
  for (auto& f : faults) {
    const size_t eol = out.find('\n', start);
    // No complete line is left, as when Python could not be run: this message gets the remaining
    // text and later ones a bare "parser: ", so none of them passes as faultless.
    if (eol == std::string::npos) {
      f += "parser: " + out.substr(std::min(start, out.size()));
      start = out.size();
      continue;
    }
    f += out.substr(start, eol - start);
    start = eol + 1;
  }
  return faults;
}

}  // namespace testsupport
