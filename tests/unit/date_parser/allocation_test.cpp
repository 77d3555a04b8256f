// A numeric date and time without a zone name is parsed without touching the
// heap: the adapters offer every text argument to the parser.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "date_parser/date_parser.h"

#include "allocation_counter.h"

namespace pelk::date_parser {
namespace {

TEST(ParseAnyAllocation, NumericDatesWithoutZoneNameUseNoHeap) {
  for (const char* in : {"2024-01-15", "2024-01-15T10:30:00.123456", "2024-01-15T10:30:00+03:00",
                         "2024-01-15T10:30:00Z", "03/07/2023 10:15", "20140601101010", "Mar 7, 2023 5:00pm"}) {
    long before = pelk::testing::allocations.load();
    auto r = ParseAny(in);
    long used = pelk::testing::allocations.load() - before;
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(used, 0) << in;
  }
}

}  // namespace
}  // namespace pelk::date_parser
