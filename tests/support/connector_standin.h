// A stand-in for the outside meter connector: under a private TMPDIR it makes
// the pipe directory and one named pipe per communication type, reads every
// line written into them, and posts results to the service's callback route.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace testsupport {

class ConnectorStandin {
 public:
  // Makes a private TMPDIR below /tmp (removed again by the destructor).
  ConnectorStandin();
  ~ConnectorStandin();
  ConnectorStandin(const ConnectorStandin&) = delete;
  ConnectorStandin& operator=(const ConnectorStandin&) = delete;

  // The value to give the service as TMPDIR.
  const std::string& TmpDir() const { return tmpdir_; }
  // <TmpDir>/vantu/<prefix>-ext, or <TmpDir>/vantu/ext without a prefix.
  std::string PipeDir() const;
  std::string PipePath(const std::string& com) const;

  // Makes the directory and the pipes that do not exist yet, opens each for
  // reading and reads them on a thread of its own until Stop. Returns false
  // (with the reason in error()) when a pipe cannot be made or opened.
  bool Start(const std::vector<std::string>& com_types, const std::string& fifo_prefix = "");
  // Stops reading and closes the pipes (writers then find no reader).
  void Stop();
  const std::string& error() const { return error_; }

  // Every complete line (without its "\n") read so far from the pipe of com.
  std::vector<std::string> Lines(const std::string& com) const;
  // Waits until the pipe of com has given at least n lines or the timeout
  // has passed, and returns the lines read by then.
  std::vector<std::string> WaitForLines(
      const std::string& com, size_t n,
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Posts a result body to POST /meters/ami-control/callback?portal=..&source=..
  static HttpResult PostCallback(int port, const std::string& portal, const std::string& source,
                                 const std::string& json_body);

 private:
  struct Pipe {
    std::string com;
    int read_fd = -1;
    int hold_fd = -1;  // our own writer end: reads never see end-of-file
    std::string pending;
  };
  void ReadLoop();

  std::string tmpdir_;
  std::string prefix_;
  std::string error_;
  std::vector<Pipe> pipes_;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> lines_;
};

}  // namespace testsupport
