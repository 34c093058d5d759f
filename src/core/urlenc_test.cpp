/*
 * Checks both escapers, and that ParseQuery followed by EncodeForm gives a sorted form.
 */
#include "core/urlenc.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(URLEncoding, AsGoWritesIt) {
  EXPECT_EQ(QueryEscape("a b&c;d+e/é~_.-"), "a+b%26c%3Bd%2Be%2F%C3%A9~_.-");
  EXPECT_EQ(PathEscape("+1 650/x"), "+1%20650%2Fx");
  EXPECT_EQ(EncodeForm({{"To", {"1"}}, {"Body", {"hi there"}}, {"From", {"a&b"}}}),
            "Body=hi+there&From=a%26b&To=1");
  EXPECT_EQ(EncodeForm({}), "");
  // The "%zz" pair and the empty piece vanish; "c" gains an empty value.
  auto q = ParseQuery("b=2&a=1+1&a=%41&bad=%zz&&c");
  EXPECT_EQ(EncodeForm(q), "a=1+1&a=A&b=2&c=");
}

}  // namespace
}  // namespace core
