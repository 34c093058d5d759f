// Where a request's body goes as it is read (the parser's body type): in
// memory, or, for a body admitted to the spool, past its buffer into the file
// reserved for it on its header (see spool.h), so that the memory it holds
// never passes its buffer whatever its size. A body whose length said it
// passes the buffer goes to its file from its first byte; one that comes
// chunked stays in memory while it fits the buffer and moves to its file
// with the byte that passes it. Once whole, the body is handed on in memory or
// as a view of its file.
#pragma once

#include <utility>  // before Asio under C++23

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/request.h"
#include "http/spool.h"

namespace http {

class BodyStore {
 public:
  // Before the first byte: the first `buffer` bytes in memory, the rest in
  // file. No file: every byte in memory. memory: the body's share of the
  // memory budget (if any), given back as far as the body holds less: all of
  // it once the file takes over, the rest of it once a body kept in memory
  // ends short of it.
  void Prepare(uint64_t buffer, std::unique_ptr<SpoolFile> file,
               std::shared_ptr<BodyBudget::Hold> memory = nullptr);
  // A length the header announced, for a body kept in memory.
  void Expect(uint64_t length);

  // Adds bytes; false once they could not be kept (a failed write).
  [[nodiscard]] bool Append(std::string_view bytes);
  uint64_t size() const { return size_; }
  bool on_disk() const { return spilled_; }
  // Why Append failed.
  std::string error() const;

  // The whole body, handed on; the store is empty after.
  [[nodiscard]] core::Result<Body> Take();
  // The bytes held go (a body refused or cut short), memory and file.
  void Clear();

 private:
  bool Spill();
  // A write failed: noted and logged once; false.
  bool Failed();

  std::string memory_;
  std::unique_ptr<SpoolFile> file_;
  std::shared_ptr<BodyBudget::Hold> memory_hold_;
  uint64_t buffer_ = std::numeric_limits<uint64_t>::max();
  uint64_t size_ = 0;
  bool spilled_ = false;
  bool failed_ = false;
};

// The parser's body type (see boost::beast::http's Body concept).
struct IncomingBody {
  using value_type = BodyStore;

  static uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (length) body_.Expect(*length);
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        if (!body_.Append(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
          ec = boost::beast::errc::make_error_code(boost::beast::errc::io_error);
          return n;
        }
        n += b.size();
      }
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace http
