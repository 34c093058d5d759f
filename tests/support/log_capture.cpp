/*
 * Points the log at an unnamed temporary file, then restores standard error and reads the file
 * back.
 */
#include "support/log_capture.h"

#include "clog/clog.h"

namespace testsupport {

LogCapture::LogCapture() : file_(std::tmpfile()) {
  if (file_) clog::SetOutputFdForTest(fileno(file_));
}

LogCapture::~LogCapture() { (void)Take(); }

std::string LogCapture::Take() {
  if (!file_) return "";
  // Must come before fclose, or the log would keep writing to a closed descriptor.
  clog::SetOutputFdForTest(2);
  std::string out;
  std::rewind(file_);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
  std::fclose(file_);
  file_ = nullptr;
  return out;
}

}  // namespace testsupport
