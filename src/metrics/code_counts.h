// Counts by a short text key (a public error code) without a lock.
//
// A key claims a slot of a fixed table the first time it is counted; from
// then on counting it is one atomic add.  The table holds kSlots keys of up to
// kKeySize - 1 bytes; further keys and longer ones are counted under "other".
// Safe to share between threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>

namespace pelk::metrics {

class CodeCounts {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kKeySize = 24;

  void Count(std::string_view code) {
    if (code.size() < kKeySize) {
      size_t h = std::hash<std::string_view>{}(code);
      for (size_t i = 0; i < kSlots; ++i) {
        Slot& slot = slots_[(h + i) % kSlots];
        int state = slot.state.load(std::memory_order_acquire);
        if (state == kEmpty && slot.state.compare_exchange_strong(state, kClaimed, std::memory_order_acq_rel)) {
          std::memcpy(slot.key, code.data(), code.size());
          slot.len = code.size();
          slot.state.store(kReady, std::memory_order_release);
          slot.count.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        // Another thread is writing this slot's key: it is done in a moment.
        while (state == kClaimed) {
          std::this_thread::yield();
          state = slot.state.load(std::memory_order_acquire);
        }
        if (std::string_view(slot.key, slot.len) == code) {
          slot.count.fetch_add(1, std::memory_order_relaxed);
          return;
        }
      }
    }
    other_.fetch_add(1, std::memory_order_relaxed);
  }

  // Calls f(code, count) for every key counted so far, "other" last.
  template <typename F>
  void ForEach(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.state.load(std::memory_order_acquire) != kReady) continue;
      f(std::string_view(slot.key, slot.len), slot.count.load(std::memory_order_relaxed));
    }
    if (uint64_t n = other_.load(std::memory_order_relaxed); n > 0) f(std::string_view("other"), n);
  }

 private:
  static constexpr int kEmpty = 0, kClaimed = 1, kReady = 2;
  struct Slot {
    std::atomic<int> state{kEmpty};
    char key[kKeySize] = {};
    size_t len = 0;
    std::atomic<uint64_t> count{0};
  };
  std::array<Slot, kSlots> slots_{};
  std::atomic<uint64_t> other_{0};
};

}  // namespace pelk::metrics
