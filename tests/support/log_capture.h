// What the process log writes, caught in a temporary file while a capture
// lives, for tests that look at the lines a step logs.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

class LogCapture {
 public:
  // The log's lines go to the capture from now on (the log's level and
  // form stay as clog::Init set them).
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture (the log writes to standard error again) and gives
  // everything caught.
  std::string Take();

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace testsupport
