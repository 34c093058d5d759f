// Reads a message back as mail readers do, with Python's email package (a
// parser of its own, outside this code), and names what does not hold.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct MessageWant {
  std::string from_name;  // the display name, decoded
  std::string from_addr;
  std::string to;
  std::string subject;  // decoded
  // Decoded, with its line ends as LF, the text exactly; a text whose last
  // line has no line end reads back with one.
  std::string body;
  bool seven_bit = false;  // every byte of the message below 0x80
};

// For each message as it arrived (the client's doubled dots undone, CR LF
// line ends), what does not hold, empty when all does: every line holds at
// most 998 bytes; every encoded word at most 75 characters; with seven_bit,
// no byte above 0x7F; the parser finds no defect, exactly one To, From,
// Subject, Date (a date) and Message-ID (<left@right>); From holds one
// address, from_addr, with the display name from_name (RFC 2047 decoded); To
// holds to; the subject and the body decode to the wanted texts.
std::vector<std::string> MessageFaults(
    const std::vector<std::pair<std::string, MessageWant>>& messages);

}  // namespace testsupport
