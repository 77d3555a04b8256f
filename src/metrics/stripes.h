// Counters split into stripes so that threads counting at the same time
// rarely share a cache line.
//
// Each thread is given one stripe the first time it counts; adding is a
// relaxed atomic add on that stripe, which takes no lock and, with fewer busy
// threads than stripes, touches a line no other thread writes.  Reading sums
// every stripe: a scrape does that, requests never do.  Safe to share between
// threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pelk::metrics {

inline constexpr size_t kStripes = 16;

// The calling thread's stripe: threads are dealt stripes in turn.
inline size_t StripeIndex() {
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return index;
}

// `Block` is a plain aggregate of std::atomic counters; each stripe holds
// one, aligned so that two stripes never share a cache line.
template <typename Block>
class Striped {
 public:
  Block& Local() { return stripes_[StripeIndex()].block; }
  // Calls f(const Block&) for every stripe.
  template <typename F>
  void ForEach(F&& f) const {
    for (const Stripe& s : stripes_) f(s.block);
  }

 private:
  struct alignas(64) Stripe {
    Block block{};
  };
  std::array<Stripe, kStripes> stripes_{};
};

inline void Add(std::atomic<uint64_t>& cell, uint64_t n) { cell.fetch_add(n, std::memory_order_relaxed); }
inline uint64_t Read(const std::atomic<uint64_t>& cell) { return cell.load(std::memory_order_relaxed); }

}  // namespace pelk::metrics
