// Counts heap allocations by replacing the global operator new.  Include it
// in exactly one file of a program (the replacement is program-wide).
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace pelk::testing {
inline std::atomic<long> allocations{0};
}  // namespace pelk::testing

// The replacements pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  pelk::testing::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
