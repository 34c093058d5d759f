/*
 * Checks that both generators give texts IsUUIDv4 accepts, and that it refuses a wrong version,
 * variant or letter case.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace core {
namespace {

TEST(Uuid, BothGeneratorsGiveDistinctVersion4Texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    for (const auto& id : {NewUUID(), NewCorrelationID()}) {
      EXPECT_TRUE(IsUUIDv4(id)) << id;
      // One set serves both generators, so a repeat between them fails too; second is false for a
      // duplicate.
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }
  EXPECT_FALSE(IsUUIDv4("00000000-0000-1000-8000-000000000000"));  // version 1
  EXPECT_FALSE(IsUUIDv4("00000000-0000-4000-c000-000000000000"));  // wrong variant
  EXPECT_FALSE(IsUUIDv4("00000000-0000-4000-8000-00000000000A"));  // upper case
}

}  // namespace
}  // namespace core
