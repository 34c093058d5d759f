#include "http/connection/request_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace http {
namespace {

// Hands the bytes to the reader as one read.
void Feed(RequestReader& reader, const std::string& bytes) {
  auto room = reader.Prepare(bytes.size());
  ASSERT_GE(room.size(), bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  reader.Commit(bytes.size());
}

// A chunked body's trailer changes nothing of the header: its fields are
// dropped, also those that the header names too.
TEST(RequestReader, TrailerFieldsAreDropped) {
  RequestReader reader(64u << 10);
  reader.Next(1u << 20);
  Feed(reader,
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-Last: 1\r\n\r\n"
       "3\r\nabc\r\n0\r\nHost: y\r\nX-Trailer: t\r\n\r\n");
  boost::beast::error_code ec;
  ASSERT_EQ(reader.Header(ec), RequestReader::Status::kDone) << ec.message();
  ASSERT_EQ(reader.Body(ec), RequestReader::Status::kDone) << ec.message();
  auto body = reader.body().Take();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->view(), "abc");
  std::string fields;
  for (const auto& f : reader.message()) {
    fields += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
  }
  EXPECT_EQ(fields, "Host: x\nTransfer-Encoding: chunked\nX-Last: 1\n");
}

}  // namespace
}  // namespace http
