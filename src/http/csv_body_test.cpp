/*
 * Runs request bodies through readCSVFromPost and checks either the record count or the exact
 * error text. The header line counts as a record and a blank line does not, so a body of line
 * feeds alone fails like an empty one.
 */
#include "http/csv_body.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(ReadCsvFromPost, Cases) {
  struct Case {
    std::string body;
    size_t records;
    // Empty when the body must parse; records is compared only then.
    std::string error;
  };
  const Case cases[] = {
      {"account,amount\n", 1, ""},
      {"a,b\n1,2\r\n\n3,\"4,5\"\n", 3, ""},
      {"", 0, "empty file or no file given"},
      {"\n\n", 0, "empty file or no file given"},
      {"a,b\n1,2,3\n", 0, "failed to read CSV: record on line 2: wrong number of fields"},
      {"a,b\n1,x\"y\n", 0,
       "failed to read CSV: parse error on line 2, column 4: bare \" in non-quoted field"},
  };
  for (const auto& c : cases) {
    Request req;
    req.body = c.body;
    auto r = readCSVFromPost(req);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.records) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace http
