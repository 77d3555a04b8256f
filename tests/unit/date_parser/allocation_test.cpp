// A numeric date and time without a zone name is parsed without touching the
// heap: the adapters offer every text argument to the parser.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "date_parser/date_parser.h"

namespace {
std::atomic<long> allocations{0};
}

// The replacements pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace pelk::date_parser {
namespace {

TEST(ParseAnyAllocation, NumericDatesWithoutZoneNameUseNoHeap) {
  for (const char* in : {"2024-01-15", "2024-01-15T10:30:00.123456", "2024-01-15T10:30:00+03:00",
                         "2024-01-15T10:30:00Z", "03/07/2023 10:15", "20140601101010", "Mar 7, 2023 5:00pm"}) {
    long before = allocations.load();
    auto r = ParseAny(in);
    long used = allocations.load() - before;
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(used, 0) << in;
  }
}

}  // namespace
}  // namespace pelk::date_parser
